// The SSE code path: the kernels of kernels_impl.hpp built for this
// instruction set (this file alone is compiled with its -m flags).
#include "kernels_impl.hpp"

namespace calvane::core {
const KernelTable kKernelsSse = impl::make_table<simd::Sse>();
}  // namespace calvane::core
