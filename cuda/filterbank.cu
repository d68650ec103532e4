// Filter-bank kernels (16-tap analysis and synthesis along both axes) and the
// host routines that launch them. The kernels' names and argument lists are
// the contract in kernels.cuh.
//
// Each pass is split into kernels that cover disjoint parts of its output:
// an interior part that needs no bounds tests or mirroring, and border and
// remainder parts for the mirrored ends of a line and the columns left over
// by the block width. The tiles of every plane size come from the launch plan.
//
// Analysis of a line x (length N) into N2 = (N + 15) / 2 outputs, with x~ the
// half-sample symmetric extension (x~[-1-j] = x[j], x~[N+j] = x[N-1-j]):
//   low[r]  = sum_k coef[k] * x~[2r - 14 + k]
//   high[r] = sum_k (-1)^k coef[15 - k] * x~[2r - 14 + k]
// summed in ascending k. Synthesis of a low line a and a high line b (length
// Nb) into 2Nb - 14 outputs, pair j = 0 .. Nb - 8:
//   o[2j]     = sum_m coef[14 - 2m] a[j+m] + coef[2m + 1] b[j+m]
//   o[2j + 1] = sum_m coef[15 - 2m] a[j+m] - coef[2m] b[j+m]
#include "launch.cuh"

namespace calvane::cuda {

// ---------------------------------------------------------------------------
// Arithmetic shared by the kernels.

// One analysis output pair from the 16 samples s[0..15] (x~[2r-14 .. 2r+1]).
__device__ __forceinline__ void analysis16(const float *s, const float *c, float &lo, float &hi) {
    float l = 0.0f, h = 0.0f;
    CALVANECUDA_UNROLL
    for (int k = 0; k < 16; ++k) {
        l = l + c[k] * s[k];
        if (k & 1)
            h = h - c[15 - k] * s[k];
        else
            h = h + c[15 - k] * s[k];
    }
    lo = l;
    hi = h;
}

// Slow-axis analysis of one column: `count` outputs starting at output
// `out0`; the first window starts at src[0], samples `stride` apart. A window
// of 16 samples slides down two samples per output.
__device__ __forceinline__ void analysis_column(const float *src, int stride, int count, int out0,
                                                const float *c, float *yr1, float *yr2, int pitch, int col) {
    float w[16];
    CALVANECUDA_UNROLL
    for (int i = 0; i < 14; ++i) w[i] = src[i * stride];
    for (int j = 0; j < count; ++j) {
        w[14] = src[(2 * j + 14) * stride];
        w[15] = src[(2 * j + 15) * stride];
        float lo, hi;
        analysis16(w, c, lo, hi);
        yr1[(out0 + j) * pitch + col] = lo;
        yr2[(out0 + j) * pitch + col] = hi;
        CALVANECUDA_UNROLL
        for (int i = 0; i < 14; ++i) w[i] = w[i + 2];
    }
}

// Synthesis of one pair along the fast axis: a-terms, then b-terms.
__device__ __forceinline__ float2 synthesis_pair_fast(const float *a, const float *b, const float *c) {
    float e = 0.0f, o = 0.0f;
    CALVANECUDA_UNROLL
    for (int m = 0; m < 8; ++m) e = e + c[14 - 2 * m] * a[m];
    CALVANECUDA_UNROLL
    for (int m = 0; m < 8; ++m) e = e + c[2 * m + 1] * b[m];
    CALVANECUDA_UNROLL
    for (int m = 0; m < 8; ++m) o = o + c[15 - 2 * m] * a[m];
    CALVANECUDA_UNROLL
    for (int m = 0; m < 8; ++m) o = o - c[2 * m] * b[m];
    float2 r;
    r.x = e;
    r.y = o;
    return r;
}

// Synthesis of one pair along the slow axis: a- and b-terms interleaved.
// a and b are read with a stride (registers: 1, shared tile: 16).
__device__ __forceinline__ void synthesis_pair_slow(const float *a, const float *b, int stride,
                                                    const float *c, float &even, float &odd) {
    float e = 0.0f, o = 0.0f;
    CALVANECUDA_UNROLL
    for (int m = 0; m < 8; ++m) {
        e = e + c[14 - 2 * m] * a[m * stride];
        e = e + c[2 * m + 1] * b[m * stride];
    }
    CALVANECUDA_UNROLL
    for (int m = 0; m < 8; ++m) {
        o = o + c[15 - 2 * m] * a[m * stride];
        o = o - c[2 * m] * b[m * stride];
    }
    even = e;
    odd = o;
}

// ---------------------------------------------------------------------------
// Slow-axis analysis. Each thread filters one column.

// Interior, 16-column groups: 26 rows in registers, six outputs per thread.
__global__ void conv21norm2rowcenter3gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                               float *yr2, int Mpitch, int N2, int columntileh, int bdimy) {
    (void)N2;
    CALVANECUDA_TAP_ARRAY(c);
    const int col = 16 * blockIdx.x + threadIdx.x;
    const int r0 = columntileh * blockIdx.y + bdimy * threadIdx.y;
    float x[26];
    const float *p = xr + r0 * Mpitch + col;
    CALVANECUDA_UNROLL
    for (int i = 0; i < 26; ++i) x[i] = p[i * Mpitch];
    const int out0 = (r0 + 15) / 2;
    CALVANECUDA_UNROLL
    for (int j = 0; j < 6; ++j) {
        float lo, hi;
        analysis16(x + 2 * j, c, lo, hi);
        yr1[(out0 + j) * Mpitch + col] = lo;
        yr2[(out0 + j) * Mpitch + col] = hi;
    }
}

