// Edge-map, shrinkage, conversion and clamp kernels and their host routines.
// The kernels' names and argument lists are the contract in kernels.cuh.
//
// The edge map of one level (W x H, pitch P, n = P*H positions) builds the
// structure tensor of the approximation xr in the scratch planes:
//   S4: fast-axis difference xr(x-1) - xr(x+1), then grad_fast2
//   S3: slow-axis difference xr(y+1) - xr(y-1), then grad_slow2
//   S1: the cross product after the fast-axis smoothing, at the end yr
//   S2: a squared difference after the fast-axis smoothing
//   S5: grad_slow_fast
// and then tests every position against gradth2. The three-tap smoothing
// (k, 1, k) is not normalised. Narrow planes (pitch below 500) use one block
// per row; wide ones treat the plane as one flat line in blocks of 256. The
// shrinkage takes the bands named by the axis that got the high-pass:
// hi_fast, hi_slow, hi_both.
#include "launch.cuh"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace calvane::cuda {

// The four textures of the edge map, process-wide as the device code has
// always had them: created over xr, S3, S4 and S5 at the start of each edge
// map and destroyed at its end.
__constant__ cudaTextureObject_t tex;
__constant__ cudaTextureObject_t tex_grad_slow2;
__constant__ cudaTextureObject_t tex_grad_fast2;
__constant__ cudaTextureObject_t tex_grad_slow_fast;

// ---------------------------------------------------------------------------
// Differences.

// The three-point line kernels: positions base .. base + len - 1 staged into
// a shared line (the values from `stage`), barrier, then every position but
// the first and the last written from its neighbours. Per-row form: one row,
// len = M; flat form: len = blockDim.x (258, or the remainder).
template <class Stage, class Out>
__device__ __forceinline__ void line3(float *line, int base, int len, Stage stage, Out out) {
    const int t = threadIdx.x;
    if (t < len) line[t] = stage(base + t);
    __syncthreads();
    if (t > 0 && t < len - 1) out(base + t, line[t - 1], line[t], line[t + 1]);
}

__device__ __forceinline__ void difference_line(const float *d_Data, float *d_Result, float *line, int base,
                                                int len) {
    line3(
        line, base, len, [=](int i) { return d_Data[i]; },
        [=](int i, float l, float, float r) { d_Result[i] = l - r; });
}

__global__ void gradycalc2GPUkernel(const float *d_Data, float *d_Result, int Mpitch, int M) {
    __shared__ float line[512];
    difference_line(d_Data, d_Result, line, blockIdx.y * Mpitch, M);
}

__global__ void gradycalc1GPUkernel(const float *d_Data, float *d_Result) {
    __shared__ float line[258];
    difference_line(d_Data, d_Result, line, 256 * blockIdx.x, blockDim.x);
}

__global__ void gradycalc1restGPUkernel(const float *d_Data, float *d_Result, int mn2) {
    __shared__ float line[258];
    difference_line(d_Data, d_Result, line, mn2, blockDim.x);
}

// One-sided differences in the first and last column of every row.
__global__ void gradycalc1startendGPUkernel(const float *d_Data, float *d_Result, int M, int Mpitch) {
    const int y = 256 * blockIdx.x + threadIdx.x;
    const float *row = d_Data + y * Mpitch;
    d_Result[y * Mpitch] = row[0] - row[1];
    d_Result[y * Mpitch + M - 1] = row[M - 2] - row[M - 1];
}

__global__ void matrixpointsubGPUkernel(const float *xr, const float *xr1, float *yr) {
    const int i = 256 * blockIdx.x + threadIdx.x;
    yr[i] = xr[i] - xr1[i];
}

__global__ void matrixpointsubrestGPUkernel(const float *xr, const float *xr1, float *yr, int mn1) {
    const int i = mn1 + threadIdx.x;
    yr[i] = xr[i] - xr1[i];
}

