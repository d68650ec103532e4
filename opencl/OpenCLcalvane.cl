/*
 * OpenCLcalvane kernel program: byte conversion, analysis and synthesis
 * filter banks (16-tap Symlet), edge map, detail shrinkage and clamp.
 *
 * The interface is a contract. The host looks every kernel up by name and
 * sets its arguments by position, from one launch plan shared with the CUDA
 * back-end (gpu/launch_plan.hpp, which also lists the kernels in slot
 * order); a program that lacks a kernel is refused when it is loaded. So a
 * kernel file must define exactly these 46 kernels with these argument
 * lists (pointers are __global planes, coef0..coef15 the 16 filter taps as
 * floats, gradth2, edge, sigma and coeff floats, the rest ints). Many
 * arguments are unused here: they are kept so that every list stays as
 * callers' kernel files and the CUDA kernels have it. In the kernel names y
 * stands for the fast axis (along a row) and x for the slow one: gradycalc*
 * take the fast-axis difference, matrixpointsub* and gradxcalc* the
 * slow-axis one.
 *
 *   dataconvertbytetofloatGPUkernel(xri, xr)
 *   conv21norm2rowcenter3gpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N2, columntileh, bdimy)
 *   conv21norm2rowcenter2endgpukernel(xr, coef0..coef15, yr1, yr2, MM, N2, columntileh, gmemStride,
 *         columnStart)
 *   conv21norm2rowtop2gpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N2, columntileh, apronEnd, gmemStride,
 *         tileEnd, apronStart)
 *   conv21norm2rowtop2endgpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N2, columntileh, apronEnd,
 *         columnStart, gmemStride, tileEnd, apronStart)
 *   conv21norm2rowbottom4gpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N, N2, columntileh, tileStart,
 *         apronStart)
 *   conv21norm2rowbottomaprongpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N, N2, columntileh, tileStart,
 *         tileEnd, apronStart, gmemStride, N4)
 *   conv21norm2rowbottom2endgpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N, N2, columntileh, columnStart,
 *         tileStart, tileEnd, apronStart, gmemStride, N4)
 *   conv21norm2column1start1gpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N, M2, M2pitch, rowtile,
 *         smemlength)
 *   conv21norm2column1center2gpukernel(xr, coef0..coef15, yr1, yr2, Mpitch, N, M2, M2pitch, rowtile,
 *         smemlength)
 *   conv21norm2column1end1gpukernel(xr, coef0..coef15, yr1, yr2, M, Mpitch, N, M2, M2pitch, rowtile,
 *         apronEnd, apronStart, tileStart, smemlength, dPos, loadPosshift)
 *   gradycalc1GPUkernel(d_Data, d_Result)
 *   gradycalc2GPUkernel(d_Data, d_Result, Mpitch, M)
 *   gradycalc1restGPUkernel(d_Data, d_Result, mn2)
 *   gradycalc1startendGPUkernel(d_Data, d_Result, M, Mpitch, offset)
 *   matrixpointsubGPUkernel(xr, yr, Mpitch)
 *   matrixpointsubrestGPUkernel(xr, yr, mn1, Mpitch)
 *   gradxcalctopbottomGPUkernel(d_Data, d_Result, M, Mpitch, mn3)
 *   gradxcalctopbottomrestGPUkernel(d_Data, d_Result, M, Mpitch, mn3, mn1)
 *   convolutionGauss3Row2gradxyGPUkernel(d_grad_slow, d_grad_fast, d_Result, coeff)
 *   convolutionGauss3Row3gradxyGPUkernel(d_grad_slow, d_grad_fast, d_Result, Mpitch, M, coeff)
 *   convolutionGauss3Row2gradxyrestGPUkernel(d_grad_slow, d_grad_fast, d_Result, coeff, mn2)
 *   convolutionGauss3Row2grad2GPUkernel(d_grad, d_Result, coeff)
 *   convolutionGauss3Row3grad2GPUkernel(d_grad, d_Result, Mpitch, M, coeff)
 *   convolutionGauss3Row2grad2restGPUkernel(d_grad, d_Result, coeff, mn2)
 *   convolutionColumnGauss3centerGPUkernel(xr, yr, Mpitch, columntileh, bdimy, coeff)
 *   convolutionColumnGauss3centerendGPUkernel(xr, yr, Mpitch, columntileh, bdimy, columnStart, coeff)
 *   convolutionColumnGauss3bottomGPUkernel(xr, yr, Mpitch, tileStart, tileEnd, apronStart, apronEnd,
 *         gmemStride, smemStride, coeff)
 *   convolutionColumnGauss3bottomendGPUkernel(xr, yr, Mpitch, columnStart, tileStart, tileEnd, apronStart,
 *         apronEnd, gmemStride, smemStride, coeff)
 *   edgesenhanc1center2GPUkernel(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, M,
 *         Mpitch, N, gmemStride, edgetileh, edgetilewp1, bdimy)
 *   edgesenhanc1centerendGPUkernel(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, M,
 *         Mpitch, N, smemStride, gmemStride, edgetileh, columnStart, apronStartW, tileStartW, apronEndW,
 *         tileEndW, eddetilewp1)
 *   edgesenhanc1bottomGPUkernel(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, M,
 *         Mpitch, N, smemStride, gmemStride, edgetileh, apronStartH, tileStartH, apronEndH, tileEndH)
 *   edgesenhanc1bottomendGPUkernel(xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge, M,
 *         Mpitch, N, smemStride, gmemStride, edgetileh, columnStart, apronStartH, tileStartH, apronEndH,
 *         tileEndH, apronStartW, tileStartW, apronEndW, tileEndW)
 *   edgesenhanc1startendGPUkernel(d_Data, d_Result, d_noedge, M, Mpitch)
 *   edgesenhanc1startendrestGPUkernel(d_Data, d_Result, d_noedge, M, Mpitch, offset)
 *   edgesenhanc1topbottomGPUkernel(d_Data, d_Result, d_noedge, M, Mpitch, mn3)
 *   edgesenhanc1topbottomrestGPUkernel(d_Data, d_Result, d_noedge, M, Mpitch, mn3, mn1)
 *   detailcoeffshrinkgpukernel(hi_fast, hi_slow, hi_both, noedge, sigma, coeff)
 *   detailcoeffshrinkrestgpukernel(hi_fast, hi_slow, hi_both, noedge, mn1, sigma, coeff)
 *   detailcoeffshrink1gpukernel(hi_fast, hi_slow, hi_both, noedge, Mpitch, M, sigma, coeff)
 *   conv21fullcolumn1center1gpukernel(xr, xr1, coef0..coef15, yr, M, Mpitch, N, L, rowtile, smemlength, M1,
 *         M1pitch, L1)
 *   conv21fullcolumn1end1gpukernel(xr, xr1, coef0..coef15, yr, M, Mpitch, N, L, rowtile, smemlength, M1,
 *         M1pitch, L1, apronStart, tileStart)
 *   conv21fullrowcentergpukernel(xr, xr1, coef0..coef15, yr, Mpitch, MM1pitch, columntileh, bdimy, L2, Mmax,
 *         MM2, NN1)
 *   conv21fullrowbottomgpukernel(xr, xr1, coef0..coef15, yr, M, Mpitch, N, MM1, MM1pitch, NN1, L,
 *         columntileh, tileStart, tileEnd, apronEnd, gmemStride, gmemStride1, L2, L1, Mmax, MM2)
 *   databoundGPUkernel(xr)
 *   databoundrestGPUkernel(xr, mn1)
 *
 * Each kernel below maps its work-items onto the outputs of its part of a
 * pass. Work-items read their inputs straight from global memory (no local
 * tiles, no barriers), so a work-item with nothing to do simply returns.
 * Bands are named by the axis that got the high-pass: hi_fast (high along
 * the fast axis, low along the slow), hi_slow, hi_both.
 *
 * Float operations follow the order of the CPU library; the compiler must not
 * fuse a*b+c on its own.
 */
