// The launch plan of the GPU back-ends: for every pass of the filter, which
// kernels run, with which grid, block and arguments. The OpenCL host and the
// CUDA host only bind the plan's planes to their buffers and enqueue it, so a
// tile or launch fault is mended here once for both.
//
// Plain C++17 with no library dependency (it takes the pitches from the
// core's geometry header, plain too): g++ compiles it into the OpenCL host
// and the CUDA execution layer, nvcc into libcalvanecuda.
//
// Conventions of every plan:
//  - grid and block are counted as in CUDA: `grid` blocks of `block` threads
//    along x and y; OpenCL enqueues the global size grid * block with the
//    local size block.
//  - the arguments are listed in the kernel's own order: planes (by their
//    index in the plane list of the pass, documented at each function), the
//    16 filter taps coef0 .. coef15 as one entry, ints and floats.
//  - the fast axis runs along a row (x, consecutive floats), the slow axis
//    from row to row (y). Pitches are in floats.
//  - the kernel argument lists are the contract of the kernel sources
//    (opencl/OpenCLcalvane.cl, cuda/kernels.cuh). The two back-ends' lists
//    differ in three kernels only; there the plan takes the back-end.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "geometry.hpp"

// The kernels of the GPU back-ends, in the slot order of the OpenCL program.
// X(name, where): `both` for a kernel of both back-ends, `opencl` for one
// that only the OpenCL program defines (CUDA passes the planes shifted to
// the start of the part instead of an offset argument).
#define CALVANE_GPU_KERNELS(X)                         \
    X(dataconvertbytetofloatGPUkernel, both)           \
    X(conv21norm2rowcenter3gpukernel, both)            \
    X(conv21norm2rowcenter2endgpukernel, both)         \
    X(conv21norm2rowtop2gpukernel, both)               \
    X(conv21norm2rowtop2endgpukernel, both)            \
    X(conv21norm2rowbottom4gpukernel, both)            \
    X(conv21norm2rowbottomaprongpukernel, both)        \
    X(conv21norm2rowbottom2endgpukernel, both)         \
    X(conv21norm2column1start1gpukernel, both)         \
    X(conv21norm2column1center2gpukernel, both)        \
    X(conv21norm2column1end1gpukernel, both)           \
    X(gradycalc1GPUkernel, both)                       \
    X(gradycalc2GPUkernel, both)                       \
    X(gradycalc1restGPUkernel, both)                   \
    X(gradycalc1startendGPUkernel, both)               \
    X(matrixpointsubGPUkernel, both)                   \
    X(matrixpointsubrestGPUkernel, both)               \
    X(gradxcalctopbottomGPUkernel, both)               \
    X(gradxcalctopbottomrestGPUkernel, both)           \
    X(convolutionGauss3Row2gradxyGPUkernel, both)      \
    X(convolutionGauss3Row3gradxyGPUkernel, both)      \
    X(convolutionGauss3Row2gradxyrestGPUkernel, both)  \
    X(convolutionGauss3Row2grad2GPUkernel, both)       \
    X(convolutionGauss3Row3grad2GPUkernel, both)       \
    X(convolutionGauss3Row2grad2restGPUkernel, both)   \
    X(convolutionColumnGauss3centerGPUkernel, both)    \
    X(convolutionColumnGauss3centerendGPUkernel, both) \
    X(convolutionColumnGauss3bottomGPUkernel, both)    \
    X(convolutionColumnGauss3bottomendGPUkernel, both) \
    X(edgesenhanc1center2GPUkernel, both)              \
    X(edgesenhanc1centerendGPUkernel, both)            \
    X(edgesenhanc1bottomGPUkernel, both)               \
    X(edgesenhanc1bottomendGPUkernel, both)            \
    X(edgesenhanc1startendGPUkernel, both)             \
    X(edgesenhanc1startendrestGPUkernel, opencl)       \
    X(edgesenhanc1topbottomGPUkernel, both)            \
    X(edgesenhanc1topbottomrestGPUkernel, both)        \
    X(detailcoeffshrinkgpukernel, both)                \
    X(detailcoeffshrinkrestgpukernel, both)            \
    X(detailcoeffshrink1gpukernel, both)               \
    X(conv21fullcolumn1center1gpukernel, both)         \
    X(conv21fullcolumn1end1gpukernel, both)            \
    X(conv21fullrowcentergpukernel, both)              \
    X(conv21fullrowbottomgpukernel, both)              \
    X(databoundGPUkernel, both)                        \
    X(databoundrestGPUkernel, both)

