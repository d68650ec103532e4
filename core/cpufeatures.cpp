#include "cpufeatures.hpp"

#include <cpuid.h>
#include <cstdint>

namespace calvane::core {

namespace {
// XGETBV as raw bytes, so this file needs no -mxsave; only executed when
// CPUID reports OSXSAVE, otherwise the instruction would fault.
uint64_t xgetbv0() {
    uint32_t lo, hi;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}
}  // namespace

CpuFlags detect_cpu_flags() {
    CpuFlags f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    const bool fma = ecx & (1u << 12);
    if (!(osxsave && avx)) return f;
    const uint64_t xcr0 = xgetbv0();
    if ((xcr0 & 6u) != 6u) return f;  // SSE and AVX register state both enabled
    f.avx = true;
    f.fma = fma;
    return f;
}

const char *path_name(Path p) {
    switch (p) {
        case Path::FMA: return "FMA";
        case Path::AVX: return "AVX";
        default: return "SSE";
    }
}

}  // namespace calvane::core