#pragma OPENCL FP_CONTRACT OFF

/* Helpers are always inlined: a call left in a kernel body keeps the
 * runtime's compiler from running the work-items of a group side by side in
 * vector lanes. */
#define INLINE __attribute__((always_inline)) inline

/* Likewise a loop inside a kernel body keeps the work-items of a group out of
 * vector lanes: where work-items of the 16-column strips take several rows
 * or outputs, the kernel runs a fixed count of guarded steps, fully
 * unrolled, instead (the count covers the most the launch sizes can give one
 * work-item). The short tiles of the slow-axis synthesis keep their loop (an
 * unrolled one slowed the kernel's main path), and so do the remainder-column
 * kernels: each remainder width is compiled on its own, unrolled they
 * compiled several times slower, and they hold few outputs. */

/* Writes of every output plane go through these macros. A build with
 * CALVANE_COUNT_WRITES counts the writes per element instead (the planes are
 * then int counters), which lets the tests check that every output position
 * is written exactly once. */
#ifdef CALVANE_COUNT_WRITES
#define STORE(p, i, v) atomic_inc((volatile __global int *)(p) + (i))
#define STOREI(p, i, v) atomic_inc((volatile __global int *)(p) + (i))
#define STORE4(p, i, v) \
    for (int q_ = 0; q_ < 4; ++q_) atomic_inc((volatile __global int *)(p) + 4 * (i) + q_)
#else
#define STORE(p, i, v) ((p)[i] = (v))
#define STOREI(p, i, v) ((p)[i] = (v))
#define STORE4(p, i, v) ((p)[i] = (v))
#endif

#define COEFS                                                                                               \
    float coef0, float coef1, float coef2, float coef3, float coef4, float coef5, float coef6, float coef7, \
        float coef8, float coef9, float coef10, float coef11, float coef12, float coef13, float coef14,     \
        float coef15

/* The taps are kept as the 16 scalar arguments (no per-work-item arrays):
 * LOk is the reconstruction low-pass tap k, which the analysis low-pass uses
 * in ascending input position; HDk the analysis high-pass in the same
 * orientation, (-1)^k coef(15 - k), the sign carried by the tap. CO passes the
 * taps on to a helper declared with COEFS. */
#define CO                                                                                                \
    coef0, coef1, coef2, coef3, coef4, coef5, coef6, coef7, coef8, coef9, coef10, coef11, coef12, coef13, \
        coef14, coef15
#define LO0 coef0
#define LO1 coef1
#define LO2 coef2
#define LO3 coef3
#define LO4 coef4
#define LO5 coef5
#define LO6 coef6
#define LO7 coef7
#define LO8 coef8
#define LO9 coef9
#define LO10 coef10
#define LO11 coef11
#define LO12 coef12
#define LO13 coef13
#define LO14 coef14
#define LO15 coef15
#define HD0 coef15
#define HD1 (-coef14)
#define HD2 coef13
#define HD3 (-coef12)
#define HD4 coef11
#define HD5 (-coef10)
#define HD6 coef9
#define HD7 (-coef8)
#define HD8 coef7
#define HD9 (-coef6)
#define HD10 coef5
#define HD11 (-coef4)
#define HD12 coef3
#define HD13 (-coef2)
#define HD14 coef1
#define HD15 (-coef0)

/* One analysis tap k on sample v into the low (sa) and high (sb) sums; all 16
 * in ascending input position, sample k given by S(k). */
#define ANA1(k, v)        \
    {                     \
        float v_ = (v);   \
        sa += LO##k * v_; \
        sb += HD##k * v_; \
    }
// clang-format off
#define ANA16(S)                                                                                     \
    ANA1(0, S(0)) ANA1(1, S(1)) ANA1(2, S(2)) ANA1(3, S(3)) ANA1(4, S(4)) ANA1(5, S(5)) ANA1(6, S(6)) \
    ANA1(7, S(7)) ANA1(8, S(8)) ANA1(9, S(9)) ANA1(10, S(10)) ANA1(11, S(11)) ANA1(12, S(12))        \
    ANA1(13, S(13)) ANA1(14, S(14)) ANA1(15, S(15))

// clang-format on
/* Half-sample symmetric extension of an index of a line of n samples; the
 * callers never reach deeper than n samples beyond either end. */
INLINE int mirror(int i, int n) {
    if (i < 0) return -i - 1;
    if (i >= n) return 2 * n - 1 - i;
    return i;
}

/* ------------------------------------------------------------------------
 * Byte conversion and clamp
 * ---------------------------------------------------------------------- */

__kernel void dataconvertbytetofloatGPUkernel(__global const uchar4 *xri, __global float4 *xr) {
    int g = get_global_id(1) * get_global_size(0) + get_global_id(0);
    STORE4(xr, g, convert_float4(xri[g]));
}

INLINE float bound255(float v) {
    /* a value that is not a number stays; the host turns it into 0 */
    if (v < 0.0f) return 0.0f;
    if (v > 255.0f) return 255.0f;
    return v;
}

__kernel void databoundGPUkernel(__global float *xr) {
    int i = get_global_id(0);
    STORE(xr, i, bound255(xr[i]));
}

__kernel void databoundrestGPUkernel(__global float *xr, int mn1) {
    int i = mn1 + get_global_id(0);
    STORE(xr, i, bound255(xr[i]));
}

/* ------------------------------------------------------------------------
 * Analysis along the slow axis: plane X (columns of Y samples, pitch Mpitch)
 * -> low yr1 and high yr2, output row r from input rows 2r-14 .. 2r+1.
 * ---------------------------------------------------------------------- */

/* The column pointers are formed first and the row offsets added to them, so
 * that consecutive work-items read and write consecutive addresses (an index
 * summed in int would reach the compiler as gathers and scatters). */
INLINE void anacol(__global const float *x, int col, int pitch, int Y, int r, __global float *yr1,
                   __global float *yr2, COEFS) {
    float sa = 0.0f, sb = 0.0f;
    int base = 2 * r - 14;
    __global const float *xc = x + col;
#define S(k) xc[mirror(base + k, Y) * pitch]
    ANA16(S)
#undef S
    STORE(yr1 + col, r * pitch, sa);
    STORE(yr2 + col, r * pitch, sb);
}

/* interior rows: no extension needed */
INLINE void anacolin(__global const float *x, int col, int pitch, int r, __global float *yr1,
                     __global float *yr2, COEFS) {
    float sa = 0.0f, sb = 0.0f;
    __global const float *p = x + col + (2 * r - 14) * pitch;
#define S(k) p[(k)*pitch]
    ANA16(S)
#undef S
    STORE(yr1 + col, r * pitch, sa);
    STORE(yr2 + col, r * pitch, sb);
}

