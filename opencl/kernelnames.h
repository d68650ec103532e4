// The 46 kernels of the OpenCLcalvane program, in slot order. One list serves
// the slot enum, the name table the kernel fill compares with, and the tests.
#pragma once

#define CALVANE_CL_KERNELS(X)                    \
    X(dataconvertbytetofloatGPUkernel)           \
    X(conv21norm2rowcenter3gpukernel)            \
    X(conv21norm2rowcenter2endgpukernel)         \
    X(conv21norm2rowtop2gpukernel)               \
    X(conv21norm2rowtop2endgpukernel)            \
    X(conv21norm2rowbottom4gpukernel)            \
    X(conv21norm2rowbottomaprongpukernel)        \
    X(conv21norm2rowbottom2endgpukernel)         \
    X(conv21norm2column1start1gpukernel)         \
    X(conv21norm2column1center2gpukernel)        \
    X(conv21norm2column1end1gpukernel)           \
    X(gradycalc1GPUkernel)                       \
    X(gradycalc2GPUkernel)                       \
    X(gradycalc1restGPUkernel)                   \
    X(gradycalc1startendGPUkernel)               \
    X(matrixpointsubGPUkernel)                   \
    X(matrixpointsubrestGPUkernel)               \
    X(gradxcalctopbottomGPUkernel)               \
    X(gradxcalctopbottomrestGPUkernel)           \
    X(convolutionGauss3Row2gradxyGPUkernel)      \
    X(convolutionGauss3Row3gradxyGPUkernel)      \
    X(convolutionGauss3Row2gradxyrestGPUkernel)  \
    X(convolutionGauss3Row2grad2GPUkernel)       \
    X(convolutionGauss3Row3grad2GPUkernel)       \
    X(convolutionGauss3Row2grad2restGPUkernel)   \
    X(convolutionColumnGauss3centerGPUkernel)    \
    X(convolutionColumnGauss3centerendGPUkernel) \
    X(convolutionColumnGauss3bottomGPUkernel)    \
    X(convolutionColumnGauss3bottomendGPUkernel) \
    X(edgesenhanc1center2GPUkernel)              \
    X(edgesenhanc1centerendGPUkernel)            \
    X(edgesenhanc1bottomGPUkernel)               \
    X(edgesenhanc1bottomendGPUkernel)            \
    X(edgesenhanc1startendGPUkernel)             \
    X(edgesenhanc1startendrestGPUkernel)         \
    X(edgesenhanc1topbottomGPUkernel)            \
    X(edgesenhanc1topbottomrestGPUkernel)        \
    X(detailcoeffshrinkgpukernel)                \
    X(detailcoeffshrinkrestgpukernel)            \
    X(detailcoeffshrink1gpukernel)               \
    X(conv21fullcolumn1center1gpukernel)         \
    X(conv21fullcolumn1end1gpukernel)            \
    X(conv21fullrowcentergpukernel)              \
    X(conv21fullrowbottomgpukernel)              \
    X(databoundGPUkernel)                        \
    X(databoundrestGPUkernel)

namespace calvane::opencl {

enum Slot {
#define CALVANE_CL_SLOT(name) k_##name,
    CALVANE_CL_KERNELS(CALVANE_CL_SLOT)
#undef CALVANE_CL_SLOT
        kSlotCount
};

static_assert(kSlotCount == 46, "the program defines 46 kernels");

// Name of the kernel of a slot.
const char *slot_name(int slot);

}  // namespace calvane::opencl
