// The export of libcalvanecuda: the filter on the GPU in device memory that
// the caller supplies. Decimation and restoration run on the host; the
// conversion, the analysis of every level, the per-level edge map, shrinkage
// and synthesis, and the clamp run as kernels on the default stream.
#include "common.cuh"

#include "calvane.h"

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

// ---------------------------------------------------------------------------
// Geometry of the device block.

Geometry geometry(int width, int height, int mode, int levels) {
    Geometry g{};
    g.W = calvanecuda_working_width(width, mode);
    g.H = calvanecuda_working_height(height, mode);
    g.P = align_up(g.W, 32);
    g.n = levels < 0 ? 0 : (levels > 10 ? 10 : levels);
    g.Wl[0] = g.W;
    g.Hl[0] = g.H;
    for (int i = 0; i < 10; ++i) {
        g.Wl[i + 1] = (g.Wl[i] + 15) / 2;
        g.Hl[i + 1] = (g.Hl[i] + 15) / 2;
    }
    g.work_floats = align_up(static_cast<size_t>(g.P) * g.H, 64);
    const size_t pw = align_up(static_cast<size_t>(2 * ((g.W + 1) / 2) + 38), 32);
    const size_t ph = static_cast<size_t>(2 * ((g.H + 1) / 2) + 38);
    g.plane_floats = align_up(pw * ph, 64);
    size_t total = g.work_floats + 6 * g.plane_floats;
    int w = (g.W + 20) / 2, h = (g.H + 20) / 2;
    for (int i = 0; i < g.n; ++i) {
        g.band_floats[i] = align_up(static_cast<size_t>(w), 32) * h;
        total += 3 * g.band_floats[i];
        w = (w + 20) / 2;
        h = (h + 20) / 2;
    }
    g.total_bytes = total * sizeof(float) + static_cast<size_t>(g.P) * g.H;
    return g;
}

// ---------------------------------------------------------------------------
// Output restoration on the host.

// trunc for the clamped working values; NaN (the clamp keeps it) gives 0, and
// anything outside the byte range saturates.
static inline uint8_t to_byte(double v) {
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<uint8_t>(v);
}

static void restore(const float *img, int P, int Wp, int Hp, uint8_t *frame, int width, int pitch, int height,
                    int mode) {
    const ptrdiff_t fp = pitch;
    if (mode != 1 && mode != 2) {
        for (int y = 0; y < height; ++y) {
            uint8_t *row = frame + y * fp;
            const float *src = img + static_cast<size_t>(y) * P;
            for (int x = 0; x < width; ++x) row[x] = to_byte(src[x]);
        }
        return;
    }
    // Rows: even columns sampled, odd columns the rounded mean of neighbours.
    for (int r = 0; r < Hp; ++r) {
        uint8_t *row = frame + (mode == 2 ? 2 * r : r) * fp;
        const float *src = img + static_cast<size_t>(r) * P;
        for (int x = 0; x < Wp; ++x) row[2 * x] = to_byte(src[x]);
        for (int x = 0; x + 1 < Wp; ++x) {
            const float s = src[x] + src[x + 1];
            row[2 * x + 1] = to_byte(static_cast<double>(s) * 0.5 + 0.5);
        }
        if (width == 2 * Wp) row[width - 1] = row[width - 2];
    }
    if (mode != 2) return;
    for (int y = 0; y + 2 <= height - 1; y += 2) {
        const uint8_t *a = frame + y * fp, *b = frame + (y + 2) * fp;
        uint8_t *o = frame + (y + 1) * fp;
        for (int x = 0; x < width; ++x) o[x] = to_byte((a[x] + b[x]) * 0.5 + 0.5);
    }
    // memmove: with |pitch| below the width the two rows overlap.
    if (height == 2 * Hp) memmove(frame + (height - 1) * fp, frame + (height - 2) * fp, width);
}

// ---------------------------------------------------------------------------
// Per-level parameters, single precision.