/* Analysis of 16 samples given in ascending position: (low, high). */
INLINE float2 ana16v(float v0, float v1, float v2, float v3, float v4, float v5, float v6, float v7, float v8,
                     float v9, float v10, float v11, float v12, float v13, float v14, float v15, COEFS) {
    float sa = 0.0f, sb = 0.0f;
#define S(k) v##k
    ANA16(S)
#undef S
    return (float2)(sa, sb);
}

/* Interior tiles, 16-column groups: work-item (tx, ty) of tile `by` covers six
 * outputs starting at (r0 + 15) / 2, r0 = columntileh*by + bdimy*ty, from the
 * 26 rows r0 .. r0 + 25 of its column, each read once. */
__kernel void conv21norm2rowcenter3gpukernel(__global const float *xr, COEFS, __global float *yr1,
                                             __global float *yr2, int Mpitch, int N2, int columntileh,
                                             int bdimy) {
    (void)N2;
    int col = get_global_id(0);
    int r0 = columntileh * get_group_id(1) + bdimy * get_local_id(1);
    int first = (r0 + 15) / 2;
    __global const float *p = xr + r0 * Mpitch + col;
    float x0 = p[0 * Mpitch];
    float x1 = p[1 * Mpitch];
    float x2 = p[2 * Mpitch];
    float x3 = p[3 * Mpitch];
    float x4 = p[4 * Mpitch];
    float x5 = p[5 * Mpitch];
    float x6 = p[6 * Mpitch];
    float x7 = p[7 * Mpitch];
    float x8 = p[8 * Mpitch];
    float x9 = p[9 * Mpitch];
    float x10 = p[10 * Mpitch];
    float x11 = p[11 * Mpitch];
    float x12 = p[12 * Mpitch];
    float x13 = p[13 * Mpitch];
    float x14 = p[14 * Mpitch];
    float x15 = p[15 * Mpitch];
    float x16 = p[16 * Mpitch];
    float x17 = p[17 * Mpitch];
    float x18 = p[18 * Mpitch];
    float x19 = p[19 * Mpitch];
    float x20 = p[20 * Mpitch];
    float x21 = p[21 * Mpitch];
    float x22 = p[22 * Mpitch];
    float x23 = p[23 * Mpitch];
    float x24 = p[24 * Mpitch];
    float x25 = p[25 * Mpitch];
    float2 ab;
    ab = ana16v(x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, CO);
    STORE(yr1, (first + 0) * Mpitch + col, ab.x);
    STORE(yr2, (first + 0) * Mpitch + col, ab.y);
    ab = ana16v(x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, CO);
    STORE(yr1, (first + 1) * Mpitch + col, ab.x);
    STORE(yr2, (first + 1) * Mpitch + col, ab.y);
    ab = ana16v(x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, x18, x19, CO);
    STORE(yr1, (first + 2) * Mpitch + col, ab.x);
    STORE(yr2, (first + 2) * Mpitch + col, ab.y);
    ab = ana16v(x6, x7, x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, x18, x19, x20, x21, CO);
    STORE(yr1, (first + 3) * Mpitch + col, ab.x);
    STORE(yr2, (first + 3) * Mpitch + col, ab.y);
    ab = ana16v(x8, x9, x10, x11, x12, x13, x14, x15, x16, x17, x18, x19, x20, x21, x22, x23, CO);
    STORE(yr1, (first + 4) * Mpitch + col, ab.x);
    STORE(yr2, (first + 4) * Mpitch + col, ab.y);
    ab = ana16v(x10, x11, x12, x13, x14, x15, x16, x17, x18, x19, x20, x21, x22, x23, x24, x25, CO);
    STORE(yr1, (first + 5) * Mpitch + col, ab.x);
    STORE(yr2, (first + 5) * Mpitch + col, ab.y);
}

/* Interior tiles, remainder columns: the four work-item rows share the
 * columntileh/2 outputs of the tile. */
__kernel void conv21norm2rowcenter2endgpukernel(__global const float *xr, COEFS, __global float *yr1,
                                                __global float *yr2, int MM, int N2, int columntileh,
                                                int gmemStride, int columnStart) {
    (void)N2;
    (void)gmemStride;
    int col = columnStart + get_local_id(0);
    int first = (columntileh * get_group_id(1) + 15) / 2;
    for (int j = get_local_id(1); j < columntileh / 2; j += get_local_size(1))
        anacolin(xr, col, MM, first + j, yr1, yr2, CO);
}

/* Outputs 0 .. 6, whose support reaches before row 0. */
__kernel void conv21norm2rowtop2gpukernel(__global const float *xr, COEFS, __global float *yr1,
                                          __global float *yr2, int Mpitch, int N2, int columntileh,
                                          int apronEnd, int gmemStride, int tileEnd, int apronStart) {
    (void)N2;
    (void)columntileh;
    (void)gmemStride;
    (void)tileEnd;
    (void)apronStart;
    int col = get_global_id(0);
    int Y = apronEnd - 15;
    /* four work-item rows: each takes at most two of the seven outputs */
    int r0 = get_local_id(1), rs = get_local_size(1);
#pragma unroll
    for (int s = 0; s < 2; ++s)
        if (r0 + s * rs < 7) anacol(xr, col, Mpitch, Y, r0 + s * rs, yr1, yr2, CO);
}

__kernel void conv21norm2rowtop2endgpukernel(__global const float *xr, COEFS, __global float *yr1,
                                             __global float *yr2, int Mpitch, int N2, int columntileh,
                                             int apronEnd, int columnStart, int gmemStride, int tileEnd,
                                             int apronStart) {
    (void)N2;
    (void)columntileh;
    (void)gmemStride;
    (void)tileEnd;
    (void)apronStart;
    int col = columnStart + get_local_id(0);
    int Y = apronEnd - 15;
    /* eight work-item rows for the seven outputs */
    int r = get_local_id(1);
    if (r < 7) anacol(xr, col, Mpitch, Y, r, yr1, yr2, CO);
}

/* The rows after the interior tiles whose support still ends inside the
 * column: outputs (tileStart)/2 + s/2 for even s < columntileh. */
__kernel void conv21norm2rowbottom4gpukernel(__global const float *xr, COEFS, __global float *yr1,
                                             __global float *yr2, int Mpitch, int N, int N2, int columntileh,
                                             int tileStart, int apronStart) {
    (void)N;
    (void)N2;
    int col = get_global_id(0);
    int first = (apronStart + 15) / 2;
    (void)tileStart;
    /* columntileh, the rows left below the tiles, is below the tile height
     * (at most 48) */
#pragma unroll
    for (int s = 0; s < 48; s += 2)
        if (s < columntileh) anacolin(xr, col, Mpitch, first + s / 2, yr1, yr2, CO);
}

/* The last outputs, whose support reaches past row N - 1: from
 * (tileStart - 1) / 2 (tileStart = N with its lowest bit set) to N2 - 1. */