// One-sided differences in the first and last row of every column.
__global__ void gradxcalctopbottomGPUkernel(const float *d_Data, float *d_Result, int M, int Mpitch,
                                            int mn3) {
    (void)M;
    const int x = 256 * blockIdx.x + threadIdx.x;
    d_Result[x] = d_Data[Mpitch + x] - d_Data[x];
    d_Result[mn3 + x] = d_Data[mn3 + x] - d_Data[mn3 - Mpitch + x];
}

__global__ void gradxcalctopbottomrestGPUkernel(const float *d_Data, float *d_Result, int M, int Mpitch,
                                                int mn3, int mn1) {
    (void)M;
    const int x = mn1 + threadIdx.x;
    d_Result[x] = d_Data[Mpitch + x] - d_Data[x];
    d_Result[mn3 + x] = d_Data[mn3 + x] - d_Data[mn3 - Mpitch + x];
}

// ---------------------------------------------------------------------------
// Products with the fast-axis smoothing: out(x) = p(x) + (p(x-1) + p(x+1)) k,
// the products p formed while staging.

__device__ __forceinline__ float smooth3(float left, float centre, float right, float k) {
    return centre + (left + right) * k;
}

__device__ __forceinline__ void cross_line(const float *gs, const float *gf, float *out, float *line,
                                           int base, int len, float k) {
    line3(
        line, base, len, [=](int i) { return gs[i] * gf[i]; },
        [=](int i, float l, float m, float r) { out[i] = smooth3(l, m, r, k); });
}

__device__ __forceinline__ void square_line(const float *g, float *out, float *line, int base, int len,
                                            float k) {
    line3(
        line, base, len,
        [=](int i) {
            const float v = g[i];
            return v * v;
        },
        [=](int i, float l, float m, float r) { out[i] = smooth3(l, m, r, k); });
}

__global__ void convolutionGauss3Row3gradxyGPUkernel(const float *d_grad_slow, const float *d_grad_fast,
                                                     float *d_Result, int Mpitch, int M, float coeff) {
    __shared__ float line[512];
    cross_line(d_grad_slow, d_grad_fast, d_Result, line, blockIdx.y * Mpitch, M, coeff);
}

__global__ void convolutionGauss3Row2gradxyGPUkernel(const float *d_grad_slow, const float *d_grad_fast,
                                                     float *d_Result, float coeff) {
    __shared__ float line[258];
    cross_line(d_grad_slow, d_grad_fast, d_Result, line, 256 * blockIdx.x, blockDim.x, coeff);
}

__global__ void convolutionGauss3Row2gradxyrestGPUkernel(const float *d_grad_slow, const float *d_grad_fast,
                                                         float *d_Result, float coeff, int mn2) {
    __shared__ float line[258];
    cross_line(d_grad_slow, d_grad_fast, d_Result, line, mn2, blockDim.x, coeff);
}

__global__ void convolutionGauss3Row3grad2GPUkernel(const float *d_grad, float *d_Result, int Mpitch, int M,
                                                    float coeff) {
    __shared__ float line[512];
    square_line(d_grad, d_Result, line, blockIdx.y * Mpitch, M, coeff);
}

__global__ void convolutionGauss3Row2grad2GPUkernel(const float *d_grad, float *d_Result, float coeff) {
    __shared__ float line[258];
    square_line(d_grad, d_Result, line, 256 * blockIdx.x, blockDim.x, coeff);
}

__global__ void convolutionGauss3Row2grad2restGPUkernel(const float *d_grad, float *d_Result, float coeff,
                                                        int mn2) {
    __shared__ float line[258];
    square_line(d_grad, d_Result, line, mn2, blockDim.x, coeff);
}

// ---------------------------------------------------------------------------
// Slow-axis smoothing, rows 1 .. H-2.