// Interior, remainder columns: rows of the tile staged by all four thread
// rows, computed by thread row 0.
__global__ void conv21norm2rowcenter2endgpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                  float *yr2, int MM, int N2, int columntileh, int gmemStride,
                                                  int columnStart) {
    (void)N2;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float tile[63 * 16];
    const int tx = threadIdx.x, ty = threadIdx.y;
    const int col = columnStart + tx;
    const int row0 = columntileh * blockIdx.y;
    const float *p = xr + (row0 + ty) * MM + col;
    for (int r = ty; r < columntileh + 15; r += blockDim.y, p += gmemStride) tile[r * 16 + tx] = *p;
    __syncthreads();
    if (ty == 0) analysis_column(tile + tx, 16, columntileh / 2, (row0 + 15) / 2, c, yr1, yr2, MM, col);
}

// Top (outputs 0..6): rows apronStart..tileEnd staged, a negative row r
// taking the mirrored row -r-1.
__device__ __forceinline__ void analysis_slow_top(const float *xr, const float *c, float *yr1, float *yr2,
                                                  int Mpitch, int columntileh, int tileEnd, int apronStart,
                                                  int col, float *tile) {
    const int tx = threadIdx.x, ty = threadIdx.y;
    for (int r = apronStart + ty; r <= tileEnd; r += blockDim.y) {
        const int src = r < 0 ? -r - 1 : r;
        tile[(r - apronStart) * 16 + tx] = xr[src * Mpitch + col];
    }
    __syncthreads();
    // Output r reads rows 2r - 14 .. 2r + 1.
    if (ty == 0)
        analysis_column(tile + (-14 - apronStart) * 16 + tx, 16, columntileh / 2, 0, c, yr1, yr2, Mpitch,
                        col);
}

__global__ void conv21norm2rowtop2gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1, float *yr2,
                                            int Mpitch, int N2, int columntileh, int apronEnd, int gmemStride,
                                            int tileEnd, int apronStart) {
    (void)N2;
    (void)apronEnd;
    (void)gmemStride;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float tile[63 * 16];
    analysis_slow_top(xr, c, yr1, yr2, Mpitch, columntileh, tileEnd, apronStart,
                      16 * blockIdx.x + threadIdx.x, tile);
}

__global__ void conv21norm2rowtop2endgpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                               float *yr2, int Mpitch, int N2, int columntileh, int apronEnd,
                                               int columnStart, int gmemStride, int tileEnd, int apronStart) {
    (void)N2;
    (void)apronEnd;
    (void)gmemStride;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float tile[63 * 16];
    analysis_slow_top(xr, c, yr1, yr2, Mpitch, columntileh, tileEnd, apronStart, columnStart + threadIdx.x,
                      tile);
}