__kernel void conv21norm2rowbottomaprongpukernel(__global const float *xr, COEFS, __global float *yr1,
                                                 __global float *yr2, int Mpitch, int N, int N2,
                                                 int columntileh, int tileStart, int tileEnd, int apronStart,
                                                 int gmemStride, int N4) {
    (void)columntileh;
    (void)tileEnd;
    (void)apronStart;
    (void)gmemStride;
    (void)N4;
    int col = get_global_id(0);
    /* seven or eight outputs for the eight work-item rows */
    int r = (tileStart - 1) / 2 + get_local_id(1);
    if (r < N2) anacol(xr, col, Mpitch, N, r, yr1, yr2, CO);
}

/* Remainder columns below the interior tiles: outputs (tileStart)/2 .. N2-1. */
__kernel void conv21norm2rowbottom2endgpukernel(__global const float *xr, COEFS, __global float *yr1,
                                                __global float *yr2, int Mpitch, int N, int N2,
                                                int columntileh, int columnStart, int tileStart, int tileEnd,
                                                int apronStart, int gmemStride, int N4) {
    (void)columntileh;
    (void)tileStart;
    (void)tileEnd;
    (void)gmemStride;
    (void)N4;
    int col = columnStart + get_local_id(0);
    for (int r = (apronStart + 15) / 2 + get_local_id(1); r < N2; r += get_local_size(1))
        anacol(xr, col, Mpitch, N, r, yr1, yr2, CO);
}

/* ------------------------------------------------------------------------
 * Analysis along the fast axis: one work-group per row; output column r from
 * input columns 2r-14 .. 2r+1.
 * ---------------------------------------------------------------------- */

INLINE float2 anarow(__global const float *x, int M, int r, COEFS) {
    float sa = 0.0f, sb = 0.0f;
    int base = 2 * r - 14;
#define S(k) x[mirror(base + k, M)]
    ANA16(S)
#undef S
    return (float2)(sa, sb);
}

/* Outputs 0 .. 6 of each row. */
__kernel void conv21norm2column1start1gpukernel(__global const float *xr, COEFS, __global float *yr1,
                                                __global float *yr2, int Mpitch, int N, int M2, int M2pitch,
                                                int rowtile, int smemlength) {
    (void)N;
    (void)M2;
    (void)rowtile;
    (void)smemlength;
    int t = get_local_id(0);
    int y = get_group_id(1);
    /* the row is at least 15 wide, so only the left end is mirrored here */
    float2 ab = anarow(xr + y * Mpitch, 1 << 30, min(t, 6), CO);
    if (t < 7) {
        STORE(yr1, y * M2pitch + t, ab.x);
        STORE(yr2, y * M2pitch + t, ab.y);
    }
}

/* Centre tiles: the row is read as float pairs (Mpitch counted in pairs);
 * work-item t < rowtile of tile bx produces output 7 + bx*rowtile + t from
 * pairs bx*rowtile + t .. + 7; the 16 work-items beyond rowtile have nothing
 * to do. Addresses are formed in size_t from the local id so that the
 * compiler sees consecutive work-items read consecutive pairs. */
__kernel void conv21norm2column1center2gpukernel(__global const float2 *xr, COEFS, __global float *yr1,
                                                 __global float *yr2, int Mpitch, int N, int M2, int M2pitch,
                                                 int rowtile, int smemlength) {
    (void)N;
    (void)M2;
    (void)smemlength;
    int y = get_group_id(1);
    int j0 = get_group_id(0) * rowtile;
    if ((int)get_local_id(0) >= rowtile) return;
    float sa = 0.0f, sb = 0.0f;
#ifdef __ENDIAN_LITTLE__
    /* Each pair is loaded as one 64-bit word (x in the low half): consecutive
     * work-items then load consecutive words, where float loads would step
     * by two and become gathers. */
    __global const ulong *q = (__global const ulong *)(xr + (size_t)(y * Mpitch + j0) + get_local_id(0));
#define S(k) ((k)&1 ? as_float((uint)(q[(k) >> 1] >> 32)) : as_float((uint)q[(k) >> 1]))
#else
    __global const float *p = (__global const float *)(xr + (size_t)(y * Mpitch + j0) + get_local_id(0));
#define S(k) p[k]
#endif
    ANA16(S)
#undef S
    size_t o = (size_t)(y * M2pitch + 7 + j0) + get_local_id(0);
    STORE(yr1, o, sa);
    STORE(yr2, o, sb);
}

/* The rest of the row from output apronStart/2 + 7 up to M2 - 1, mirrored past
 * column M - 1. */
__kernel void conv21norm2column1end1gpukernel(__global const float *xr, COEFS, __global float *yr1,
                                              __global float *yr2, int M, int Mpitch, int N, int M2,
                                              int M2pitch, int rowtile, int apronEnd, int apronStart,
                                              int tileStart, int smemlength, int dPos, int loadPosshift) {
    (void)N;
    (void)rowtile;
    (void)apronEnd;
    (void)tileStart;
    (void)smemlength;
    (void)dPos;
    (void)loadPosshift;
    int y = get_group_id(1);
    int r = apronStart / 2 + 7 + get_local_id(0);
    float2 ab = anarow(xr + y * Mpitch, M, min(r, M2 - 1), CO);
    if (r < M2) {
        STORE(yr1, y * M2pitch + r, ab.x);
        STORE(yr2, y * M2pitch + r, ab.y);
    }
}

/* ------------------------------------------------------------------------
 * Synthesis along the fast axis: low line a (xr) and high line b (xr1) of M
 * samples -> output pairs j = 0 .. M - 8, pair j = (o[2j], o[2j+1]) written
 * as one float2 at pair index j of the row (M1pitch counted in pairs).
 * ---------------------------------------------------------------------- */

/* Low terms in ascending input position, then the high terms. */
INLINE float2 synpair(__global const float *a, __global const float *b, COEFS) {
    float e = 0.0f, o = 0.0f;
#define SA(m, ce, co)    \
    {                    \
        float v_ = a[m]; \
        e += ce * v_;    \
        o += co * v_;    \
    }
#define SB(m, ce, co)    \
    {                    \
        float v_ = b[m]; \
        e += ce * v_;    \
        o += (-co) * v_; \
    }
    // clang-format off
    SA(0, coef14, coef15) SA(1, coef12, coef13) SA(2, coef10, coef11) SA(3, coef8, coef9)
    SA(4, coef6, coef7) SA(5, coef4, coef5) SA(6, coef2, coef3) SA(7, coef0, coef1)
    SB(0, coef1, coef0) SB(1, coef3, coef2) SB(2, coef5, coef4) SB(3, coef7, coef6)
    SB(4, coef9, coef8) SB(5, coef11, coef10) SB(6, coef13, coef12) SB(7, coef15, coef14)
#undef SA
#undef SB
        // clang-format on
        return (float2)(e, o);
}

/* Output pair j from the windows a and b, stored as two floats (a float2
 * store would keep the work-item loop from being vectorised). */
INLINE void synstore(__global const float *a, __global const float *b, __global float2 *yr, size_t j, COEFS) {
    float2 eo = synpair(a, b, CO);
    __global float *y = (__global float *)yr;
    STORE(y, 2 * j, eo.x);
    STORE(y, 2 * j + 1, eo.y);
}

