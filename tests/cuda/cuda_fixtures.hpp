// Helpers of the CUDA back-end tests, which run the back-end on the CPU
// execution layer: device buffers with guards, the reference filters with the
// back-end's own taps, and one call of spfilter2imcuda with its output.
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

// The CPU filter composed from the core's pieces on one thread, for what
// spfilter2 does not take: 10 levels (its tables stop at 9) and a sigma that
// is not a number (it raises that to 1). Returns the clamped working image
// (W' x H', row stride W') for the back-end's decimation modes.
inline std::vector<float> reference_working(const std::vector<uint8_t> &frame, int w, int h, int pitch,
                                            const Settings &s) {
    using namespace calvane::core;
    const int fx = (s.mode == 1 || s.mode == 2) ? 2 : 1, fy = s.mode == 2 ? 2 : 1;
    const int W = (w + fx - 1) / fx, H = (h + fy - 1) / fy;
    const int n = s.levels < 0 ? 0 : (s.levels > 10 ? 10 : s.levels);
    std::vector<float> work(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) work[size_t(y) * W + x] = frame[size_t(y) * fy * pitch + fx * x];
    Filters f;
    build_filters(6, f);
    const KernelTable &k = reference_kernels();
    int Wl[11] = {W}, Hl[11] = {H};
    std::vector<std::vector<float>> hb(n), vb(n), db(n);
    const size_t plane = padded_plane_size(W, H);
    std::vector<float> S[5];
    for (auto &p : S) p.assign(plane, 0.0f);
    std::vector<uint8_t> mask(plane);
    for (int i = 0; i < n; ++i) {
        Wl[i + 1] = next_level_size(Wl[i], 16);
        Hl[i + 1] = next_level_size(Hl[i], 16);
        const size_t nb = size_t(Wl[i + 1]) * Hl[i + 1];
        hb[i].resize(nb);
        vb[i].resize(nb);
        db[i].resize(nb);
        k.analysis_slow(work.data(), Wl[i], Hl[i], f, S[0].data(), S[1].data(), 0, Hl[i + 1]);
        k.analysis_fast(S[0].data(), Wl[i], f, work.data(), hb[i].data(), Wl[i + 1], 0, Hl[i + 1]);
        k.analysis_fast(S[1].data(), Wl[i], f, vb[i].data(), db[i].data(), Wl[i + 1], 0, Hl[i + 1]);
    }
    const float sigma = std::isnan(s.sigma) ? float(s.sigma) : std::max(float(s.sigma), 1.0f);
    const float p = float(s.coeffexp);
    const float gain = gain_normalisation(p, n);
    for (int i = n - 1; i >= 0; --i) {
        const LevelParams lp = level_params(i, float(s.edge), 5.0f * float(s.gradth), sigma, p, gain);
        const int wb = Wl[i + 1], hb_ = Hl[i + 1];
        std::fill(mask.begin(), mask.end(), 1);
        if (lp.edge > 1e-5f) {
            k.edge_products(work.data(), wb, hb_, S[2].data(), S[3].data(), S[4].data(), 0, hb_);
            k.edge_enhance(work.data(), wb, hb_, S[2].data(), S[3].data(), S[4].data(), lp.gradth * lp.gradth,
                           lp.edge, S[0].data(), mask.data(), 0, hb_);
            std::copy(S[0].begin(), S[0].begin() + size_t(wb) * hb_, work.begin());
        }
        k.shrink(hb[i].data(), vb[i].data(), db[i].data(), mask.data(), 0, size_t(wb) * hb_, lp.sigma,
                 lp.coeff);
        const int tp = 16 + 2 * wb - 2;
        k.synthesis_fast(work.data(), hb[i].data(), wb, f, S[1].data(), tp, 0, hb_);
        k.synthesis_fast(vb[i].data(), db[i].data(), wb, f, S[0].data(), tp, 0, hb_);
        k.synthesis_slow(S[1].data(), S[0].data(), tp, f, work.data(), Wl[i], Hl[i], 0, (Hl[i] + 1) / 2);
    }
    k.clamp(work.data(), 0, work.size(), 0.0f, 255.0f);
    return work;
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