// Interior: rows r0 .. r0 + 5 of one column from eight rows in registers.
__device__ __forceinline__ void column_smooth_registers(const float *xr, float *yr, int Mpitch,
                                                        int columntileh, int bdimy, int col, float coeff) {
    const int r0 = columntileh * blockIdx.y + 1 + bdimy * threadIdx.y;
    float v[8];
    CALVANECUDA_UNROLL
    for (int i = 0; i < 8; ++i) v[i] = xr[(r0 - 1 + i) * Mpitch + col];
    CALVANECUDA_UNROLL
    for (int j = 0; j < 6; ++j) yr[(r0 + j) * Mpitch + col] = smooth3(v[j], v[j + 1], v[j + 2], coeff);
}

__global__ void convolutionColumnGauss3centerGPUkernel(const float *xr, float *yr, int Mpitch,
                                                       int columntileh, int bdimy, float coeff) {
    column_smooth_registers(xr, yr, Mpitch, columntileh, bdimy, 16 * blockIdx.x + threadIdx.x, coeff);
}

__global__ void convolutionColumnGauss3centerendGPUkernel(const float *xr, float *yr, int Mpitch,
                                                          int columntileh, int bdimy, int columnStart,
                                                          float coeff) {
    column_smooth_registers(xr, yr, Mpitch, columntileh, bdimy, columnStart + threadIdx.x, coeff);
}

// Bottom: rows apronStart .. apronEnd staged (eight rows per pass), rows
// tileStart .. tileEnd written.
__device__ __forceinline__ void column_smooth_tile(const float *xr, float *yr, int Mpitch, int tileStart,
                                                   int tileEnd, int apronStart, int apronEnd, int gmemStride,
                                                   int smemStride, int col, float coeff, float *tile) {
    const int tx = threadIdx.x, ty = threadIdx.y;
    const float *p = xr + (apronStart + ty) * Mpitch + col;
    float *s = tile + ty * 16 + tx;
    for (int r = apronStart + ty; r <= apronEnd; r += blockDim.y, p += gmemStride, s += smemStride) *s = *p;
    __syncthreads();
    for (int r = tileStart + ty; r <= tileEnd; r += blockDim.y) {
        const int i = r - apronStart;
        yr[r * Mpitch + col] =
            smooth3(tile[(i - 1) * 16 + tx], tile[i * 16 + tx], tile[(i + 1) * 16 + tx], coeff);
    }
}

__global__ void convolutionColumnGauss3bottomGPUkernel(const float *xr, float *yr, int Mpitch, int tileStart,
                                                       int tileEnd, int apronStart, int apronEnd,
                                                       int gmemStride, int smemStride, float coeff) {
    __shared__ float tile[66 * 16];
    column_smooth_tile(xr, yr, Mpitch, tileStart, tileEnd, apronStart, apronEnd, gmemStride, smemStride,
                       16 * blockIdx.x + threadIdx.x, coeff, tile);
}

__global__ void convolutionColumnGauss3bottomendGPUkernel(const float *xr, float *yr, int Mpitch,
                                                          int columnStart, int tileStart, int tileEnd,
                                                          int apronStart, int apronEnd, int gmemStride,
                                                          int smemStride, float coeff) {
    __shared__ float tile[66 * 16];
    column_smooth_tile(xr, yr, Mpitch, tileStart, tileEnd, apronStart, apronEnd, gmemStride, smemStride,
                       columnStart + threadIdx.x, coeff, tile);
}

// ---------------------------------------------------------------------------
// Edge test and enhancement.

// Larger eigenvalue of the tensor (a, e; e, b) and its unit eigenvector.
__device__ __forceinline__ void eigenvaluemu1calcgpu(float a, float b, float e, float &mu1, float &w11,
                                                     float &w12) {
    const float sd = (a - b) * (a - b) + (e * e) * 4.0f;
    const float s = sd > 1e-20f ? sqrtf(sd) : 0.0f;
    mu1 = ((a + b) + s) / 2.0f;
    const float nsq = e * e + (mu1 - a) * (mu1 - a);
    const float nrm = nsq > 1e-20f ? sqrtf(nsq) : 0.0f;
    const float inv = nrm > 1e-20f ? 1.0f / nrm : 0.0f;
    w11 = e * inv;
    w12 = (mu1 - a) * inv;
}

