// The heavy loops of the filter, one table of entry points per code path.
// Every entry works on a range of lines so that the caller can split the
// work over threads; results never depend on the split.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpufeatures.hpp"
#include "filterbank.hpp"
#include "geometry.hpp"

namespace calvane::core {

struct KernelTable {
    // Analysis along the slow axis: output rows [r0, r1) of `lo` and `hi`
    // (w columns each, stride w) from the w x n plane `in`. Columns shorter
    // than L - 1 are extended by repeating their first/last sample.
    void (*analysis_slow)(const float *in, int w, int n, const Filters &f, float *lo, float *hi, int r0,
                          int r1);
    // Analysis along the fast axis: rows [y0, y1) of the plane `in` (w wide,
    // w >= L - 1) into `lo` and `hi` (m = (w + L - 1) / 2 wide).
    void (*analysis_fast)(const float *in, int w, const Filters &f, float *lo, float *hi, int m, int y0,
                          int y1);
    // Synthesis along the fast axis: rows [y0, y1) of the bands `a` (low) and
    // `b` (high), wb wide, into positions L-2 .. 2wb-1 of rows of `t` (stride p).
    void (*synthesis_fast)(const float *a, const float *b, int wb, const Filters &f, float *t, int p, int y0,
                           int y1);
    // Synthesis along the slow axis: output row pairs [q0, q1) (rows 2q and
    // 2q+1 < ho) of the wo x ho plane `out` from t1 (low) and t2 (high).
    void (*synthesis_slow)(const float *t1, const float *t2, int p, const Filters &f, float *out, int wo,
                           int ho, int q0, int q1);
    // Edge map, first half: rows [y0, y1) of the three structure-tensor
    // planes of the w x h approximation `xr`, smoothed along the fast axis:
    // the squares of the slow-axis (row below minus row above) and fast-axis
    // (left minus right neighbour) differences and their product.
    void (*edge_products)(const float *xr, int w, int h, float *grad_slow2, float *grad_fast2,
                          float *grad_slow_fast, int y0, int y1);
    // Edge map, second half: rows [y0, y1) of `yr` and of `noedge`, which
    // is set to 0 at edges (and left alone elsewhere); interior rows smooth
    // the tensor planes along the slow axis, then test and enhance.
    void (*edge_enhance)(const float *xr, int w, int h, const float *grad_slow2, const float *grad_fast2,
                         const float *grad_slow_fast, float gradth2, float edge, float *yr, uint8_t *noedge,
                         int y0, int y1);
    // Soft thresholding of elements [i0, i1) of the three detail bands
    // where `noedge` is nonzero; at edges the coefficients are only scaled.
    void (*shrink)(float *hi_fast, float *hi_slow, float *hi_both, const uint8_t *noedge, size_t i0,
                   size_t i1, float sigma, float coeff);
    // Elements [i0, i1) to [lo, hi]; NaN becomes lo.
    void (*clamp)(float *x, size_t i0, size_t i1, float lo, float hi);
};

const KernelTable &kernels_for(Path p);

// The per-ISA tables, defined in kernels_{sse,avx,fma,avx512}.cpp.
extern const KernelTable kKernelsSse;
extern const KernelTable kKernelsAvx;
extern const KernelTable kKernelsFma;
extern const KernelTable kKernelsAvx512;

// The slow-axis extension: index of the sample that stands at position p
// for analysis output i = 2r + 1 of a column of n samples. For n >= L - 1
// this is the symmetric (half-sample) extension; shorter columns repeat
// their end samples where the mirror would run off the column.
static inline int extension_index(int p, int i, int n, int L) {
    const int first = (L - 1 < n) ? L - 1 : n;
    if (i < first) {
        if (p >= 0) return p;
        const int q = -1 - p;
        return q < n - 1 ? q : n - 1;
    }
    if (i < n) return p;
    if (p < 0) return 0;
    if (p < n) return p;
    const int q = n - 1 - (p - n);
    return q > 0 ? q : 0;
}

// Gauss3 weight of the structure-tensor smoothing: the float nearest exp(-1/2).
constexpr float kGauss3 = 0.6065306597126334f;

}  // namespace calvane::core