static float gain_normalisation(float p, int n) {
    const float u = (powf(2.0f, static_cast<float>(2 * n + 2)) - 4.0f) / 3.0f;
    const float v = powf(2.0f, static_cast<float>(2 * n + 2) * (1.0f + p)) - powf(2.0f, 2.0f * (1.0f + p));
    const float w = powf(2.0f, 2.0f * (1.0f + p)) - 1.0f;
    float r = u / (v / w);
    if (!(r > 0.0f)) r = 0.0f;
    return sqrtf(r);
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

    // 2. Geometry, settings and the regions of the device block.
    const Geometry g = geometry(width, height, mode, levels);
    const int Wp = g.W, Hp = g.H, P = g.P, n = g.n;
    const float gradbase = 5.0f * static_cast<float>(gradth);
    const float edge = static_cast<float>(edge_arg);
    float sigma = static_cast<float>(sigma_arg);
    if (sigma < 1.0f) sigma = 1.0f;  // NaN stays NaN
    const float p = static_cast<float>(coeffexp);

    float *work = devblock;
    float *S[6];
    for (int i = 0; i < 6; ++i) S[i] = devblock + g.work_floats + i * g.plane_floats;
    int32_t *mask = reinterpret_cast<int32_t *>(S[5]);
    float *hb[10], *vb[10], *db[10];
    float *next = devblock + g.work_floats + 6 * g.plane_floats;
    for (int i = 0; i < n; ++i) {
        hb[i] = next;
        vb[i] = next + g.band_floats[i];
        db[i] = next + 2 * g.band_floats[i];
        next += 3 * g.band_floats[i];
    }
    uint8_t *staging = reinterpret_cast<uint8_t *>(next);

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
    if (mode == 1 || mode == 2 || pitch < width) {
        decimated.resize(static_cast<size_t>(Wp) * Hp);
        const int fy = mode == 2 ? 2 : 1, fx = (mode == 1 || mode == 2) ? 2 : 1;
        for (int y = 0; y < Hp; ++y) {
            const uint8_t *row = frame + y * fy * fp;
            uint8_t *dst = decimated.data() + static_cast<size_t>(y) * Wp;
            for (int x = 0; x < Wp; ++x) dst[x] = row[fx * x];
        }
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
        const int Wi = g.Wl[i], Hi = g.Hl[i], Pi = align_up(Wi, 32);
        analysis_slow(work, Wi, Hi, Pi, S[0], S[1]);
        analysis_fast(S[0], Wi, g.Hl[i + 1], Pi, work, hb[i]);
        analysis_fast(S[1], Wi, g.Hl[i + 1], Pi, vb[i], db[i]);
    }

    // 9. Detail gains.
    const float G = gain_normalisation(p, n);

    // 10. Levels, coarse to fine.
    for (int i = n - 1; i >= 0; --i) {
        const int Wb = g.Wl[i + 1], Hb = g.Hl[i + 1], Pb = align_up(Wb, 32);
        const float fi = static_cast<float>(i);
        const float edge_i = i <= 1 ? edge : edge * powf(2.0f, -0.5f * static_cast<float>(i - 1));
        const float gradth_i = gradbase * powf(2.0f, fi);
        const float sigma_i = sigma * powf(2.0f, fi);
        const float coeff_i = G * powf(2.0f, p * static_cast<float>(i + 1));
        if (edge_i > 1e-5f) {
            edge_map(work, S[0], S[1], S[2], S[3], S[4], mask, Wb, Hb, Pb, gradth_i, edge_i, tex_alignment);
            cudaMemcpy(work, S[0], static_cast<size_t>(Pb) * Hb * sizeof(float), cudaMemcpyDeviceToDevice);
            check_error();
            cudaDeviceSynchronize();
        } else {
            // Every byte 1: every int of the mask nonzero, no edge anywhere.
            cudaMemset(mask, 1, static_cast<size_t>(Pb) * Hb * sizeof(int32_t));
        }
        shrink(hb[i], vb[i], db[i], mask, Wb, Hb, Pb, sigma_i, coeff_i);
        synthesis_fast(work, hb[i], Wb, Hb, Pb, S[1]);
        synthesis_fast(vb[i], db[i], Wb, Hb, Pb, S[0]);
        synthesis_slow(S[1], S[0], align_up(2 * Wb + 14, 32), g.Wl[i], g.Hl[i], work);
    }

    // 11-13. Clamp, copy back, error flag.
    clamp(work, P, Hp);
    cudaMemcpy(hostimage, work, static_cast<size_t>(P) * Hp * sizeof(float), cudaMemcpyDeviceToHost);
    cudaDeviceSynchronize();
    cudaDeviceSynchronize();
    // Errors printed by an earlier check count too: a frame whose pipeline
    // failed anywhere is not reported as filtered.
    const bool failed = cudaGetLastError() != cudaSuccess || checked_errors() > 0;
    *errflag = failed ? 1 : 0;

    // 14. Restoration into the frame, only from a result that is complete.
    if (!failed) restore(hostimage, P, Wp, Hp, frame, width, pitch, height, mode);

    // 15.
    cudaDeviceSynchronize();
}

// Size checks, then the filter.
static void filter_checked(uint8_t *frame, float *devblock, float *hostimage, int width, int pitch,
                           int height, int gradth, double edge, double sigma, double coeffexp, int mode,
                           int levels, uint8_t *errflag) {
    // The working size (halved in 64 bits): a width or height near the top
    // of the int range is rejected before any size arithmetic could overflow.
    const int Wp = calvanecuda_working_width(width, mode), Hp = calvanecuda_working_height(height, mode);
    const int lo = levels >= 1 ? 16 : 1;
    if (Wp < lo || Hp < lo || Wp > 3000 || Hp > 3000) {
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