// Neighbourhood of one position: u = previous row, m = its row, d = next
// row; l, c, r = left, centre, right.
struct Nbhd {
    float ul, uc, ur, ml, mc, mr, dl, dc, dr;
};

// The enhancement of an edge position: the interpolated pair along the edge
// minus the pair across it.
__device__ __forceinline__ float pair_difference(const Nbhd &n, float w11, float w12) {
    const float p = fabsf(w11), q = fabsf(w12);
    const float f2 = 2.0f * n.mc;
    const float Hs = n.ml + n.mr, V = n.uc + n.dc;
    const float Dg = n.ul + n.dr, Ad = n.ur + n.dl;
    const bool opposite = (w11 < 0.0f && w12 > 0.0f) || (w12 < 0.0f && w11 > 0.0f);
    if (opposite) {
        const float A1 = (f2 * (1.0f - p) + V * p) * (1.0f - q) + (Hs * (1.0f - p) + Dg * p) * q;
        const float A2 = (f2 * (1.0f - q) + V * q) * (1.0f - p) + (Hs * (1.0f - q) + Ad * q) * p;
        return A2 - A1;
    }
    const float A1 = (f2 * (1.0f - q) + V * q) * (1.0f - p) + (Hs * (1.0f - q) + Dg * q) * p;
    const float A2 = (f2 * (1.0f - p) + V * p) * (1.0f - q) + (Hs * (1.0f - p) + Ad * p) * q;
    return A1 - A2;
}

// Per-position rule of the interior kernel: tensor through the textures at
// gmemPos plus the binding offsets, gain (edge (mu1 - gradth2)) / mu1.
__device__ __forceinline__ void edgesenhanccurGPUkernel(const Nbhd &n, int gmemPos, int *noedge, float *yr,
                                                        float gradth2, float edge, int ioffset_grad_slow2,
                                                        int ioffset_grad_fast2, int ioffset_grad_slow_fast) {
    const float a = tex1Dfetch<float>(tex_grad_slow2, gmemPos + ioffset_grad_slow2);
    const float b = tex1Dfetch<float>(tex_grad_fast2, gmemPos + ioffset_grad_fast2);
    const float e = tex1Dfetch<float>(tex_grad_slow_fast, gmemPos + ioffset_grad_slow_fast);
    float mu1, w11, w12;
    eigenvaluemu1calcgpu(a, b, e, mu1, w11, w12);
    if (mu1 > gradth2) {
        const float g = (edge * (mu1 - gradth2)) / mu1;
        yr[gmemPos] = n.mc + g * pair_difference(n, w11, w12);
        noedge[gmemPos] = 0;
    } else {
        yr[gmemPos] = n.mc;
        noedge[gmemPos] = 1;
    }
}

// Per-position rule of the tiled kernels: tensor from global memory, gain
// edge (1 - gradth2 / mu1).
__device__ __forceinline__ void edge_rule_tiled(const Nbhd &n, int pos, const float *grad_slow2,
                                                const float *grad_fast2, const float *grad_slow_fast,
                                                int *noedge, float *yr, float gradth2, float edge) {
    float mu1, w11, w12;
    eigenvaluemu1calcgpu(grad_slow2[pos], grad_fast2[pos], grad_slow_fast[pos], mu1, w11, w12);
    if (mu1 > gradth2) {
        const float g = edge * (1.0f - gradth2 / mu1);
        yr[pos] = n.mc + g * pair_difference(n, w11, w12);
        noedge[pos] = 0;
    } else {
        yr[pos] = n.mc;
        noedge[pos] = 1;
    }
}

