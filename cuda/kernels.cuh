// The kernel interface of the CUDA back-end: every kernel's name and
// argument list, as a contract. Callers and the launch plan
// (gpu/launch_plan.hpp) depend on them exactly as they stand; many arguments
// are unused by the kernels and kept so that every list stays as it was. The
// names and lists match the OpenCL program's (opencl/OpenCLcalvane.cl) except
// where the plan says otherwise. The definitions are in filterbank.cu and
// edgemap.cu; declaring them here lets the compiler check them against this
// list, and lets one host routine launch any of them.
//
// Every filter-bank kernel takes the 16 taps coef0 .. coef15 right after its
// input planes. Pitches are in floats.
#ifndef CALVANECUDA_KERNELS_CUH
#define CALVANECUDA_KERNELS_CUH

#include "common.cuh"

namespace calvane::cuda {

// Conversion and clamp (edgemap.cu). Flat forms: 256 threads a block, the
// rest kernels start at element mn1.
__global__ void dataconvertbytetofloatGPUkernel(const uchar4 *xri, float4 *xr);
__global__ void databoundGPUkernel(float *xr);
__global__ void databoundrestGPUkernel(float *xr, int mn1);

// Slow-axis analysis (filterbank.cu): low into yr1, high into yr2.
__global__ void conv21norm2rowcenter3gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                               float *yr2, int Mpitch, int N2, int columntileh, int bdimy);
__global__ void conv21norm2rowcenter2endgpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                  float *yr2, int MM, int N2, int columntileh, int gmemStride,
                                                  int columnStart);
__global__ void conv21norm2rowtop2gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1, float *yr2,
                                            int Mpitch, int N2, int columntileh, int apronEnd, int gmemStride,
                                            int tileEnd, int apronStart);
__global__ void conv21norm2rowtop2endgpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                               float *yr2, int Mpitch, int N2, int columntileh, int apronEnd,
                                               int columnStart, int gmemStride, int tileEnd, int apronStart);
__global__ void conv21norm2rowbottom4gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                               float *yr2, int Mpitch, int N, int N2, int columntileh,
                                               int tileStart, int apronStart);
__global__ void conv21norm2rowbottomaprongpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                   float *yr2, int Mpitch, int N, int N2, int columntileh,
                                                   int tileStart, int tileEnd, int apronStart, int gmemStride,
                                                   int N4);
__global__ void conv21norm2rowbottom2endgpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                  float *yr2, int Mpitch, int N, int N2, int columntileh,
                                                  int columnStart, int tileStart, int tileEnd, int apronStart,
                                                  int gmemStride, int N4);

// Fast-axis analysis (filterbank.cu): one block row per image row.
__global__ void conv21norm2column1start1gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                  float *yr2, int Mpitch, int N, int M2, int M2pitch,
                                                  int rowtile, int smemlength);
__global__ void conv21norm2column1center2gpukernel(const float2 *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                   float *yr2, int Mpitch, int N, int M2, int M2pitch,
                                                   int rowtile, int smemlength);
__global__ void conv21norm2column1end1gpukernel(const float *xr, CALVANECUDA_TAP_PARAMS, float *yr1,
                                                float *yr2, int M, int Mpitch, int N, int M2, int M2pitch,
                                                int rowtile, int apronEnd, int apronStart, int tileStart,
                                                int smemlength, int dPos, int loadPosshift);

// Fast-axis synthesis (filterbank.cu): low xr and high xr1 into output pairs.
__global__ void conv21fullcolumn1center1gpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                                  float2 *yr, int M, int Mpitch, int N, int L, int rowtile,
                                                  int smemlength, int M1, int M1pitch, int L1);
__global__ void conv21fullcolumn1end1gpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                               float2 *yr, int M, int Mpitch, int N, int L, int rowtile,
                                               int smemlength, int M1, int M1pitch, int L1, int apronStart,
                                               int tileStart);

// Slow-axis synthesis (filterbank.cu).
__global__ void conv21fullrowcentergpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                             float *yr, int Mpitch, int MM1pitch, int columntileh, int bdimy,
                                             int L2, int Mmax, int MM2, int NN1);
__global__ void conv21fullrowbottomgpukernel(const float *xr, const float *xr1, CALVANECUDA_TAP_PARAMS,
                                             float *yr, int M, int Mpitch, int N, int MM1, int MM1pitch,
                                             int NN1, int L, int columntileh, int tileStart, int tileEnd,
                                             int apronEnd, int gmemStride, int gmemStride1, int L2, int L1,
                                             int Mmax, int MM2);

// Edge map, differences (edgemap.cu). In these kernel names y is the fast axis
// and x the slow one: gradycalc* take the fast-axis difference, matrixpointsub*
// and gradxcalc* the slow-axis one. matrixpointsub* take their three planes
// already shifted (row below, row above, output row).
__global__ void gradycalc2GPUkernel(const float *d_Data, float *d_Result, int Mpitch, int M);
__global__ void gradycalc1GPUkernel(const float *d_Data, float *d_Result);
__global__ void gradycalc1restGPUkernel(const float *d_Data, float *d_Result, int mn2);
__global__ void gradycalc1startendGPUkernel(const float *d_Data, float *d_Result, int M, int Mpitch);
__global__ void matrixpointsubGPUkernel(const float *xr, const float *xr1, float *yr);
__global__ void matrixpointsubrestGPUkernel(const float *xr, const float *xr1, float *yr, int mn1);
__global__ void gradxcalctopbottomGPUkernel(const float *d_Data, float *d_Result, int M, int Mpitch, int mn3);
__global__ void gradxcalctopbottomrestGPUkernel(const float *d_Data, float *d_Result, int M, int Mpitch,
                                                int mn3, int mn1);

