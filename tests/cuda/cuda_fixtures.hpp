// Helpers of the CUDA back-end tests, which run the back-end on the CPU
// execution layer: device buffers with guards, the reference filters with the
// back-end's own taps, one call of spfilter2imcuda with its output, and the
// CPU reference's results for the same call.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "calvane.h"
#include "calvanecuda_internal.hpp"
#include "cuda_compat.cuh"
#include "filterbank.hpp"
#include "geometry.hpp"
#include "params.hpp"
#include "pipeline.hpp"
#include "kernels/kernels.hpp"
#include "testframes.hpp"

namespace cuda_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Emulated device memory: `n` floats followed by a guard of `guard` floats,
// all filled with NaN. guard_intact() tells whether anything wrote past the end.
class DevBuf {
public:
    explicit DevBuf(size_t n, size_t guard = 4096) : n_(n), guard_(guard) {
        EXPECT_EQ(cudaMalloc(&p_, (n + guard) * sizeof(float)), cudaSuccess);
        fill(kNaN);
    }
    ~DevBuf() { cudaFree(p_); }
    DevBuf(const DevBuf &) = delete;
    DevBuf &operator=(const DevBuf &) = delete;
    float *get() const { return p_; }
    size_t size() const { return n_; }
    void fill(float v) {
        for (size_t i = 0; i < n_ + guard_; ++i) p_[i] = v;
    }
    bool guard_intact() const {
        for (size_t i = n_; i < n_ + guard_; ++i)
            if (!std::isnan(p_[i])) return false;
        return true;
    }

private:
    float *p_ = nullptr;
    size_t n_, guard_;
};

// The core's 16-tap filters built from the taps as the back-end passes them
// (the sym8 table rounded to single precision) rather than by build_filters,
// whose scaled table differs from them in the last bit of a few taps, so that
// pass results can be compared closely.
inline calvane::core::Filters gpu_filters() {
    calvane::core::Filters f;
    f.L = 16;
    for (int k = 0; k < 16; ++k) f.loR[k] = calvane::cuda::kTaps[k];
    for (int k = 0; k < 16; ++k) f.loD[k] = f.loR[15 - k];
    for (int k = 0; k < 16; ++k) f.hiR[k] = (k & 1) ? -f.loD[k] : f.loD[k];
    for (int k = 0; k < 16; ++k) f.hiD[k] = f.hiR[15 - k];
    return f;
}

inline const calvane::core::KernelTable &reference_kernels() {
    // The SSE path has no fused multiply-adds, like the back-end.
    return calvane::core::kernels_for(calvane::core::Path::SSE);
}

struct Settings {
    int gradth = 3;
    double edge = 0.8;
    double sigma = 2.5;
    double coeffexp = 0.3;
    int mode = 0;
    int levels = 4;
};

struct CudaRun {
    std::vector<uint8_t> frame;    // the frame after the call (pitch as given)
    std::vector<float> hostimage;  // P x H' floats
    uint8_t errflag = 0xAA;
    std::string out;  // standard output of the call
    bool devblock_guard_intact = true;
};

// One call of spfilter2imcuda on a copy of `frame` with a devblock of exactly
// the size the header asks for (plus a guard that must stay untouched).
inline CudaRun run_cuda(const std::vector<uint8_t> &frame, int w, int h, int pitch, const Settings &s) {
    CudaRun r;
    r.frame = frame;
    const size_t dev_bytes = calvanecuda_devblock_bytes(w, h, s.mode, s.levels);
    DevBuf dev((dev_bytes + sizeof(float) - 1) / sizeof(float));
    r.hostimage.assign(calvanecuda_hostimage_bytes(w, h, s.mode) / sizeof(float) + 1, kNaN);
    testing::internal::CaptureStdout();
    spfilter2imcuda(r.frame.data(), nullptr, dev.get(), nullptr, r.hostimage.data(), w, pitch, h, s.gradth,
                    s.edge, s.sigma, s.coeffexp, s.mode, s.levels, 0, &r.errflag);
    r.out = testing::internal::GetCapturedStdout();
    r.devblock_guard_intact = dev.guard_intact();
    return r;
}

// The CPU reference on the same frame: the whole frame after spfilter2.
inline std::vector<uint8_t> run_cpu(const std::vector<uint8_t> &frame, int w, int h, int pitch,
                                    const Settings &s) {
    std::vector<uint8_t> f = frame, packed(size_t(w) * h);
    spfilter2(f.data(), packed.data(), w, pitch, h, s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels,
              6);
    return f;
}

// The CPU reference's own pipeline (the core's, on the calling thread) on
// the back-end's working image, for what spfilter2 does not take: a sigma
// that is not a number (it raises that to 1; the back-end keeps it). Returns
// the clamped working image (W' x H', row stride W'). The core runs at most
// kMaxLevels levels: deeper calls have no CPU reference.
inline std::vector<float> reference_working(const std::vector<uint8_t> &frame, int w, int h, int pitch,
                                            const Settings &s) {
    namespace core = calvane::core;
    const core::Decimation d = core::gpu_decimation(s.mode);
    const int W = int(core::working_extent(w, d.fx)), H = int(core::working_extent(h, d.fy));
    core::FilterParams st = core::filter_params_from_call(s.gradth, s.edge, s.sigma, s.coeffexp, s.levels);
    if (std::isnan(s.sigma)) st.sigma = float(s.sigma);
    const core::PlaneLayout layout = core::plane_layout(W, H, st.levels);
    std::vector<float> block(layout.total);
    std::vector<uint8_t> noedge(layout.plane);
    const core::Planes planes = core::planes_in_block(block.data(), layout, st.levels, noedge.data());
    const core::FrameView view{const_cast<uint8_t *>(frame.data()), pitch, w, h};
    core::decimate_rows(view, d, false, W, planes.work, 0, H);
    core::Filters f;
    core::build_filters(6, f);
    core::Crew alone;
    core::run_pipeline(alone, reference_kernels(), f, planes, W, H, st);
    return std::vector<float>(planes.work, planes.work + size_t(W) * H);
}

// Working-image floats truncated to bytes (W x H from a plane of pitch P).
inline std::vector<uint8_t> truncated(const float *img, int W, int H, int P) {
    std::vector<uint8_t> o(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float v = img[size_t(y) * P + x];
            o[size_t(y) * W + x] = std::isnan(v) ? 0 : uint8_t(v);
        }
    return o;
}

// The first `w` bytes of every row, packed.
inline std::vector<uint8_t> rows(const std::vector<uint8_t> &f, int w, int h, int pitch) {
    std::vector<uint8_t> o(size_t(w) * h);
    for (int y = 0; y < h; ++y) std::memcpy(&o[size_t(y) * w], &f[size_t(y) * pitch], w);
    return o;
}

}  // namespace cuda_test