// Interior: threads 0 < tx < edgetilewp1 take one column each and twelve
// rows, sliding a 3 x 3 window fetched through the image texture.
__global__ void edgesenhanc1center2GPUkernel(const float *xr, const float *grad_slow2,
                                             const float *grad_fast2, const float *grad_slow_fast,
                                             int *noedge, float *yr, float gradth2, float edge, int M,
                                             int Mpitch, int N, int gmemStride, int edgetileh,
                                             int edgetilewp1, int bdimy, int ioffset_grad_slow2,
                                             int ioffset_grad_fast2, int ioffset_grad_slow_fast) {
    (void)xr;
    (void)grad_slow2;
    (void)grad_fast2;
    (void)grad_slow_fast;
    (void)M;
    (void)N;
    (void)gmemStride;
    const int tx = threadIdx.x;
    if (tx == 0 || tx >= edgetilewp1) return;
    const int col = 16 * blockIdx.x + tx;
    const int r0 = edgetileh * blockIdx.y + 1 + bdimy * threadIdx.y;
    int pos = r0 * Mpitch + col;
    Nbhd n;
    n.ul = tex1Dfetch<float>(tex, pos - Mpitch - 1);
    n.uc = tex1Dfetch<float>(tex, pos - Mpitch);
    n.ur = tex1Dfetch<float>(tex, pos - Mpitch + 1);
    n.ml = tex1Dfetch<float>(tex, pos - 1);
    n.mc = tex1Dfetch<float>(tex, pos);
    n.mr = tex1Dfetch<float>(tex, pos + 1);
    n.dl = tex1Dfetch<float>(tex, pos + Mpitch - 1);
    n.dc = tex1Dfetch<float>(tex, pos + Mpitch);
    n.dr = tex1Dfetch<float>(tex, pos + Mpitch + 1);
    for (int j = 0; j < 12; ++j) {
        edgesenhanccurGPUkernel(n, pos, noedge, yr, gradth2, edge, ioffset_grad_slow2, ioffset_grad_fast2,
                                ioffset_grad_slow_fast);
        if (j == 11) break;
        pos += Mpitch;
        n.ul = n.ml;
        n.uc = n.mc;
        n.ur = n.mr;
        n.ml = n.dl;
        n.mc = n.dc;
        n.mr = n.dr;
        n.dl = tex1Dfetch<float>(tex, pos + Mpitch - 1);
        n.dc = tex1Dfetch<float>(tex, pos + Mpitch);
        n.dr = tex1Dfetch<float>(tex, pos + Mpitch + 1);
    }
}

// The tiled kernels stage image columns apronStartW .. apronStartW + ncols - 1
// of rows apronStartH .. apronEndH into an 18-column tile (four rows per
// pass), then compute columns tileStartW .. tileEndW of rows tileStartH ..
// tileEndH, reading the tensor from global memory.
__device__ __forceinline__ void edge_tiled(const float *xr, const float *grad_slow2, const float *grad_fast2,
                                           const float *grad_slow_fast, int *noedge, float *yr, float gradth2,
                                           float edge, int Mpitch, int smemStride, int gmemStride,
                                           int apronStartH, int tileStartH, int apronEndH, int tileEndH,
                                           int apronStartW, int tileStartW, int tileEndW, int ncols,
                                           float *tile) {
    const int tx = threadIdx.x, ty = threadIdx.y;
    if (tx < ncols) {
        const float *p = xr + (apronStartH + ty) * Mpitch + apronStartW + tx;
        float *s = tile + ty * 18 + tx;
        for (int r = apronStartH + ty; r <= apronEndH; r += blockDim.y, p += gmemStride, s += smemStride)
            *s = *p;
    }
    __syncthreads();
    const int col = apronStartW + tx;
    if (col < tileStartW || col > tileEndW) return;
    for (int r = tileStartH + ty; r <= tileEndH; r += blockDim.y) {
        const float *t = tile + (r - apronStartH) * 18 + tx;
        Nbhd n;
        n.ul = t[-18 - 1];
        n.uc = t[-18];
        n.ur = t[-18 + 1];
        n.ml = t[-1];
        n.mc = t[0];
        n.mr = t[1];
        n.dl = t[18 - 1];
        n.dc = t[18];
        n.dr = t[18 + 1];
        edge_rule_tiled(n, r * Mpitch + col, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2,
                        edge);
    }
}