__kernel void conv21fullcolumn1center1gpukernel(__global const float *xr, __global const float *xr1, COEFS,
                                                __global float2 *yr, int M, int Mpitch, int N, int L,
                                                int rowtile, int smemlength, int M1, int M1pitch, int L1) {
    (void)M;
    (void)N;
    (void)L;
    (void)smemlength;
    (void)M1;
    (void)L1;
    if ((int)get_local_id(0) >= rowtile) return;
    int y = get_group_id(1);
    int j0 = get_group_id(0) * rowtile;
    size_t i = (size_t)(y * Mpitch + j0) + get_local_id(0);
    synstore(xr + i, xr1 + i, yr, (size_t)(y * M1pitch + j0) + get_local_id(0), CO);
}

__kernel void conv21fullcolumn1end1gpukernel(__global const float *xr, __global const float *xr1, COEFS,
                                             __global float2 *yr, int M, int Mpitch, int N, int L,
                                             int rowtile, int smemlength, int M1, int M1pitch, int L1,
                                             int apronStart, int tileStart) {
    (void)M;
    (void)N;
    (void)L;
    (void)smemlength;
    (void)M1;
    (void)L1;
    (void)tileStart;
    if ((int)get_local_id(0) >= rowtile) return;
    int y = get_group_id(1);
    size_t i = (size_t)(y * Mpitch + apronStart) + get_local_id(0);
    synstore(xr + i, xr1 + i, yr, (size_t)(y * M1pitch + apronStart) + get_local_id(0), CO);
}

/* ------------------------------------------------------------------------
 * Synthesis along the slow axis: columns of T1 (xr, low) and T2 (xr1, high),
 * pitch Mpitch -> output rows 2j and 2j+1 of column q from rows j .. j+7.
 * Only columns q < Mmax - L2 + 1 (the output width) and rows below the output
 * height are written.
 * ---------------------------------------------------------------------- */

/* Rows 2j and 2j + 1 of output column q, inside the W x H output only. */
INLINE void storepair(__global float *yr, int j, int q, int W, int opitch, int H, float2 eo) {
    if (q < W) {
        STORE(yr, (2 * j) * opitch + q, eo.x);
        if (2 * j + 1 < H) STORE(yr, (2 * j + 1) * opitch + q, eo.y);
    }
}

/* Columns q >= W (up to the next multiple of 16, still inside the planes'
 * pitch) compute from whatever their column holds and store nothing: every
 * work-item runs the same instructions, and consecutive work-items read
 * consecutive columns, which a clamped column would turn into gathers. */
INLINE void synrows(__global const float *t1, __global const float *t2, int pitch, int q, int W, int j,
                    __global float *yr, int opitch, int H, COEFS) {
    __global const float *a = t1 + j * pitch + q;
    __global const float *b = t2 + j * pitch + q;
    float e = 0.0f, o = 0.0f;
    /* low and high terms interleaved, ascending input row */
#define SS(m, ae, ao, be, bo)                       \
    {                                               \
        float va = a[(m)*pitch], vb = b[(m)*pitch]; \
        e += ae * va;                               \
        e += be * vb;                               \
        o += ao * va;                               \
        o += (-bo) * vb;                            \
    }
    // clang-format off
    SS(0, coef14, coef15, coef1, coef0) SS(1, coef12, coef13, coef3, coef2)
    SS(2, coef10, coef11, coef5, coef4) SS(3, coef8, coef9, coef7, coef6)
    SS(4, coef6, coef7, coef9, coef8) SS(5, coef4, coef5, coef11, coef10)
    SS(6, coef2, coef3, coef13, coef12) SS(7, coef0, coef1, coef15, coef14)
#undef SS
        // clang-format on
        storepair(yr, j, q, W, opitch, H, (float2)(e, o));
}

/* One output pair from rows m = 0 .. 7 of the low (a) and high (b) column,
 * in the order of synrows. */
INLINE float2 syn8v(float a0, float a1, float a2, float a3, float a4, float a5, float a6, float a7, float b0,
                    float b1, float b2, float b3, float b4, float b5, float b6, float b7, COEFS) {
    float e = 0.0f, o = 0.0f;
#define SV(m, ae, ao, be, bo) \
    e += ae * a##m;           \
    e += be * b##m;           \
    o += ao * a##m;           \
    o += (-bo) * b##m;
    // clang-format off
    SV(0, coef14, coef15, coef1, coef0) SV(1, coef12, coef13, coef3, coef2)
    SV(2, coef10, coef11, coef5, coef4) SV(3, coef8, coef9, coef7, coef6)
    SV(4, coef6, coef7, coef9, coef8) SV(5, coef4, coef5, coef11, coef10)
    SV(6, coef2, coef3, coef13, coef12) SV(7, coef0, coef1, coef15, coef14)
#undef SV
        // clang-format on
        return (float2)(e, o);
}

/* NN1, the output height, comes last: an odd height leaves the last pair
 * with a second row that lies outside the output. */
__kernel void conv21fullrowcentergpukernel(__global const float *xr, __global const float *xr1, COEFS,
                                           __global float *yr, int Mpitch, int MM1pitch, int columntileh,
                                           int bdimy, int L2, int Mmax, int MM2, int NN1) {
    (void)MM2;
    int q = get_global_id(0);
    int j0 = columntileh * get_group_id(1) + bdimy * get_local_id(1);
    const int W = Mmax - L2 + 1;
    if (bdimy != 6) {
        for (int j = j0; j < j0 + bdimy; ++j) synrows(xr, xr1, Mpitch, q, W, j, yr, MM1pitch, NN1, CO);
        return;
    }
    {
        /* six pairs from the 13 rows j0 .. j0 + 12 of both columns, each read
         * once; columns past W as in synrows */
        __global const float *pa = xr + j0 * Mpitch + q;
        __global const float *pb = xr1 + j0 * Mpitch + q;
        float a0 = pa[0 * Mpitch], b0 = pb[0 * Mpitch];
        float a1 = pa[1 * Mpitch], b1 = pb[1 * Mpitch];
        float a2 = pa[2 * Mpitch], b2 = pb[2 * Mpitch];
        float a3 = pa[3 * Mpitch], b3 = pb[3 * Mpitch];
        float a4 = pa[4 * Mpitch], b4 = pb[4 * Mpitch];
        float a5 = pa[5 * Mpitch], b5 = pb[5 * Mpitch];
        float a6 = pa[6 * Mpitch], b6 = pb[6 * Mpitch];
        float a7 = pa[7 * Mpitch], b7 = pb[7 * Mpitch];
        float a8 = pa[8 * Mpitch], b8 = pb[8 * Mpitch];
        float a9 = pa[9 * Mpitch], b9 = pb[9 * Mpitch];
        float a10 = pa[10 * Mpitch], b10 = pb[10 * Mpitch];
        float a11 = pa[11 * Mpitch], b11 = pb[11 * Mpitch];
        float a12 = pa[12 * Mpitch], b12 = pb[12 * Mpitch];
        storepair(yr, j0 + 0, q, W, MM1pitch, NN1,
                  syn8v(a0, a1, a2, a3, a4, a5, a6, a7, b0, b1, b2, b3, b4, b5, b6, b7, CO));
        storepair(yr, j0 + 1, q, W, MM1pitch, NN1,
                  syn8v(a1, a2, a3, a4, a5, a6, a7, a8, b1, b2, b3, b4, b5, b6, b7, b8, CO));
        storepair(yr, j0 + 2, q, W, MM1pitch, NN1,
                  syn8v(a2, a3, a4, a5, a6, a7, a8, a9, b2, b3, b4, b5, b6, b7, b8, b9, CO));
        storepair(yr, j0 + 3, q, W, MM1pitch, NN1,
                  syn8v(a3, a4, a5, a6, a7, a8, a9, a10, b3, b4, b5, b6, b7, b8, b9, b10, CO));
        storepair(yr, j0 + 4, q, W, MM1pitch, NN1,
                  syn8v(a4, a5, a6, a7, a8, a9, a10, a11, b4, b5, b6, b7, b8, b9, b10, b11, CO));
        storepair(yr, j0 + 5, q, W, MM1pitch, NN1,
                  syn8v(a5, a6, a7, a8, a9, a10, a11, a12, b5, b6, b7, b8, b9, b10, b11, b12, CO));
    }
}

