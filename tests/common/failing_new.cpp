#include "failing_new.hpp"

#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Plain thread-locals of trivial type: reading them never allocates.
thread_local long t_countdown = 0;  // 0: disarmed
thread_local long t_counted = 0;
thread_local bool t_failed = false;
thread_local bool t_counting = false;
thread_local bool t_in_hook = false;

// Address ranges of the ignored objects' code, and of the C++ library (whose
// allocations are made for whoever called it, so they need a look further
// down the stack).
struct Range {
    uintptr_t lo, hi;
};
std::vector<Range> *g_ignored = nullptr, *g_stdlib = nullptr;

bool in(const std::vector<Range> *ranges, const void *addr) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (ranges)
        for (const Range &r : *ranges)
            if (a >= r.lo && a < r.hi) return true;
    return false;
}

bool (*g_ignore_while)() = nullptr;

// Whether an ignored object is the caller, or calls through the C++ library.
bool from_ignored_object(const void *caller) {
    if (g_ignore_while && g_ignore_while()) return true;
    if (!g_ignored || g_ignored->empty()) return false;
    if (in(g_ignored, caller)) return true;
    if (!in(g_stdlib, caller)) return false;
    void *frames[8];
    const int n = backtrace(frames, 8);
    for (int i = 1; i < n; ++i)
        if (in(g_ignored, frames[i])) return true;
    return false;
}

}  // namespace

namespace calvane_test {

void fail_nth_allocation(long n) {
    t_countdown = n;
    t_counted = 0;
    t_failed = false;
    t_counting = true;
}
long allocations_counted() { return t_counted; }
bool allocation_failed() { return t_failed; }

void ignore_allocations_from(std::vector<std::string> objects) {
    void *frames[2];
    backtrace(frames, 2);  // loads the unwinder now rather than inside operator new
    t_in_hook = true;
    if (!g_ignored) g_ignored = new std::vector<Range>, g_stdlib = new std::vector<Range>;
    g_ignored->clear();
    g_stdlib->clear();
    struct Want {
        const std::vector<std::string> *names;
    } want{&objects};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            const auto *names = static_cast<Want *>(data)->names;
            const char *path = info->dlpi_name ? info->dlpi_name : "";
            std::vector<Range> *into = nullptr;
            for (const std::string &name : *names)
                if (std::strstr(path, name.c_str())) into = g_ignored;
            if (!into && std::strstr(path, "libstdc++")) into = g_stdlib;
            if (!into) return 0;
            for (int k = 0; k < info->dlpi_phnum; ++k)
                if (info->dlpi_phdr[k].p_type == PT_LOAD && (info->dlpi_phdr[k].p_flags & PF_X))
                    into->push_back(
                        {info->dlpi_addr + info->dlpi_phdr[k].p_vaddr,
                         info->dlpi_addr + info->dlpi_phdr[k].p_vaddr + info->dlpi_phdr[k].p_memsz});
            return 0;
        },
        &want);
    if (objects.empty()) g_ignored->clear();
    t_in_hook = false;
}

void ignore_allocations_while(bool (*ignore)()) { g_ignore_while = ignore; }

}  // namespace calvane_test

namespace {

// Every form of operator new comes here with the address it was called from.
void *allocate(std::size_t n, const void *caller) {
    if (t_counting && !t_in_hook) {
        t_in_hook = true;
        const bool ignored = t_countdown > 0 && from_ignored_object(caller);
        t_in_hook = false;
        if (!ignored) {
            ++t_counted;
            if (t_countdown > 0 && --t_countdown == 0) {
                t_failed = true;
                throw std::bad_alloc();
            }
        }
    }
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void *allocate_nothrow(std::size_t n, const void *caller) noexcept {
    try {
        return allocate(n, caller);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

// Every pairing of new and delete goes through malloc and free (the address
// sanitizer checks the pairs).
void *operator new(std::size_t n) { return allocate(n, __builtin_return_address(0)); }
void *operator new[](std::size_t n) { return allocate(n, __builtin_return_address(0)); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    return allocate_nothrow(n, __builtin_return_address(0));
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
    return allocate_nothrow(n, __builtin_return_address(0));
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
