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

CpuFlags read_cpu_flags() {
    CpuFlags f;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const unsigned max_leaf = __get_cpuid_max(0, nullptr);
    if (max_leaf < 1) return f;
    __cpuid(1, eax, ebx, ecx, edx);
    const bool osxsave = ecx & (1u << 27);
    const bool avx = ecx & (1u << 28);
    const bool fma = ecx & (1u << 12);
    if (!(osxsave && avx)) return f;
    const uint64_t xcr0 = xgetbv0();
    if ((xcr0 & 6u) != 6u) return f;  // SSE and AVX register state both enabled
    f.avx = true;
    f.fma = fma;
    // AVX-512F (leaf 7, EBX bit 16), usable only when the OS saves the
    // opmask and both halves of the ZMM state (XCR0 bits 5, 6, 7).
    if (max_leaf >= 7) {
        unsigned eax7 = 0, ebx7 = 0, ecx7 = 0, edx7 = 0;
        __cpuid_count(7, 0, eax7, ebx7, ecx7, edx7);
        f.avx512 = fma && (ebx7 & (1u << 16)) && (xcr0 & 0xe0u) == 0xe0u;
        f.avx512_full_speed = f.avx512 && (ecx7 & (1u << 6));  // VBMI2
    }
    return f;
}

CpuFlags detect_cpu_flags() {
    static const CpuFlags flags = read_cpu_flags();
    return flags;
}

const char *path_name(Path p) {
    switch (p) {
        case Path::AVX512: return "AVX-512";
        case Path::FMA: return "FMA";
        case Path::AVX: return "AVX";
        default: return "SSE";
    }
}

}  // namespace calvane::core