// Remainder columns of the interior tiles.
__global__ void edgesenhanc1centerendGPUkernel(const float *xr, const float *grad_slow2,
                                               const float *grad_fast2, const float *grad_slow_fast,
                                               int *noedge, float *yr, float gradth2, float edge, int M,
                                               int Mpitch, int N, int smemStride, int gmemStride,
                                               int edgetileh, int columnStart, int apronStartW,
                                               int tileStartW, int apronEndW, int tileEndW, int eddetilewp1) {
    (void)M;
    (void)N;
    (void)columnStart;
    (void)eddetilewp1;
    __shared__ float tile[50 * 18];
    const int row0 = edgetileh * blockIdx.y;
    edge_tiled(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, Mpitch, smemStride,
               gmemStride, row0, row0 + 1, row0 + edgetileh + 1, row0 + edgetileh, apronStartW, tileStartW,
               tileEndW, apronEndW - apronStartW + 1, tile);
}

// Bottom rows of the 16-column groups.
__global__ void edgesenhanc1bottomGPUkernel(const float *xr, const float *grad_slow2, const float *grad_fast2,
                                            const float *grad_slow_fast, int *noedge, float *yr,
                                            float gradth2, float edge, int M, int Mpitch, int N,
                                            int smemStride, int gmemStride, int edgetileh, int apronStartH,
                                            int tileStartH, int apronEndH, int tileEndH) {
    (void)M;
    (void)N;
    (void)edgetileh;
    __shared__ float tile[50 * 18];
    const int c0 = 16 * blockIdx.x;
    edge_tiled(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, Mpitch, smemStride,
               gmemStride, apronStartH, tileStartH, apronEndH, tileEndH, c0, c0 + 1, c0 + 16, 18, tile);
}

// Bottom rows of the remainder columns.
__global__ void edgesenhanc1bottomendGPUkernel(const float *xr, const float *grad_slow2,
                                               const float *grad_fast2, const float *grad_slow_fast,
                                               int *noedge, float *yr, float gradth2, float edge, int M,
                                               int Mpitch, int N, int smemStride, int gmemStride,
                                               int edgetileh, int columnStart, int apronStartH,
                                               int tileStartH, int apronEndH, int tileEndH, int apronStartW,
                                               int tileStartW, int apronEndW, int tileEndW) {
    (void)M;
    (void)N;
    (void)edgetileh;
    (void)columnStart;
    __shared__ float tile[50 * 18];
    edge_tiled(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, Mpitch, smemStride,
               gmemStride, apronStartH, tileStartH, apronEndH, tileEndH, apronStartW, tileStartW, tileEndW,
               apronEndW - apronStartW + 1, tile);
}

// Border positions are never edges: yr = xr, noedge = 1.
__global__ void edgesenhanc1startendGPUkernel(const float *d_Data, float *d_Result, int *d_noedge, int M,
                                              int Mpitch) {
    const int y = 256 * blockIdx.x + threadIdx.x;
    const int first = y * Mpitch, last = y * Mpitch + M - 1;
    d_Result[first] = d_Data[first];
    d_Result[last] = d_Data[last];
    d_noedge[first] = 1;
    d_noedge[last] = 1;
}

__global__ void edgesenhanc1topbottomGPUkernel(const float *d_Data, float *d_Result, int *d_noedge, int M,
                                               int Mpitch, int mn3) {
    (void)M;
    (void)Mpitch;
    const int x = 256 * blockIdx.x + threadIdx.x;
    d_Result[x] = d_Data[x];
    d_Result[mn3 + x] = d_Data[mn3 + x];
    d_noedge[x] = 1;
    d_noedge[mn3 + x] = 1;
}