// Bottom without mirror, 16-column groups: a sliding window in registers.
__global__ void conv21norm2rowbottom4gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                               float *yr2, int Mpitch, int N, int N2, int columntileh,
                                               int tileStart, int apronStart) {
    (void)N;
    (void)N2;
    CALVANECUDA_TAP_ARRAY(c);
    const int col = 16 * blockIdx.x + threadIdx.x;
    analysis_column(xr + apronStart * Mpitch + col, Mpitch, (columntileh + 1) / 2, tileStart / 2, c, yr1, yr2,
                    Mpitch, col);
}

// Bottom with mirror: rows apronStart..tileEnd staged, a row r >= N taking
// row N4 - r = 2N - 1 - r; outputs from tileStart / 2 on.
__device__ __forceinline__ void analysis_slow_bottom(const float *xr, const float *c, float *yr1, float *yr2,
                                                     int Mpitch, int N, int columntileh, int tileStart,
                                                     int tileEnd, int apronStart, int N4, int col,
                                                     float *tile) {
    const int tx = threadIdx.x, ty = threadIdx.y;
    for (int r = apronStart + ty; r <= tileEnd; r += blockDim.y) {
        const int src = r >= N ? N4 - r : r;
        tile[(r - apronStart) * 16 + tx] = xr[src * Mpitch + col];
    }
    __syncthreads();
    const int out0 = tileStart / 2;
    if (ty == 0)
        analysis_column(tile + (2 * out0 - 14 - apronStart) * 16 + tx, 16, (columntileh + 1) / 2, out0, c,
                        yr1, yr2, Mpitch, col);
}

__global__ void conv21norm2rowbottomaprongpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                   float *yr2, int Mpitch, int N, int N2, int columntileh,
                                                   int tileStart, int tileEnd, int apronStart, int gmemStride,
                                                   int N4) {
    (void)N2;
    (void)gmemStride;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float tile[79 * 16];
    analysis_slow_bottom(xr, c, yr1, yr2, Mpitch, N, columntileh, tileStart, tileEnd, apronStart, N4,
                         16 * blockIdx.x + threadIdx.x, tile);
}

__global__ void conv21norm2rowbottom2endgpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                  float *yr2, int Mpitch, int N, int N2, int columntileh,
                                                  int columnStart, int tileStart, int tileEnd, int apronStart,
                                                  int gmemStride, int N4) {
    (void)N2;
    (void)gmemStride;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float tile[79 * 16];
    analysis_slow_bottom(xr, c, yr1, yr2, Mpitch, N, columntileh, tileStart, tileEnd, apronStart, N4,
                         columnStart + threadIdx.x, tile);
}

// ---------------------------------------------------------------------------
// Fast-axis analysis. One block row per image row (blockIdx.y = row).

// Start (outputs 0..6): x~[-15 .. 14] staged; odd threads 1..13 compute.
__global__ void conv21norm2column1start1gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                  float *yr2, int Mpitch, int N, int M2, int M2pitch,
                                                  int rowtile, int smemlength) {
    (void)N;
    (void)M2;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float line[32];
    const int t = threadIdx.x, row = blockIdx.y;
    const float *x = xr + row * Mpitch;
    if (t < smemlength) {
        if (t < rowtile)
            line[rowtile - 1 - t] = x[t];
        else
            line[t] = x[t - rowtile];
    }
    __syncthreads();
    if (t < rowtile && (t & 1)) {
        float lo, hi;
        analysis16(line + t, c, lo, hi);
        yr1[row * M2pitch + (t - 1) / 2] = lo;
        yr2[row * M2pitch + (t - 1) / 2] = hi;
    }
}