namespace calvane::gpu {

enum Kernel : int {
#define CALVANE_GPU_KERNEL_ENUM(name, where) k_##name,
    CALVANE_GPU_KERNELS(CALVANE_GPU_KERNEL_ENUM)
#undef CALVANE_GPU_KERNEL_ENUM
        kKernelCount
};
static_assert(kKernelCount == 46, "the OpenCL program defines 46 kernels");

inline const char *kernel_name(int k) {
    static const char *const names[] = {
#define CALVANE_GPU_KERNEL_NAME(name, where) #name,
        CALVANE_GPU_KERNELS(CALVANE_GPU_KERNEL_NAME)
#undef CALVANE_GPU_KERNEL_NAME
    };
    return k >= 0 && k < kKernelCount ? names[k] : "";
}

enum class Backend { OpenCL, Cuda };

// ---------------------------------------------------------------------------
// Tiles.

inline int round_up(int x, int k) { return (x + k - 1) / k * k; }

// Height of a row tile of the column (slow-axis) kernels for a column of
// `rows` values: the length rounded up to 16, at most 48. The kernels' shared
// tiles and unrolled steps are sized for 48.
inline int column_tile(int rows) {
    const int t = round_up(rows, 16);
    return t < 16 ? 16 : t > 48 ? 48 : t;
}

// Interior tiles of the fast-axis kernels: `count` blocks, each covering
// `width` outputs, over the part of a line that needs no mirroring; `n` is
// the line length less the filter margin (width - 15 for the analysis,
// band width - 7 for the synthesis). The end kernel covers the rest. Widths
// are multiples of 32 up to 256 (the kernels' shared lines hold 256 plus the
// filter's halo); the counts and widths are tuned per range.
struct FastTiles {
    int count, width;
};
inline FastTiles fast_tiles(int n) {
    if (n < 32) return {0, 32};
    if (n < 288) return {1, n / 32 * 32};
    if (n < 320) return {3, 96};
    if (n < 384) return {2, 160};
    if (n < 448) return {2, 192};
    if (n < 480) return {2, 224};
    if (n < 512) return {3, 160};
    return {n / 128, 128};
}

// ---------------------------------------------------------------------------
// Launches.

// One argument: a plane (index into the pass's plane list, plus a shift in
// elements that the CUDA host adds to the pointer), the 16 taps, an int or a
// float.
struct Arg {
    enum Kind : uint8_t { Plane, Taps, Int, Float } kind;
    int value;  // plane index or int value
    float real;
    int shift;
};

struct Launch {
    static constexpr int kMaxArgs = 24;
    Kernel kernel;
    int grid[2], block[2];
    int nargs;
    Arg args[kMaxArgs];

    Launch &plane(int index, int shift = 0) { return push({Arg::Plane, index, 0.0f, shift}); }
    Launch &planes(std::initializer_list<int> indices, int shift = 0) {
        for (int i : indices) plane(i, shift);
        return *this;
    }
    Launch &taps() { return push({Arg::Taps, 0, 0.0f, 0}); }
    template <typename... I>
    Launch &ints(I... v) {
        (push({Arg::Int, int(v), 0.0f, 0}), ...);
        return *this;
    }
    Launch &real(float v) { return push({Arg::Float, 0, v, 0}); }

private:
    Launch &push(const Arg &a) {
        if (nargs < kMaxArgs) args[nargs] = a;
        ++nargs;  // past kMaxArgs: the hosts refuse the launch
        return *this;
    }
};

inline Launch launch(Kernel k, int gx, int gy, int bx, int by) {
    Launch l;
    l.kernel = k;
    l.grid[0] = gx;
    l.grid[1] = gy;
    l.block[0] = bx;
    l.block[1] = by;
    l.nargs = 0;
    return l;
}

// The launches of one pass, in enqueue order. A plan that would need more
// than kMaxLaunches (none does: a pass makes at most 26) is not complete, and
// the hosts refuse it rather than run part of it.
struct Plan {
    static constexpr int kMaxLaunches = 32;
    int n = 0, wanted = 0;
    Launch l[kMaxLaunches];

