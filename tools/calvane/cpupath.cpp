#include "cpupath.hpp"

#include <cpuid.h>
#include <cstdint>

namespace calvane_cli {

namespace {

// XGETBV without -mxsave, so this file needs no ISA flags of its own. Only
// reached after OSXSAVE was checked, so the instruction exists.
uint64_t xgetbv0() {
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t(hi) << 32) | lo;
}

}  // namespace

const char *cpu_code_path() {
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return "SSE";
    const bool osxsave = ecx & (1u << 27), avx = ecx & (1u << 28), fma = ecx & (1u << 12);
    if (!(osxsave && avx) || (xgetbv0() & 0x6) != 0x6) return "SSE";
    return fma ? "FMA" : "AVX";
}

}  // namespace calvane_cli