// Interior: the row read as float pairs, even and odd samples in two shared
// lines; output bx*rowtile + t for threads 7 <= t < rowtile + 7.
__global__ void conv21norm2column1center2gpukernel(const float2 *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                   float *yr2, int Mpitch, int N, int M2, int M2pitch,
                                                   int rowtile, int smemlength) {
    (void)N;
    (void)M2;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float even[271];
    __shared__ float odd[271];
    const int t = threadIdx.x, row = blockIdx.y;
    if (t < smemlength) {
        const float2 v = xr[row * Mpitch + blockIdx.x * rowtile + t];
        even[t] = v.x;
        odd[t] = v.y;
    }
    __syncthreads();
    if (t >= 7 && t < rowtile + 7) {
        float s[16];
        CALVANECUDA_UNROLL
        for (int m = 0; m < 8; ++m) {
            s[2 * m] = even[t - 7 + m];
            s[2 * m + 1] = odd[t - 7 + m];
        }
        float lo, hi;
        analysis16(s, c, lo, hi);
        const int out = blockIdx.x * rowtile + t;
        yr1[row * M2pitch + out] = lo;
        yr2[row * M2pitch + out] = hi;
    }
}

// End: columns apronStart .. M + 14 staged, columns past M - 1 mirrored by
// storing x[u - loadPosshift] at position dPos - u.
__global__ void conv21norm2column1end1gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                float *yr2, int M, int Mpitch, int N, int M2, int M2pitch,
                                                int rowtile, int apronEnd, int apronStart, int tileStart,
                                                int smemlength, int dPos, int loadPosshift) {
    (void)N;
    (void)M2;
    (void)apronEnd;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float line[303];
    const int t = threadIdx.x, row = blockIdx.y;
    const float *x = xr + row * Mpitch;
    if (t < smemlength) {
        const int u = apronStart + t;
        if (u < M)
            line[t] = x[u];
        else
            line[dPos - u] = x[u - loadPosshift];
    }
    __syncthreads();
    if (t < rowtile && ((tileStart + t) & 1)) {
        float lo, hi;
        analysis16(line + t, c, lo, hi);
        const int out = (apronStart + 14 + t) / 2;
        yr1[row * M2pitch + out] = lo;
        yr2[row * M2pitch + out] = hi;
    }
}

// ---------------------------------------------------------------------------
// Fast-axis synthesis: one block row per band row; each thread writes one
// output pair as a float pair.

__device__ __forceinline__ void synthesis_fast_row(const float *xr, const float *xr1, const float *c,
                                                   float2 *yr, int Mpitch, int rowtile, int smemlength,
                                                   int M1pitch, int first, float *sa, float *sb) {
    const int t = threadIdx.x, row = blockIdx.y;
    if (t < smemlength) {
        sa[t] = xr[row * Mpitch + first + t];
        sb[t] = xr1[row * Mpitch + first + t];
    }
    __syncthreads();
    if (t < rowtile) yr[row * M1pitch + first + t] = synthesis_pair_fast(sa + t, sb + t, c);
}

__global__ void conv21fullcolumn1center1gpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                                  float2 *yr, int M, int Mpitch, int N, int L, int rowtile,
                                                  int smemlength, int M1, int M1pitch, int L1) {
    (void)M;
    (void)N;
    (void)L;
    (void)M1;
    (void)L1;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float sa[263];
    __shared__ float sb[263];
    synthesis_fast_row(xr, xr1, c, yr, Mpitch, rowtile, smemlength, M1pitch, blockIdx.x * rowtile, sa, sb);
}

__global__ void conv21fullcolumn1end1gpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                               float2 *yr, int M, int Mpitch, int N, int L, int rowtile,
                                               int smemlength, int M1, int M1pitch, int L1, int apronStart,
                                               int tileStart) {
    (void)M;
    (void)N;
    (void)L;
    (void)M1;
    (void)L1;
    (void)tileStart;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float sa[295];
    __shared__ float sb[295];
    synthesis_fast_row(xr, xr1, c, yr, Mpitch, rowtile, smemlength, M1pitch, apronStart, sa, sb);
}

// ---------------------------------------------------------------------------
// Slow-axis synthesis. Thread (tx, ty) takes column q = 16 bx + tx; columns
// at or beyond the output width (q > Mmax - L2) do nothing. Output row 2j + 1
// is written only below the output height NN1: for odd heights the last pair
// would otherwise write one row past the output.

