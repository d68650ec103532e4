// The AVX-512 code path: the FMA path's kernels on 16 lanes (this file alone
// is compiled with -mavx512f -mfma).
#include "kernels_impl.hpp"

namespace calvane::core {
const KernelTable kKernelsAvx512 = impl::make_table<simd::Avx512>();
}  // namespace calvane::core