__kernel void conv21fullrowbottomgpukernel(__global const float *xr, __global const float *xr1, COEFS,
                                           __global float *yr, int M, int Mpitch, int N, int MM1,
                                           int MM1pitch, int NN1, int L, int columntileh, int tileStart,
                                           int tileEnd, int apronEnd, int gmemStride, int gmemStride1, int L2,
                                           int L1, int Mmax, int MM2) {
    (void)M;
    (void)N;
    (void)MM1;
    (void)L;
    (void)columntileh;
    (void)apronEnd;
    (void)gmemStride;
    (void)gmemStride1;
    (void)L1;
    (void)MM2;
    int q = get_global_id(0);
    /* fewer than 48 pairs below the tiles, eight work-item rows */
    int j0 = tileStart + get_local_id(1), js = get_local_size(1);
#pragma unroll
    for (int s = 0; s < 6; ++s)
        if (j0 + s * js <= tileEnd)
            synrows(xr, xr1, Mpitch, q, Mmax - L2 + 1, j0 + s * js, yr, MM1pitch, NN1, CO);
}

/* ------------------------------------------------------------------------
 * Edge map: differences
 * ---------------------------------------------------------------------- */

/* fast-axis difference, left minus right; one work-group per row */
__kernel void gradycalc2GPUkernel(__global const float *d_Data, __global float *d_Result, int Mpitch, int M) {
    /* the reads sit under the test: masked, they stay contiguous loads,
     * where a clamped position would become a gather */
    int x = get_local_id(0);
    size_t i = (size_t)(get_group_id(1) * Mpitch) + get_local_id(0);
    if (x >= 1 && x < M - 1) STORE(d_Result, i, d_Data[i - 1] - d_Data[i + 1]);
}

/* flat form: work-group b covers positions 256b + 1 .. 256b + 256 */
__kernel void gradycalc1GPUkernel(__global const float *d_Data, __global float *d_Result) {
    int t = get_local_id(0);
    if (t < 1 || t > 256) return;
    int i = 256 * get_group_id(0) + t;
    STORE(d_Result, i, d_Data[i - 1] - d_Data[i + 1]);
}

__kernel void gradycalc1restGPUkernel(__global const float *d_Data, __global float *d_Result, int mn2) {
    int t = get_local_id(0);
    if (t < 1 || t >= (int)get_local_size(0) - 1) return;
    int i = mn2 + t;
    STORE(d_Result, i, d_Data[i - 1] - d_Data[i + 1]);
}

/* first and last column of every row, one-sided; rows from `offset` on */
__kernel void gradycalc1startendGPUkernel(__global const float *d_Data, __global float *d_Result, int M,
                                          int Mpitch, int offset) {
    int i = offset + get_global_id(0) * Mpitch;
    STORE(d_Result, i, d_Data[i] - d_Data[i + 1]);
    STORE(d_Result, i + M - 1, d_Data[i + M - 2] - d_Data[i + M - 1]);
}

/* slow-axis difference of rows 1 .. h-2, flat: next row minus previous row */
__kernel void matrixpointsubGPUkernel(__global const float *xr, __global float *yr, int Mpitch) {
    int i = get_global_id(0);
    STORE(yr, Mpitch + i, xr[2 * Mpitch + i] - xr[i]);
}

__kernel void matrixpointsubrestGPUkernel(__global const float *xr, __global float *yr, int mn1, int Mpitch) {
    int i = mn1 + get_global_id(0);
    STORE(yr, Mpitch + i, xr[2 * Mpitch + i] - xr[i]);
}

/* first row (one-sided down) and last row (one-sided up), one work-item per column */
INLINE void slowdiff_ends(__global const float *d, __global float *r, int x, int Mpitch, int mn3) {
    STORE(r, x, d[Mpitch + x] - d[x]);
    STORE(r, mn3 + x, d[mn3 + x] - d[mn3 - Mpitch + x]);
}

__kernel void gradxcalctopbottomGPUkernel(__global const float *d_Data, __global float *d_Result, int M,
                                          int Mpitch, int mn3) {
    (void)M;
    slowdiff_ends(d_Data, d_Result, get_global_id(0), Mpitch, mn3);
}

__kernel void gradxcalctopbottomrestGPUkernel(__global const float *d_Data, __global float *d_Result, int M,
                                              int Mpitch, int mn3, int mn1) {
    (void)M;
    slowdiff_ends(d_Data, d_Result, mn1 + get_global_id(0), Mpitch, mn3);
}

/* ------------------------------------------------------------------------
 * Edge map: Gauss3 smoothing (k, 1, k) of the tensor products; the products
 * are formed on the fly along the rows.
 * ---------------------------------------------------------------------- */

INLINE float g3cross(__global const float *gs, __global const float *gf, size_t i, float k) {
    return gs[i] * gf[i] + (gs[i - 1] * gf[i - 1] + gs[i + 1] * gf[i + 1]) * k;
}

INLINE float g3sq(__global const float *g, size_t i, float k) {
    return g[i] * g[i] + (g[i - 1] * g[i - 1] + g[i + 1] * g[i + 1]) * k;
}

__kernel void convolutionGauss3Row3gradxyGPUkernel(__global const float *d_grad_slow,
                                                   __global const float *d_grad_fast,
                                                   __global float *d_Result, int Mpitch, int M, float coeff) {
    int x = get_local_id(0);
    size_t i = (size_t)(get_group_id(1) * Mpitch) + get_local_id(0);
    if (x >= 1 && x < M - 1) STORE(d_Result, i, g3cross(d_grad_slow, d_grad_fast, i, coeff));
}

__kernel void convolutionGauss3Row2gradxyGPUkernel(__global const float *d_grad_slow,
                                                   __global const float *d_grad_fast,
                                                   __global float *d_Result, float coeff) {
    int t = get_local_id(0);
    if (t < 1 || t > 256) return;
    int i = 256 * get_group_id(0) + t;
    STORE(d_Result, i, g3cross(d_grad_slow, d_grad_fast, i, coeff));
}

__kernel void convolutionGauss3Row2gradxyrestGPUkernel(__global const float *d_grad_slow,
                                                       __global const float *d_grad_fast,
                                                       __global float *d_Result, float coeff, int mn2) {
    int t = get_local_id(0);
    if (t < 1 || t >= (int)get_local_size(0) - 1) return;
    int i = mn2 + t;
    STORE(d_Result, i, g3cross(d_grad_slow, d_grad_fast, i, coeff));
}

