// The export of libcalvanecuda: the filter on the GPU in device memory that
// the caller supplies. Decimation and restoration run on the host; the
// conversion, the analysis of every level, the per-level edge map, shrinkage
// and synthesis, and the clamp run as kernels on the default stream.
#include "common.cuh"

#include "calvane.h"
#include "geometry.hpp"
#include "halving.hpp"
#include "params.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

// Hybrid-graphics drivers read this to run the process on the discrete GPU.
extern "C" {
CALVANE_EXPORT int32_t NvOptimusEnablementCuda = 1;
}

namespace calvane::cuda {

// ---------------------------------------------------------------------------
// Error checks and the launch hook.

static thread_local int g_checked_errors = 0;

int checked_errors() { return g_checked_errors; }
void reset_checked_errors() { g_checked_errors = 0; }

bool check_error(int times) {
    const cudaError_t e = cudaGetLastError();
    if (e == cudaSuccess) return false;
    ++g_checked_errors;
    for (int i = 0; i < times; ++i) printf("Error: %s\n", cudaGetErrorString(e));
    return true;
}

static void reject(uint8_t *errflag) {
    printf("Error: frame size out of range\n");
    if (errflag) *errflag = 1;
}

static void filter(uint8_t *frame, float *devblock, float *hostimage, int width, int pitch, int height,
                   int gradth, double edge_arg, double sigma_arg, double coeffexp, int mode, int levels,
                   uint8_t *errflag) {
    reset_checked_errors();

    // 1. Device properties; only the texture alignment is taken from them.
    cudaDeviceProp prop;
    memset(&prop, 0, sizeof prop);
    cudaGetDeviceProperties(&prop, 0);
    const size_t tex_alignment = prop.textureAlignment ? prop.textureAlignment : 512;

    // 2. Geometry, settings and the regions of the device block (all sizes
    // below 3000 once the call is accepted).
    const core::GpuLayout g = core::gpu_layout(width, height, mode, levels);
    const int Wp = int(g.wp), Hp = int(g.hp), P = int(g.pitch[0]), n = g.levels;
    const float gradbase = 5.0f * static_cast<float>(gradth);
    const float edge = static_cast<float>(edge_arg);
    float sigma = static_cast<float>(sigma_arg);
    if (sigma < 1.0f) sigma = 1.0f;  // NaN stays NaN
    const float p = static_cast<float>(coeffexp);

    float *work = devblock;
    float *S[6];
    for (int i = 0; i < 6; ++i) S[i] = devblock + g.scratch(i);
    int32_t *noedge = reinterpret_cast<int32_t *>(S[5]);
    float *hi_fast[core::kGpuMaxLevels], *hi_slow[core::kGpuMaxLevels], *hi_both[core::kGpuMaxLevels];
    for (int i = 0; i < n; ++i) {
        hi_fast[i] = devblock + g.band_origin[i];
        hi_slow[i] = hi_fast[i] + g.band[i];
        hi_both[i] = hi_slow[i] + g.band[i];
    }
    uint8_t *staging = reinterpret_cast<uint8_t *>(devblock + g.staging);

    // 3. Wait for the device.
    cudaDeviceSynchronize();

    // 4-5. Decimation on the host and upload into the staging plane (pitch P).
    // A frame whose rows cannot be copied with its own pitch (pitch below the
    // width, e.g. negative for bottom-up frames) goes through the same host
    // buffer as the decimated modes.
    const ptrdiff_t fp = pitch;
    std::vector<uint8_t> decimated;
    const uint8_t *src = frame;
    ptrdiff_t src_stride = fp;
    const core::Decimation dec = core::gpu_decimation(mode);
    if (dec.fx != 1 || dec.fy != 1 || pitch < width) {
        decimated.resize(static_cast<size_t>(Wp) * Hp);
        core::sample_bytes(frame, fp, dec, Wp, Hp, decimated.data());
        src = decimated.data();
        src_stride = Wp;
    }
    // One contiguous copy when the rows already have the staging pitch; it
    // stops at the last row's width, so nothing past the caller's frame is read.
    if (src_stride == P)
        cudaMemcpy(staging, src, static_cast<size_t>(P) * (Hp - 1) + static_cast<size_t>(Wp),
                   cudaMemcpyHostToDevice);
    else
        cudaMemcpy2D(staging, P, src, static_cast<size_t>(src_stride), Wp, Hp, cudaMemcpyHostToDevice);
    // 6-7. Conversion into the working image.
    check_error();
    cudaDeviceSynchronize();
    check_error();
    convert(staging, work, P, Hp);
    cudaDeviceSynchronize();
    check_error();

    // 8. Analysis of every level.
    for (int i = 0; i < n; ++i) {
        const int Wi = int(g.w[i]), Hi = int(g.h[i]), Pi = int(g.pitch[i]), Hn = int(g.h[i + 1]);
        analysis_slow(work, Wi, Hi, Pi, S[0], S[1]);
        analysis_fast(S[0], Wi, Hn, Pi, work, hi_fast[i]);
        analysis_fast(S[1], Wi, Hn, Pi, hi_slow[i], hi_both[i]);
    }

    // 9. Detail gains.
    const float G = core::gain_normalisation_single(p, n);

    // 10. Levels, coarse to fine.
    for (int i = n - 1; i >= 0; --i) {
        const int Wb = int(g.w[i + 1]), Hb = int(g.h[i + 1]), Pb = int(g.pitch[i + 1]);
        const core::LevelParams lp = core::level_params_single(i, edge, gradbase, sigma, p, G);
        if (lp.edge > 1e-5f) {
            edge_map(work, S[0], S[1], S[2], S[3], S[4], noedge, Wb, Hb, Pb, lp.gradth, lp.edge,
                     tex_alignment);
            cudaMemcpy(work, S[0], static_cast<size_t>(Pb) * Hb * sizeof(float), cudaMemcpyDeviceToDevice);
            check_error();
            cudaDeviceSynchronize();
        } else {
            // Every byte 1: every int of noedge nonzero, no edge anywhere.
            cudaMemset(noedge, 1, static_cast<size_t>(Pb) * Hb * sizeof(int32_t));
        }
        shrink(hi_fast[i], hi_slow[i], hi_both[i], noedge, Wb, Hb, Pb, lp.sigma, lp.coeff);
        synthesis_fast(work, hi_fast[i], Wb, Hb, Pb, S[1]);
        synthesis_fast(hi_slow[i], hi_both[i], Wb, Hb, Pb, S[0]);
        synthesis_slow(S[1], S[0], int(core::gpu_pitch(core::synthesis_width(Wb, core::kGpuTaps))),
                       int(g.w[i]), int(g.h[i]), work);
    }

    // 11-13. Clamp, copy back, error flag.
    clamp(work, P, Hp);
    cudaMemcpy(hostimage, work, static_cast<size_t>(P) * Hp * sizeof(float), cudaMemcpyDeviceToHost);
    // Two waits in a row, as this back-end has always made them (callers'
    // profiler traces show both); harmless, so kept.
    cudaDeviceSynchronize();
    cudaDeviceSynchronize();
    // Errors printed by an earlier check count too: a frame whose pipeline
    // failed anywhere is not reported as filtered.
    const bool failed = cudaGetLastError() != cudaSuccess || checked_errors() > 0;
    *errflag = failed ? 1 : 0;

    // 14. Restoration into the frame, only from a result that is complete.
    if (!failed) core::restore_halved(hostimage, P, Wp, Hp, dec, frame, fp, width, height);

    // 15.
    cudaDeviceSynchronize();
}

// Size checks, then the filter.
static void filter_checked(uint8_t *frame, float *devblock, float *hostimage, int width, int pitch,
                           int height, int gradth, double edge, double sigma, double coeffexp, int mode,
                           int levels, uint8_t *errflag) {
    // The working size (halved in 64 bits): a width or height near the top
    // of the int range is rejected before any size arithmetic could overflow.
    const core::Decimation d = core::gpu_decimation(mode);
    if (!core::gpu_size_filtered(core::working_extent(width, d.fx), core::working_extent(height, d.fy),
                                 levels)) {
        reject(errflag);
        return;
    }
    filter(frame, devblock, hostimage, width, pitch, height, gradth, edge, sigma, coeffexp, mode, levels,
           errflag);
}

static std::mutex &call_lock() {
    static std::mutex m;
    return m;
}

}  // namespace calvane::cuda

extern "C" CALVANE_EXPORT void spfilter2imcuda(uint8_t *frame, uint8_t *packed, float *devblock,
                                               void *reserved, float *hostimage, int32_t width, int32_t pitch,
                                               int32_t height, int32_t gradth, double edge, double sigma,
                                               double coeffexp, int32_t mode, int32_t levels,
                                               int32_t filtertype, uint8_t *errflag) {
    (void)packed;
    (void)reserved;
    (void)filtertype;
    if (!frame || !devblock || !hostimage || !errflag) {
        calvane::cuda::reject(errflag);
        return;
    }
    // The edge map's textures and the runtime's error state are process-wide:
    // calls from several threads take turns. No exception may reach the C
    // caller: a host allocation that fails sets errflag, frame untouched (it is
    // written only at the very end).
    try {
        std::lock_guard<std::mutex> lock(calvane::cuda::call_lock());
        calvane::cuda::filter_checked(frame, devblock, hostimage, width, pitch, height, gradth, edge, sigma,
                                      coeffexp, mode, levels, errflag);
    } catch (...) {
        printf("Error: out of host memory\n");
        *errflag = 1;
    }
}