__global__ void conv21fullrowcentergpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                             float *yr, int Mpitch, int MM1pitch, int columntileh, int bdimy,
                                             int L2, int Mmax, int MM2, int NN1) {
    CALVANECUDA_TAP_ARRAY(c);
    const int q = 16 * blockIdx.x + threadIdx.x;
    if (q > Mmax - L2) return;
    const int j0 = columntileh * blockIdx.y + bdimy * threadIdx.y;
    float a[13], b[13];
    CALVANECUDA_UNROLL
    for (int i = 0; i < 13; ++i) {
        a[i] = xr[(j0 + i) * Mpitch + q];
        b[i] = xr1[(j0 + i) * Mpitch + q];
    }
    float *out = yr + j0 * MM2 + q;
    CALVANECUDA_UNROLL
    for (int jj = 0; jj < 6; ++jj, out += MM2) {
        float e, o;
        synthesis_pair_slow(a + jj, b + jj, 1, c, e, o);
        out[0] = e;
        if (2 * (j0 + jj) + 1 < NN1) out[MM1pitch] = o;
    }
}

__global__ void conv21fullrowbottomgpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                             float *yr, int M, int Mpitch, int N, int MM1, int MM1pitch,
                                             int NN1, int L, int columntileh, int tileStart, int tileEnd,
                                             int apronEnd, int gmemStride, int gmemStride1, int L2, int L1,
                                             int Mmax, int MM2) {
    (void)M;
    (void)N;
    (void)MM1;
    (void)L;
    (void)columntileh;
    (void)L1;
    (void)MM2;
    CALVANECUDA_TAP_ARRAY(c);
    __shared__ float t1[55 * 16];
    __shared__ float t2[55 * 16];
    const int tx = threadIdx.x, ty = threadIdx.y;
    const int q = 16 * blockIdx.x + tx;
    const bool active = q <= Mmax - L2;
    if (active) {
        const float *p1 = xr + (tileStart + ty) * Mpitch + q;
        const float *p2 = xr1 + (tileStart + ty) * Mpitch + q;
        for (int r = tileStart + ty; r <= apronEnd; r += blockDim.y, p1 += gmemStride, p2 += gmemStride) {
            t1[(r - tileStart) * 16 + tx] = *p1;
            t2[(r - tileStart) * 16 + tx] = *p2;
        }
    }
    __syncthreads();
    if (!active) return;
    float *out = yr + 2 * (tileStart + ty) * MM1pitch + q;
    for (int j = tileStart + ty; j <= tileEnd; j += blockDim.y, out += gmemStride1) {
        const int i = j - tileStart;
        float e, o;
        synthesis_pair_slow(t1 + i * 16 + tx, t2 + i * 16 + tx, 16, c, e, o);
        out[0] = e;
        if (2 * j + 1 < NN1) out[MM1pitch] = o;
    }
}

// ---------------------------------------------------------------------------
// Host routines.

// The launches come from the launch plan; the analysis checks for an error
// after every launch (the slow axis once more at the end), the synthesis not.

void analysis_slow(const float *X, int B, int D, int Pi, float *yr1, float *yr2) {
    enqueue(gpu::analysis_slow(B, D, Pi), {X, yr1, yr2}, [](const gpu::Launch &) { check_error(); });
    check_error();
}

void analysis_fast(const float *X, int B, int D, int Pi, float *yr1, float *yr2) {
    enqueue(gpu::analysis_fast(B, D, Pi, int(core::gpu_pitch((B + 15) / 2))), {X, yr1, yr2},
            [](const gpu::Launch &) { check_error(); });
}

void synthesis_fast(const float *a, const float *b, int Wb, int Nb, int Pb, float *T) {
    enqueue(gpu::synthesis_fast(Wb, Nb, Pb), {a, b, T});
}

void synthesis_slow(const float *T1, const float *T2, int Pt, int W, int H, float *out) {
    enqueue(gpu::synthesis_slow(W, H, Pt), {T1, T2, out});
}

}  // namespace calvane::cuda