__kernel void convolutionGauss3Row3grad2GPUkernel(__global const float *d_grad, __global float *d_Result,
                                                  int Mpitch, int M, float coeff) {
    int x = get_local_id(0);
    size_t i = (size_t)(get_group_id(1) * Mpitch) + get_local_id(0);
    if (x >= 1 && x < M - 1) STORE(d_Result, i, g3sq(d_grad, i, coeff));
}

__kernel void convolutionGauss3Row2grad2GPUkernel(__global const float *d_grad, __global float *d_Result,
                                                  float coeff) {
    int t = get_local_id(0);
    if (t < 1 || t > 256) return;
    int i = 256 * get_group_id(0) + t;
    STORE(d_Result, i, g3sq(d_grad, i, coeff));
}

__kernel void convolutionGauss3Row2grad2restGPUkernel(__global const float *d_grad, __global float *d_Result,
                                                      float coeff, int mn2) {
    int t = get_local_id(0);
    if (t < 1 || t >= (int)get_local_size(0) - 1) return;
    int i = mn2 + t;
    STORE(d_Result, i, g3sq(d_grad, i, coeff));
}

INLINE void g3col(__global const float *xr, __global float *yr, size_t i, int pitch, float k) {
    STORE(yr, i, xr[i] + (xr[i - pitch] + xr[i + pitch]) * k);
}

/* interior tiles: rows r0 .. r0 + bdimy - 1, r0 = columntileh*by + 1 + bdimy*ty */
__kernel void convolutionColumnGauss3centerGPUkernel(__global const float *xr, __global float *yr, int Mpitch,
                                                     int columntileh, int bdimy, float coeff) {
    /* bdimy = columntileh / 8 is at most 6 */
    int r0 = columntileh * get_group_id(1) + 1 + bdimy * get_local_id(1);
    size_t i0 = (size_t)(r0 * Mpitch + 16 * (int)get_group_id(0)) + get_local_id(0);
#pragma unroll
    for (int s = 0; s < 6; ++s)
        if (s < bdimy) g3col(xr, yr, i0 + (size_t)(s * Mpitch), Mpitch, coeff);
}

__kernel void convolutionColumnGauss3centerendGPUkernel(__global const float *xr, __global float *yr,
                                                        int Mpitch, int columntileh, int bdimy,
                                                        int columnStart, float coeff) {
    int col = columnStart + get_local_id(0);
    int r0 = columntileh * get_group_id(1) + 1 + bdimy * get_local_id(1);
    for (int r = r0; r < r0 + bdimy; ++r) g3col(xr, yr, r * Mpitch + col, Mpitch, coeff);
}

/* rows tileStart .. tileEnd below the tiles */
__kernel void convolutionColumnGauss3bottomGPUkernel(__global const float *xr, __global float *yr, int Mpitch,
                                                     int tileStart, int tileEnd, int apronStart, int apronEnd,
                                                     int gmemStride, int smemStride, float coeff) {
    (void)apronStart;
    (void)apronEnd;
    (void)gmemStride;
    (void)smemStride;
    int col = get_global_id(0);
    /* fewer than 48 rows below the tiles, eight work-item rows */
    int r0 = tileStart + get_local_id(1), rs = get_local_size(1);
#pragma unroll
    for (int s = 0; s < 6; ++s)
        if (r0 + s * rs <= tileEnd) g3col(xr, yr, (r0 + s * rs) * Mpitch + col, Mpitch, coeff);
}

__kernel void convolutionColumnGauss3bottomendGPUkernel(__global const float *xr, __global float *yr,
                                                        int Mpitch, int columnStart, int tileStart,
                                                        int tileEnd, int apronStart, int apronEnd,
                                                        int gmemStride, int smemStride, float coeff) {
    (void)apronStart;
    (void)apronEnd;
    (void)gmemStride;
    (void)smemStride;
    int col = columnStart + get_local_id(0);
    for (int r = tileStart + get_local_id(1); r <= tileEnd; r += get_local_size(1))
        g3col(xr, yr, r * Mpitch + col, Mpitch, coeff);
}

/* ------------------------------------------------------------------------
 * Edge map: eigenvalue test and enhancement of one interior position.
 * ---------------------------------------------------------------------- */

INLINE void edgepos(__global const float *xr, __global const float *grad_slow2,
                    __global const float *grad_fast2, __global const float *grad_slow_fast,
                    __global int *noedge, __global float *yr, float gradth2, float edge, size_t i, int pitch,
                    bool store) {
    /* Both outcomes are computed and one is selected, so that the work-items
     * of a group run the same instructions. */
    float f = xr[i];
    float a = grad_slow2[i], b = grad_fast2[i], e = grad_slow_fast[i];
    float mu1 = (sqrt((a - b) * (a - b) + 4.0f * (e * e)) + (a + b)) * 0.5f;
    float nrm = sqrt((mu1 - a) * (mu1 - a) + e * e);
    float inv = nrm > 0.0f ? 1.0f / nrm : 0.0f;
    float w11 = e * inv;
    float w12 = (mu1 - a) * inv;
    bool isedge = mu1 > gradth2;
    bool opposite = (w11 < 0.0f && w12 > 0.0f) || (w12 < 0.0f && w11 > 0.0f);
    float t = opposite ? fabs(w12) : fabs(w11);
    float u = opposite ? fabs(w11) : fabs(w12);
    float Hs = xr[i - 1] + xr[i + 1];
    float V = xr[i - pitch] + xr[i + pitch];
    float D = xr[i + pitch + 1] + xr[i - pitch - 1];
    float AD = xr[i + pitch - 1] + xr[i - pitch + 1];
    float f2 = f + f;
    float S1 = t * ((1.0f - u) * Hs + u * D) + (1.0f - t) * ((1.0f - u) * f2 + u * V);
    float S2 = u * (t * AD + (1.0f - t) * Hs) + (1.0f - u) * (t * V + (1.0f - t) * f2);
    float xt1xt2 = opposite ? S2 : S1;
    float xn1xn2 = opposite ? S1 : S2;
    float enhanced = ((1.0f - gradth2 / mu1) * edge) * (xt1xt2 - xn1xn2) + f;
    if (store) {
        STORE(yr, i, isedge ? enhanced : f);
        STOREI(noedge, i, isedge ? 0 : 1);
    }
}

#define EDGEARGS                                                                                       \
    __global const float *xr, __global const float *grad_slow2, __global const float *grad_fast2,      \
        __global const float *grad_slow_fast, __global int *noedge, __global float *yr, float gradth2, \
        float edge, int M, int Mpitch, int N
#define EDGEPASS xr, grad_slow2, grad_fast2, grad_slow_fast, noedge, yr, gradth2, edge

/* interior tiles: work-items 1 <= tx <= 16 of a 32-wide group take column
 * 16*bx + tx and rows r0 .. r0 + bdimy - 1, r0 = edgetileh*by + 1 + bdimy*ty;
 * tiles are at most 48 rows high, so bdimy = edgetileh / 4 is at most 12 */
__kernel void edgesenhanc1center2GPUkernel(EDGEARGS, int gmemStride, int edgetileh, int edgetilewp1,
                                           int bdimy) {
    (void)M;
    (void)N;
    (void)gmemStride;
    int tx = get_local_id(0);
    int r0 = edgetileh * get_group_id(1) + 1 + bdimy * get_local_id(1);
    size_t i0 = (size_t)(r0 * Mpitch + 16 * (int)get_group_id(0)) + get_local_id(0);
    bool mine = tx >= 1 && tx < edgetilewp1;
#pragma unroll
    for (int s = 0; s < 12; ++s)
        if (mine && s < bdimy) edgepos(EDGEPASS, i0 + (size_t)(s * Mpitch), Mpitch, true);
}

