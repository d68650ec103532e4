// 64-byte aligned heap blocks that report failure instead of throwing.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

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

// One object of type T built on first use and never destroyed: process-wide
// state that must outlive every call, also one still running in another
// thread while the process exits.
template <class T>
T &process_wide() {
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *object = new (storage) T;
    return *object;
}

}  // namespace calvane::core
