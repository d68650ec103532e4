// Processor features that choose the code path of a call.
#pragma once

namespace calvane::core {

enum class Path { SSE = 0, AVX = 1, FMA = 2 };

struct CpuFlags {
    bool avx = false;  // AVX instructions present and their register state enabled by the OS
    bool fma = false;  // the same, and FMA3 present
};

// CPUID leaf 1 and XGETBV(0); cheap enough to run on every call.
CpuFlags detect_cpu_flags();

inline Path path_from_flags(CpuFlags f) {
    if (f.avx && f.fma) return Path::FMA;
    if (f.avx) return Path::AVX;
    return Path::SSE;
}

// Whether this processor can run path p (the paths go SSE < AVX < FMA).
inline bool path_runs_here(Path p) { return int(p) <= int(path_from_flags(detect_cpu_flags())); }

const char *path_name(Path p);

}  // namespace calvane::core