/* remainder columns columnStart .. tileEndW of the interior tiles */
__kernel void edgesenhanc1centerendGPUkernel(EDGEARGS, int smemStride, int gmemStride, int edgetileh,
                                             int columnStart, int apronStartW, int tileStartW, int apronEndW,
                                             int tileEndW, int eddetilewp1) {
    (void)M;
    (void)N;
    (void)smemStride;
    (void)gmemStride;
    (void)apronStartW;
    (void)tileStartW;
    (void)apronEndW;
    (void)eddetilewp1;
    int x = columnStart + get_local_id(0);
    if (x > tileEndW) return;
    int r0 = edgetileh * get_group_id(1) + 1;
    for (int y = r0 + get_local_id(1); y <= r0 + edgetileh - 1; y += get_local_size(1))
        edgepos(EDGEPASS, (size_t)(y * Mpitch + x), Mpitch, true);
}

/* rows tileStartH .. tileEndH below the tiles, 16-column groups */
__kernel void edgesenhanc1bottomGPUkernel(EDGEARGS, int smemStride, int gmemStride, int edgetileh,
                                          int apronStartH, int tileStartH, int apronEndH, int tileEndH) {
    (void)M;
    (void)N;
    (void)smemStride;
    (void)gmemStride;
    (void)edgetileh;
    (void)apronStartH;
    (void)apronEndH;
    /* at most 47 rows below the tiles (tiles are at most 48 rows high), so
     * at most 12 per work-item row */
    int tx = get_local_id(0);
    bool mine = tx >= 1 && tx <= 16;
    int y0 = tileStartH + get_local_id(1), ys = get_local_size(1);
    size_t i0 = (size_t)(y0 * Mpitch + 16 * (int)get_group_id(0)) + get_local_id(0);
#pragma unroll
    for (int s = 0; s < 12; ++s)
        if (mine && y0 + s * ys <= tileEndH) edgepos(EDGEPASS, i0 + (size_t)(s * ys * Mpitch), Mpitch, true);
}

/* the bottom rows of the remainder columns */
__kernel void edgesenhanc1bottomendGPUkernel(EDGEARGS, int smemStride, int gmemStride, int edgetileh,
                                             int columnStart, int apronStartH, int tileStartH, int apronEndH,
                                             int tileEndH, int apronStartW, int tileStartW, int apronEndW,
                                             int tileEndW) {
    (void)M;
    (void)N;
    (void)smemStride;
    (void)gmemStride;
    (void)edgetileh;
    (void)apronStartH;
    (void)apronEndH;
    (void)apronStartW;
    (void)tileStartW;
    (void)apronEndW;
    int x = columnStart + get_local_id(0);
    if (x > tileEndW) return;
    for (int y = tileStartH + get_local_id(1); y <= tileEndH; y += get_local_size(1))
        edgepos(EDGEPASS, (size_t)(y * Mpitch + x), Mpitch, true);
}

/* borders: yr = xr and noedge = 1 on the first and last column of every row
 * and on the first and last row */
INLINE void edgeborderrow(__global const float *d, __global float *r, __global int *ne, int i, int M) {
    STORE(r, i, d[i]);
    STOREI(ne, i, 1);
    STORE(r, i + M - 1, d[i + M - 1]);
    STOREI(ne, i + M - 1, 1);
}

__kernel void edgesenhanc1startendGPUkernel(__global const float *d_Data, __global float *d_Result,
                                            __global int *d_noedge, int M, int Mpitch) {
    edgeborderrow(d_Data, d_Result, d_noedge, get_global_id(0) * Mpitch, M);
}

__kernel void edgesenhanc1startendrestGPUkernel(__global const float *d_Data, __global float *d_Result,
                                                __global int *d_noedge, int M, int Mpitch, int offset) {
    edgeborderrow(d_Data, d_Result, d_noedge, offset + get_global_id(0) * Mpitch, M);
}

INLINE void edgebordercol(__global const float *d, __global float *r, __global int *ne, int x, int mn3) {
    STORE(r, x, d[x]);
    STOREI(ne, x, 1);
    STORE(r, mn3 + x, d[mn3 + x]);
    STOREI(ne, mn3 + x, 1);
}

__kernel void edgesenhanc1topbottomGPUkernel(__global const float *d_Data, __global float *d_Result,
                                             __global int *d_noedge, int M, int Mpitch, int mn3) {
    (void)M;
    (void)Mpitch;
    edgebordercol(d_Data, d_Result, d_noedge, get_global_id(0), mn3);
}

__kernel void edgesenhanc1topbottomrestGPUkernel(__global const float *d_Data, __global float *d_Result,
                                                 __global int *d_noedge, int M, int Mpitch, int mn3,
                                                 int mn1) {
    (void)M;
    (void)Mpitch;
    edgebordercol(d_Data, d_Result, d_noedge, mn1 + get_global_id(0), mn3);
}

/* ------------------------------------------------------------------------
 * Detail shrinkage: soft threshold away from edges, plain scaling on edges.
 * ---------------------------------------------------------------------- */

INLINE float shrink1(float x, int m, float sigma, float coeff) {
    float ax = fabs(x);
    float shrunk = ax > sigma ? ((1.0f - sigma / ax) * x) * coeff : 0.0f;
    return m == 0 ? x * coeff : shrunk;
}

INLINE void shrink3(__global float *hi_fast, __global float *hi_slow, __global float *hi_both,
                    __global const int *noedge, int i, float sigma, float coeff, bool store) {
    int m = noedge[i];
    float nh = shrink1(hi_fast[i], m, sigma, coeff), nv = shrink1(hi_slow[i], m, sigma, coeff),
          nd = shrink1(hi_both[i], m, sigma, coeff);
    if (store) {
        STORE(hi_fast, i, nh);
        STORE(hi_slow, i, nv);
        STORE(hi_both, i, nd);
    }
}

__kernel void detailcoeffshrink1gpukernel(__global float *hi_fast, __global float *hi_slow,
                                          __global float *hi_both, __global const int *noedge, int Mpitch,
                                          int M, float sigma, float coeff) {
    int x = get_local_id(0);
    /* the columns past M up to the pitch are read and not written */
    shrink3(hi_fast, hi_slow, hi_both, noedge, get_group_id(1) * Mpitch + x, sigma, coeff, x < M);
}

__kernel void detailcoeffshrinkgpukernel(__global float *hi_fast, __global float *hi_slow,
                                         __global float *hi_both, __global const int *noedge, float sigma,
                                         float coeff) {
    shrink3(hi_fast, hi_slow, hi_both, noedge, get_global_id(0), sigma, coeff, true);
}

__kernel void detailcoeffshrinkrestgpukernel(__global float *hi_fast, __global float *hi_slow,
                                             __global float *hi_both, __global const int *noedge, int mn1,
                                             float sigma, float coeff) {
    shrink3(hi_fast, hi_slow, hi_both, noedge, mn1 + get_global_id(0), sigma, coeff, true);
}
