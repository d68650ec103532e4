// The 46 kernels of the OpenCLcalvane program as kernel slots. The list itself
// is the GPU back-ends' shared one (gpu/launch_plan.hpp); a slot is the
// kernel's index in it.
#pragma once

#include "launch_plan.hpp"

namespace calvane::opencl {

using Slot = gpu::Kernel;
constexpr int kSlotCount = gpu::kKernelCount;
#define CALVANE_CL_SLOT(name, where) using gpu::k_##name;
CALVANE_GPU_KERNELS(CALVANE_CL_SLOT)
#undef CALVANE_CL_SLOT

// Name of the kernel of a slot ("" outside the list).
inline const char *slot_name(int slot) { return gpu::kernel_name(slot); }

}  // namespace calvane::opencl
