// Shared between the runtime calls and the launcher of the CPU execution layer.
#ifndef CALVANE_EMU_INTERNAL_HPP
#define CALVANE_EMU_INTERNAL_HPP

#include "cuda_emu.hpp"

// AddressSanitizer must be told about every fiber switch.
#if defined(__SANITIZE_ADDRESS__)
#define CALVANE_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CALVANE_EMU_ASAN 1
#endif
#endif

namespace calvane::emu {
namespace detail {

// Records `code` as the calling host thread's last error and returns it.
cudaError_t fail(cudaError_t code);

// Counts one call of `site` against the injected errors; returns the code to
// fail with, or cudaSuccess.
cudaError_t take_injected(const char *site, bool is_launch);

// The device limits the layer validates against (those of a current GPU).
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockDim[3] = {1024, 1024, 64};
constexpr unsigned kMaxGridDim[3] = {2147483647u, 65535u, 65535u};
constexpr size_t kTextureAlignment = 512;
constexpr size_t kMaxTexture1DLinear = size_t(1) << 28;  // elements
constexpr size_t kMaxPitch = 2147483647u;

}  // namespace detail
}  // namespace calvane::emu

#endif