    void add(const Launch &x) {
        if (n < kMaxLaunches) l[n++] = x;
        ++wanted;
    }
    bool complete() const { return n == wanted; }
    const Launch *begin() const { return l; }
    const Launch *end() const { return l + n; }
};

// ---------------------------------------------------------------------------
// Conversion and clamp.

// Bytes to floats over a P x H plane (P a multiple of 4), four per thread.
// Planes: 0 bytes, 1 floats.
inline Plan convert(int P, int H) {
    Plan s;
    s.add(launch(k_dataconvertbytetofloatGPUkernel, 1, H, P / 4, 1).plane(0).plane(1));
    return s;
}

// Clamp of the first n floats to [0, 255]. Planes: 0 image.
inline Plan clamp(int n) {
    Plan s;
    const int q = n / 256, r = n % 256;
    if (q > 0) s.add(launch(k_databoundGPUkernel, q, 1, 256, 1).plane(0));
    if (r > 0) s.add(launch(k_databoundrestGPUkernel, 1, 1, r, 1).plane(0).ints(256 * q));
    return s;
}

// ---------------------------------------------------------------------------
// Filter bank.

// Slow-axis analysis of a w x h plane (pitch p) into w x (h + 15) / 2 low and
// high planes of the same pitch. Planes: 0 input, 1 low, 2 high.
inline Plan analysis_slow(int w, int h, int p) {
    Plan s;
    const int h2 = core::next_level_size(h, core::kGpuTaps);
    const int T = column_tile(h + 15);
    const int G = (h - 15) / T;  // interior tiles
    const int H0 = G * T;        // rows they cover
    const int F = 16 * (w / 16), R = w - F;
    const int hodd = h | 1;
    auto k = [&](Kernel kn, int gx, int gy, int bx, int by) {
        return launch(kn, gx, gy, bx, by).plane(0).taps().plane(1).plane(2);
    };
    if (G > 0 && F >= 16) s.add(k(k_conv21norm2rowcenter3gpukernel, F / 16, G, 16, 4).ints(p, h2, T, T / 4));
    if (G > 0 && R > 0) s.add(k(k_conv21norm2rowcenter2endgpukernel, 1, G, R, 4).ints(p, h2, T, 4 * p, F));
    if (F >= 16)
        s.add(k(k_conv21norm2rowtop2gpukernel, F / 16, 1, 16, 4).ints(p, h2, 15, h + 15, 4 * p, 14, -15));
    if (R > 0)
        s.add(k(k_conv21norm2rowtop2endgpukernel, 1, 1, R, 8).ints(p, h2, 15, h + 15, F, 8 * p, 14, -15));
    // One block row: every output of this part is written once.
    if (F >= 16)
        s.add(k(k_conv21norm2rowbottom4gpukernel, F / 16, 1, 16, 1).ints(p, h, h2, h - H0 - 15, H0 + 15, H0));
    if (F >= 16)
        s.add(k(k_conv21norm2rowbottomaprongpukernel, F / 16, 1, 16, 8)
                  .ints(p, h, h2, h - hodd + 15, hodd, h + 14, hodd - 15, 8 * p, 2 * h - 1));
    if (R > 0)
        s.add(k(k_conv21norm2rowbottom2endgpukernel, 1, 1, R, 8)
                  .ints(p, h, h2, h - H0, F, H0 + 15, h + 14, H0, 8 * p, 2 * h - 1));
    return s;
}

// Fast-axis analysis of a w x h plane (pitch p) into (w + 15) / 2 x h low and
// high planes of pitch p2. Planes: 0 input, 1 low, 2 high.
inline Plan analysis_fast(int w, int h, int p, int p2) {
    Plan s;
    const int w2 = core::next_level_size(w, core::kGpuTaps);
    const FastTiles t = fast_tiles(w - 15);
    const int E = t.count, D = t.width, R = w - E * D;
    auto k = [&](Kernel kn, int gx, int bx) {
        return launch(kn, gx, h, bx, 1).plane(0).taps().plane(1).plane(2);
    };
    s.add(k(k_conv21norm2column1start1gpukernel, 1, 31).ints(p, h, w2, p2, 15, 30));
    // The interior kernel reads the row as float pairs: pitch in pairs.
    if (E > 0)
        s.add(k(k_conv21norm2column1center2gpukernel, E, D / 2 + 16)
                  .ints(p / 2, h, w2, p2, D / 2, (D + 15) / 2));
    s.add(k(k_conv21norm2column1end1gpukernel, 1, R + 16)
              .ints(w, p, h, w2, p2, R, w + 15, E * D, E * D + 15, R + 15, w + R + 14, 15));
    return s;
}

// Fast-axis synthesis of a low and a high band (b x h, pitch pb) into the
// pairs 0 .. b - 8 of every row of T (2b - 14 values, pitch
// gpu_pitch(2b + 14)). Planes: 0 low, 1 high, 2 T (written as float pairs).
inline Plan synthesis_fast(int b, int h, int pb) {
    Plan s;
    const FastTiles t = fast_tiles(b - 7);
    const int E = t.count, D = t.width, R = b - 7 - E * D;
    const int M1 = int(core::synthesis_width(b, core::kGpuTaps)), pairs_pitch = int(core::gpu_pitch(M1)) / 2;
    auto k = [&](Kernel kn, int gx, int bx) {
        return launch(kn, gx, h, bx, 1).plane(0).plane(1).taps().plane(2);
    };
    if (E > 0)
        s.add(k(k_conv21fullcolumn1center1gpukernel, E, D + 16)
                  .ints(b, pb, h, 16, D, D + 7, M1, pairs_pitch, 7));
    s.add(k(k_conv21fullcolumn1end1gpukernel, 1, R + 16)
              .ints(b, pb, h, 16, R, R + 7, M1, pairs_pitch, 7, E * D, E * D + 7));
    return s;
}

// Slow-axis synthesis of the two planes of the fast-axis synthesis ((h + 15)
// / 2 rows of 2b + 14 values, b = (w + 15) / 2, pitch pt) into the w x h
// output of pitch gpu_pitch(w). Planes: 0 low, 1 high, 2 output.
inline Plan synthesis_slow(int w, int h, int pt) {
    Plan s;
    const int N = core::next_level_size(h, core::kGpuTaps),
              M1 = int(core::synthesis_width(core::next_level_size(w, core::kGpuTaps), core::kGpuTaps)),
              pw = int(core::gpu_pitch(w));
    const int T = column_tile(N), G = (N - 7) / T, X = (w + 15) / 16;
    auto k = [&](Kernel kn, int gy) { return launch(kn, X, gy, 16, 8).plane(0).plane(1).taps().plane(2); };
    // The output height goes to the centre kernel too: an odd height must not
    // be written one row past the output.
    if (G > 0) s.add(k(k_conv21fullrowcentergpukernel, G).ints(pt, pw, T, T / 8, 14, w + 13, 2 * pw, h));
    s.add(k(k_conv21fullrowbottomgpukernel, 1)
              .ints(M1, pt, N, w, pw, h, 16, T, G * T, N - 8, N - 1, 8 * pt, 16 * pw, 14, 7, w + 13, 2 * pw));
    return s;
}

// ---------------------------------------------------------------------------
// Edge map and shrinkage of one level: w x h, pitch p, n = p * h positions.
// Narrow planes (pitch below 500) take one block per row; wide ones are one
// flat line in blocks of 256 (258 threads: the two neighbours).
//
// Planes of the edge map: 0 the approximation, 1..5 the scratch planes S1..S5,
// 6 noedge. The tensor pass leaves in
//   S4: the fast-axis difference, then grad_fast2 (its smoothed square)
//   S3: the slow-axis difference, then grad_slow2
//   S5: grad_slow_fast (the smoothed product of the two)
// and the enhancement pass writes yr into S1 and noedge. The three-tap
// smoothing (k, 1, k) is not normalised.
enum EdgePlane { kImage, kS1, kS2, kS3, kS4, kS5, kNoedge };

// Product rows: the fast-axis smoothing of a * b (or of a * a when b < 0)
// into out.
inline void product_rows(Plan &s, int w, int h, int p, float k, int a, int b, int out) {
    const int n = p * h, q = (n - 2) / 256, r = n - 256 * q;
    const bool cross = b >= 0;
    auto planes = [&](Launch l) { return cross ? l.planes({a, b, out}) : l.planes({a, out}); };
    if (p < 500) {
        s.add(planes(launch(cross ? k_convolutionGauss3Row3gradxyGPUkernel
                                  : k_convolutionGauss3Row3grad2GPUkernel,
                            1, h, p, 1))
                  .ints(p, w)
                  .real(k));
        return;
    }
    if (q > 0)
        s.add(planes(launch(cross ? k_convolutionGauss3Row2gradxyGPUkernel
                                  : k_convolutionGauss3Row2grad2GPUkernel,
                            q, 1, 258, 1))
                  .real(k));
    s.add(planes(launch(cross ? k_convolutionGauss3Row2gradxyrestGPUkernel
                              : k_convolutionGauss3Row2grad2restGPUkernel,
                        1, 1, r, 1))
              .real(k)
              .ints(256 * q));
}

// Column smoothing of rows 1 .. h - 2 from plane `in` into `out`.
inline void smooth_columns(Plan &s, int w, int h, int p, float k, int in, int out) {
    const int T = column_tile(h), G = (h - 2) / T, F = 16 * (w / 16), R = w - F;
    auto c = [&](Kernel kn, int gx, int gy, int bx) { return launch(kn, gx, gy, bx, 8).planes({in, out}); };
    // Tiles only where a 16-column group exists.
    if (G > 0 && F >= 16)
        s.add(c(k_convolutionColumnGauss3centerGPUkernel, F / 16, G, 16).ints(p, T, T / 8).real(k));
    if (G > 0 && R > 0)
        s.add(c(k_convolutionColumnGauss3centerendGPUkernel, 1, G, R).ints(p, T, T / 8, F).real(k));
    if (F >= 16)
        s.add(c(k_convolutionColumnGauss3bottomGPUkernel, F / 16, 1, 16)
                  .ints(p, G * T + 1, h - 2, G * T, h - 1, 8 * p, 128)
                  .real(k));
    if (R > 0)
        s.add(c(k_convolutionColumnGauss3bottomendGPUkernel, 1, 1, R)
                  .ints(p, F, G * T + 1, h - 2, G * T, h - 1, 8 * p, 128)
                  .real(k));
}

// The structure tensor: differences, products, smoothing (see above).
inline Plan edge_tensor(Backend be, int w, int h, int p, float k) {
    Plan s;
    const int n = p * h;
    // 1. Fast-axis difference into S4.
    {
        const int q = (n - 2) / 256, r = n - 256 * q;
        if (p < 500) {
            s.add(launch(k_gradycalc2GPUkernel, 1, h, p, 1).plane(kImage).plane(kS4).ints(p, w));
        } else {
            if (q > 0) s.add(launch(k_gradycalc1GPUkernel, q, 1, 258, 1).plane(kImage).plane(kS4));
            s.add(launch(k_gradycalc1restGPUkernel, 1, 1, r, 1).plane(kImage).plane(kS4).ints(256 * q));
        }
        // One-sided differences in the first and last column, one thread per
        // row. OpenCL passes where the rows start; CUDA shifts the planes.
        const int hq = h / 256, hr = h % 256;
        auto ends = [&](int blocks, int threads, int start) {
            Launch l = launch(k_gradycalc1startendGPUkernel, blocks, 1, threads, 1);
            if (be == Backend::OpenCL) return l.plane(kImage).plane(kS4).ints(w, p, start);
            return l.plane(kImage, start).plane(kS4, start).ints(w, p);
        };
        if (hq > 0) s.add(ends(hq, 256, 0));
        if (hr > 0) s.add(ends(1, hr, 256 * hq * p));
    }
    // 2. Slow-axis difference into S3: rows 1 .. h - 2 as one flat line, then
    // one-sided differences in the first and last row.
    {
        const int q = (n - 2 * p) / 256, r = n - 2 * p - 256 * q;
        // The CUDA kernels take the three rows' planes already shifted (row
        // below, row above, output row); the OpenCL ones take the pitch.
        auto sub = [&](Kernel kn, int blocks, int threads) {
            Launch l = launch(kn, blocks, 1, threads, 1);
            if (be == Backend::OpenCL) return l.plane(kImage).plane(kS3);
            return l.plane(kImage, 2 * p).plane(kImage).plane(kS3, p);
        };
        if (q > 0) {
            Launch l = sub(k_matrixpointsubGPUkernel, q, 256);
            s.add(be == Backend::OpenCL ? l.ints(p) : l);
        }
        if (r > 0) {
            Launch l = sub(k_matrixpointsubrestGPUkernel, 1, r);
            s.add(be == Backend::OpenCL ? l.ints(256 * q, p) : l.ints(256 * q));
        }
        const int wq = w / 256, wr = w % 256;
        if (wq > 0)
            s.add(launch(k_gradxcalctopbottomGPUkernel, wq, 1, 256, 1)
                      .plane(kImage)
                      .plane(kS3)
                      .ints(w, p, n - p));
        if (wr > 0)
            s.add(launch(k_gradxcalctopbottomrestGPUkernel, 1, 1, wr, 1)
                      .plane(kImage)
                      .plane(kS3)
                      .ints(w, p, n - p, 256 * wq));
    }
    // 3. Smoothed products: grad_slow_fast into S5, grad_fast2 into S4, grad_slow2
    // into S3 (S1 and S2 in between).
    product_rows(s, w, h, p, k, kS3, kS4, kS1);
    smooth_columns(s, w, h, p, k, kS1, kS5);
    product_rows(s, w, h, p, k, kS4, -1, kS2);
    smooth_columns(s, w, h, p, k, kS2, kS4);
    product_rows(s, w, h, p, k, kS3, -1, kS2);
    smooth_columns(s, w, h, p, k, kS2, kS3);
    return s;
}

// The edge test and enhancement of every position: yr into S1, noedge.
// CUDA's interior kernel reads the tensor through textures and takes the
// three texture offsets (in floats) as its last arguments.
inline Plan edge_enhance(Backend be, int w, int h, int p, float gradth2, float edge,
                         const int *texture_offsets = nullptr) {
    Plan s;
    const int n = p * h;
    const int T = column_tile(h), a = (h - 2) / T, g = (w - 2) / 16, K = round_up(w - 16 * g, 16);
    auto k = [&](Kernel kn, int gx, int gy, int bx, int by) {
        return launch(kn, gx, gy, bx, by)
            .planes({kImage, kS3, kS4, kS5, kNoedge, kS1})
            .real(gradth2)
            .real(edge)
            .ints(w, p, h);
    };
    if (a > 0 && g > 0) {
        Launch l = k(k_edgesenhanc1center2GPUkernel, g, a, 32, 4).ints(4 * p, T, 17, T / 4);
        if (be == Backend::Cuda && texture_offsets)
            l.ints(texture_offsets[0], texture_offsets[1], texture_offsets[2]);
        s.add(l);
    }
    if (a > 0)
        s.add(k(k_edgesenhanc1centerendGPUkernel, 1, a, K, 4)
                  .ints(72, 4 * p, T, 16 * g + 1, 16 * g, 16 * g + 1, w - 1, w - 2, w - 16 * g - 1));
    if (g > 0)
        s.add(
            k(k_edgesenhanc1bottomGPUkernel, g, 1, 32, 4).ints(72, 4 * p, T, T * a, T * a + 1, h - 1, h - 2));
    s.add(k(k_edgesenhanc1bottomendGPUkernel, 1, 1, K, 4)
              .ints(72, 4 * p, (h - 2) % T, 16 * g + 1, T * a, T * a + 1, h - 1, h - 2, 16 * g, 16 * g + 1,
                    w - 1, w - 2));
    // Border positions are never edges: first and last column (one thread per
    // row), first and last row (one thread per column).
    const int hq = h / 256, hr = h % 256;
    auto border = [&](Kernel kn, int blocks, int threads, int shift = 0) {
        return launch(kn, blocks, 1, threads, 1).planes({kImage, kS1, kNoedge}, shift);
    };
    if (hq > 0) s.add(border(k_edgesenhanc1startendGPUkernel, hq, 256).ints(w, p));
    if (hr > 0) {
        const int start = 256 * hq * p;
        if (be == Backend::OpenCL)
            s.add(border(k_edgesenhanc1startendrestGPUkernel, 1, hr).ints(w, p, start));
        else
            s.add(border(k_edgesenhanc1startendGPUkernel, 1, hr, start).ints(w, p));
    }
    const int wq = w / 256, wr = w % 256;
    if (wq > 0) s.add(border(k_edgesenhanc1topbottomGPUkernel, wq, 256).ints(w, p, n - p));
    if (wr > 0) s.add(border(k_edgesenhanc1topbottomrestGPUkernel, 1, wr).ints(w, p, n - p, 256 * wq));
    return s;
}

// Shrinkage of the three bands of a level (w x h, pitch p) against noedge.
// Planes: 0 hi_fast, 1 hi_slow, 2 hi_both (named by the axis that got the
// high-pass), 3 noedge.
inline Plan shrink(int w, int h, int p, float sigma, float coeff) {
    Plan s;
    auto k = [&](Kernel kn, int gx, int gy, int bx) {
        return launch(kn, gx, gy, bx, 1).planes({0, 1, 2, 3});
    };
    if (p < 500) {
        s.add(k(k_detailcoeffshrink1gpukernel, 1, h, p).ints(p, w).real(sigma).real(coeff));
        return s;
    }
    const int n = p * h, q = n / 256, r = n % 256;
    if (q > 0) s.add(k(k_detailcoeffshrinkgpukernel, q, 1, 256).real(sigma).real(coeff));
    if (r > 0) s.add(k(k_detailcoeffshrinkrestgpukernel, 1, 1, r).ints(256 * q).real(sigma).real(coeff));
    return s;
}

}  // namespace calvane::gpu
