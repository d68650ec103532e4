// Caller buffers between guard pages: an access one byte before or after the
// buffer faults at once, even without a sanitizer.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace calvane_fuzz {

inline size_t page_size() {
    static const size_t p = size_t(sysconf(_SC_PAGESIZE));
    return p;
}

// `size` bytes in mapped pages with an inaccessible page on each side. The
// bytes sit against the upper guard (catching overruns) or, with
// `at_start`, against the lower one (catching underruns); `align` rounds the
// start down (the upper slack is then below `align` bytes). A buffer of size
// 0 is a pointer into a page that is wholly inaccessible: any access faults.
class Guarded {
public:
    Guarded(size_t size, bool at_start, size_t align = 1) : size_(size) {
        const size_t pg = page_size();
        const size_t inner = (size + align + pg - 1) / pg * pg;
        total_ = inner + 2 * pg;
        base_ = static_cast<uint8_t *>(mmap(nullptr, total_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) std::abort();
        if (size == 0) {
            data_ = base_ + pg;
            return;
        }
        if (mprotect(base_ + pg, inner, PROT_READ | PROT_WRITE) != 0) std::abort();
        uintptr_t start = at_start ? uintptr_t(base_ + pg) : uintptr_t(base_ + pg + inner - size);
        start -= start % align;
        data_ = reinterpret_cast<uint8_t *>(start);
    }
    ~Guarded() { munmap(base_, total_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    // Makes the buffer read-only: a write faults.
    void read_only() {
        const size_t pg = page_size();
        if (size_ && mprotect(base_ + pg, total_ - 2 * pg, PROT_READ) != 0) std::abort();
    }

    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *base_ = nullptr, *data_ = nullptr;
    size_t size_ = 0, total_ = 0;
};

}  // namespace calvane_fuzz