__global__ void edgesenhanc1topbottomrestGPUkernel(const float *d_Data, float *d_Result, int *d_noedge, int M,
                                                   int Mpitch, int mn3, int mn1) {
    (void)M;
    (void)Mpitch;
    const int x = mn1 + threadIdx.x;
    d_Result[x] = d_Data[x];
    d_Result[mn3 + x] = d_Data[mn3 + x];
    d_noedge[x] = 1;
    d_noedge[mn3 + x] = 1;
}

// ---------------------------------------------------------------------------
// Shrinkage: soft threshold outside edges, plain gain on edges.

__global__ void detailcoeffshrink1gpukernel(float *hi_fast, float *hi_slow, float *hi_both, const int *noedge,
                                            int Mpitch, int M, float sigma, float coeff) {
    const int x = threadIdx.x;
    if (x >= M) return;
    const int i = blockIdx.y * Mpitch + x;
    const bool keep = noedge[i] == 0;
    float *bands[3] = {hi_fast, hi_slow, hi_both};
    for (int b = 0; b < 3; ++b) {
        const float u = bands[b][i];
        float r;
        if (keep)
            r = u * coeff;
        else if (u > sigma)
            r = (u - sigma) * coeff;
        else if (u < -sigma)
            r = (u + sigma) * coeff;
        else
            r = 0.0f;
        bands[b][i] = r;
    }
}

__device__ __forceinline__ void shrink_flat(float *hi_fast, float *hi_slow, float *hi_both, const int *noedge,
                                            int i, float sigma, float coeff) {
    const bool keep = noedge[i] == 0;
    float *bands[3] = {hi_fast, hi_slow, hi_both};
    for (int b = 0; b < 3; ++b) {
        const float u = bands[b][i];
        const float a = fabsf(u);
        float r;
        if (keep)
            r = u * coeff;
        else if (a > sigma)
            r = (u * (1.0f - sigma * (1.0f / a))) * coeff;
        else
            r = 0.0f;
        bands[b][i] = r;
    }
}

__global__ void detailcoeffshrinkgpukernel(float *hi_fast, float *hi_slow, float *hi_both, const int *noedge,
                                           float sigma, float coeff) {
    shrink_flat(hi_fast, hi_slow, hi_both, noedge, 256 * blockIdx.x + threadIdx.x, sigma, coeff);
}

__global__ void detailcoeffshrinkrestgpukernel(float *hi_fast, float *hi_slow, float *hi_both,
                                               const int *noedge, int mn1, float sigma, float coeff) {
    shrink_flat(hi_fast, hi_slow, hi_both, noedge, mn1 + threadIdx.x, sigma, coeff);
}

// ---------------------------------------------------------------------------
// Conversion and clamp of the working image.

__global__ void dataconvertbytetofloatGPUkernel(const uchar4 *xri, float4 *xr) {
    const int g = blockIdx.y * blockDim.x + threadIdx.x;
    const uchar4 b = xri[g];
    float4 f;
    f.x = b.x;
    f.y = b.y;
    f.z = b.z;
    f.w = b.w;
    xr[g] = f;
}

__device__ __forceinline__ void bound(float *xr, int i) {
    const float v = xr[i];
    if (v < 0.0f)
        xr[i] = 0.0f;
    else if (v > 255.0f)
        xr[i] = 255.0f;
}

__global__ void databoundGPUkernel(float *xr) { bound(xr, 256 * blockIdx.x + threadIdx.x); }

__global__ void databoundrestGPUkernel(float *xr, int mn1) { bound(xr, mn1 + threadIdx.x); }

// ---------------------------------------------------------------------------
// Host routines.

