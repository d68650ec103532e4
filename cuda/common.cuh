// Pieces shared by the kernel sources and the host routines of the CUDA
// back-end: the 16 filter taps as kernel parameters, the launch plan and the
// host routines' declarations.
#ifndef CALVANECUDA_COMMON_CUH
#define CALVANECUDA_COMMON_CUH

#include "cuda_compat.cuh"
#include "calvanecuda_internal.hpp"
#include "launch_plan.hpp"

#include <cstdio>

namespace calvane::cuda {

// Every filter-bank kernel takes the 16 taps as scalar parameters right after
// its input planes; inside, they are gathered into a small array.
#define CALVANECUDA_TAP_PARAMS                                                                              \
    float coef0, float coef1, float coef2, float coef3, float coef4, float coef5, float coef6, float coef7, \
        float coef8, float coef9, float coef10, float coef11, float coef12, float coef13, float coef14,     \
        float coef15
#define CALVANECUDA_TAP_ARRAY(c)                                                      \
    const float c[16] = {coef0, coef1, coef2,  coef3,  coef4,  coef5,  coef6,  coef7, \
                         coef8, coef9, coef10, coef11, coef12, coef13, coef14, coef15}

// Loop unrolling hint for nvcc; the host compiler unrolls on its own.
#ifdef __CUDACC__
#define CALVANECUDA_UNROLL _Pragma("unroll")
#else
#define CALVANECUDA_UNROLL
#endif

}  // namespace calvane::cuda

#endif
