// 64-byte aligned heap blocks that report failure instead of throwing.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace calvane::core {

template <class T>
T *alloc_aligned(size_t count) {
    const size_t bytes = (count * sizeof(T) + 63) / 64 * 64;
    return static_cast<T *>(std::aligned_alloc(64, bytes ? bytes : 64));
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

}  // namespace calvane::core