// A texture over linear memory starting at p. CUDA 8 bound textures to any
// pointer and returned the distance to the aligned address below it; the
// texture objects here are made the same way, over the aligned address, and
// return that distance in floats for the kernels to add.
static cudaTextureObject_t make_texture(const float *p, size_t floats, size_t alignment, int *offset) {
    uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    uintptr_t base = addr;
    if (offset && alignment > 0) base = addr / alignment * alignment;
    if (offset) *offset = static_cast<int>((addr - base) / sizeof(float));
    cudaResourceDesc res;
    memset(&res, 0, sizeof res);
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = reinterpret_cast<void *>(base);
    res.res.linear.desc = cudaCreateChannelDesc<float>();
    res.res.linear.sizeInBytes = floats * sizeof(float) + (addr - base);
    cudaTextureDesc desc;
    memset(&desc, 0, sizeof desc);
    // Integer fetches from linear memory: neither filtering nor addressing
    // applies; point filtering and clamping as the textures always had.
    desc.addressMode[0] = cudaAddressModeClamp;
    desc.filterMode = cudaFilterModePoint;
    desc.readMode = cudaReadModeElementType;
    desc.normalizedCoords = 0;
    cudaTextureObject_t obj = 0;
    cudaCreateTextureObject(&obj, &res, &desc, nullptr);
    return obj;
}

void edge_map(const float *xr, float *S1, float *S2, float *S3, float *S4, float *S5, int32_t *noedge, int W,
              int H, int P, float gradth, float edge, size_t tex_alignment) {
    const PlaneList planes = {xr, S1, S2, S3, S4, S5, noedge};

    // 1-6. The structure tensor: differences, smoothed products.
    enqueue(gpu::edge_tensor(gpu::Backend::Cuda, W, H, P, expf(-0.5f)), planes);

    // 7. Textures over xr, grad_slow2, grad_fast2 and grad_slow_fast.
    const size_t floats = static_cast<size_t>(P) * H;
    int offsets[3] = {0, 0, 0};  // grad_slow2, grad_fast2, grad_slow_fast
    // Each made, published to its symbol and checked in turn.
    auto bind = [&](const cudaTextureObject_t &symbol, const float *p, int *offset) {
        const cudaTextureObject_t obj = make_texture(p, floats, tex_alignment, offset);
        cudaMemcpyToSymbol(symbol, &obj, sizeof obj);
        cudaDeviceSynchronize();
        check_error();
        return obj;
    };
    const cudaTextureObject_t objs[4] = {bind(tex, xr, nullptr), bind(tex_grad_slow2, S3, &offsets[0]),
                                         bind(tex_grad_fast2, S4, &offsets[1]),
                                         bind(tex_grad_slow_fast, S5, &offsets[2])};
    cudaDeviceSynchronize();

    // 8-9. Test and enhancement of every position.
    enqueue(gpu::edge_enhance(gpu::Backend::Cuda, W, H, P, gradth * gradth, edge, offsets), planes,
            [](const gpu::Launch &l) {
                if (l.kernel != gpu::k_edgesenhanc1center2GPUkernel) return;
                // The interior launch is waited for, its error printed twice and
                // the line "After Texture" printed: output that callers' logs
                // have always had and may match on, kept as it is.
                cudaDeviceSynchronize();
                check_error(2);
                printf("After Texture \n");
            });

    // 10. Textures released.
    for (cudaTextureObject_t obj : objs) {
        cudaDestroyTextureObject(obj);
        cudaDeviceSynchronize();
        check_error();
    }
    cudaDeviceSynchronize();
}

void shrink(float *hi_fast, float *hi_slow, float *hi_both, const int32_t *noedge, int W, int H, int P,
            float sigma, float coeff) {
    enqueue(gpu::shrink(W, H, P, sigma, coeff), {hi_fast, hi_slow, hi_both, noedge});
}

void convert(const uint8_t *bytes, float *xr, int P, int H) { enqueue(gpu::convert(P, H), {bytes, xr}); }

void clamp(float *xr, int P, int H) { enqueue(gpu::clamp(P * H), {xr}); }

}  // namespace calvane::cuda