// Edge map, smoothed products (edgemap.cu): Row3 per row (pitch below 500),
// Row2 flat; grad2 squares one difference, gradxy multiplies both.
__global__ void convolutionGauss3Row3gradxyGPUkernel(const float *d_grad_slow, const float *d_grad_fast,
                                                     float *d_Result, int Mpitch, int M, float coeff);
__global__ void convolutionGauss3Row2gradxyGPUkernel(const float *d_grad_slow, const float *d_grad_fast,
                                                     float *d_Result, float coeff);
__global__ void convolutionGauss3Row2gradxyrestGPUkernel(const float *d_grad_slow, const float *d_grad_fast,
                                                         float *d_Result, float coeff, int mn2);
__global__ void convolutionGauss3Row3grad2GPUkernel(const float *d_grad, float *d_Result, int Mpitch, int M,
                                                    float coeff);
__global__ void convolutionGauss3Row2grad2GPUkernel(const float *d_grad, float *d_Result, float coeff);
__global__ void convolutionGauss3Row2grad2restGPUkernel(const float *d_grad, float *d_Result, float coeff,
                                                        int mn2);
__global__ void convolutionColumnGauss3centerGPUkernel(const float *xr, float *yr, int Mpitch,
                                                       int columntileh, int bdimy, float coeff);
__global__ void convolutionColumnGauss3centerendGPUkernel(const float *xr, float *yr, int Mpitch,
                                                          int columntileh, int bdimy, int columnStart,
                                                          float coeff);
__global__ void convolutionColumnGauss3bottomGPUkernel(const float *xr, float *yr, int Mpitch, int tileStart,
                                                       int tileEnd, int apronStart, int apronEnd,
                                                       int gmemStride, int smemStride, float coeff);
__global__ void convolutionColumnGauss3bottomendGPUkernel(const float *xr, float *yr, int Mpitch,
                                                          int columnStart, int tileStart, int tileEnd,
                                                          int apronStart, int apronEnd, int gmemStride,
                                                          int smemStride, float coeff);

// Edge map, test and enhancement (edgemap.cu): yr and noedge from the
// approximation xr and the tensor (grad_slow2, grad_fast2, grad_slow_fast).
// The interior kernel reads them through textures and takes their offsets last.
__global__ void edgesenhanc1center2GPUkernel(const float *xr, const float *grad_slow2,
                                             const float *grad_fast2, const float *grad_slow_fast,
                                             int *noedge, float *yr, float gradth2, float edge, int M,
                                             int Mpitch, int N, int gmemStride, int edgetileh,
                                             int edgetilewp1, int bdimy, int ioffset_grad_slow2,
                                             int ioffset_grad_fast2, int ioffset_grad_slow_fast);
__global__ void edgesenhanc1centerendGPUkernel(const float *xr, const float *grad_slow2,
                                               const float *grad_fast2, const float *grad_slow_fast,
                                               int *noedge, float *yr, float gradth2, float edge, int M,
                                               int Mpitch, int N, int smemStride, int gmemStride,
                                               int edgetileh, int columnStart, int apronStartW,
                                               int tileStartW, int apronEndW, int tileEndW, int eddetilewp1);
__global__ void edgesenhanc1bottomGPUkernel(const float *xr, const float *grad_slow2, const float *grad_fast2,
                                            const float *grad_slow_fast, int *noedge, float *yr,
                                            float gradth2, float edge, int M, int Mpitch, int N,
                                            int smemStride, int gmemStride, int edgetileh, int apronStartH,
                                            int tileStartH, int apronEndH, int tileEndH);
__global__ void edgesenhanc1bottomendGPUkernel(const float *xr, const float *grad_slow2,
                                               const float *grad_fast2, const float *grad_slow_fast,
                                               int *noedge, float *yr, float gradth2, float edge, int M,
                                               int Mpitch, int N, int smemStride, int gmemStride,
                                               int edgetileh, int columnStart, int apronStartH,
                                               int tileStartH, int apronEndH, int tileEndH, int apronStartW,
                                               int tileStartW, int apronEndW, int tileEndW);
__global__ void edgesenhanc1startendGPUkernel(const float *d_Data, float *d_Result, int *d_noedge, int M,
                                              int Mpitch);
__global__ void edgesenhanc1topbottomGPUkernel(const float *d_Data, float *d_Result, int *d_noedge, int M,
                                               int Mpitch, int mn3);
__global__ void edgesenhanc1topbottomrestGPUkernel(const float *d_Data, float *d_Result, int *d_noedge, int M,
                                                   int Mpitch, int mn3, int mn1);

// Shrinkage (edgemap.cu).
__global__ void detailcoeffshrink1gpukernel(float *hi_fast, float *hi_slow, float *hi_both, const int *noedge,
                                            int Mpitch, int M, float sigma, float coeff);
__global__ void detailcoeffshrinkgpukernel(float *hi_fast, float *hi_slow, float *hi_both, const int *noedge,
                                           float sigma, float coeff);
__global__ void detailcoeffshrinkrestgpukernel(float *hi_fast, float *hi_slow, float *hi_both,
                                               const int *noedge, int mn1, float sigma, float coeff);
}  // namespace calvane::cuda

#endif
