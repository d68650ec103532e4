// Processor features that choose the code path of a call.
#pragma once

namespace calvane::core {

enum class Path { SSE = 0, AVX = 1, FMA = 2, AVX512 = 3 };

struct CpuFlags {
    bool avx = false;     // AVX instructions present and their register state enabled by the OS
    bool fma = false;     // the same, and FMA3 present
    bool avx512 = false;  // the same, and AVX-512F present with the OS saving opmask and ZMM state
    // AVX-512 VBMI2 as well: Ice Lake and later (and AMD's Zen 4), where
    // 512-bit arithmetic costs the core little or no clock speed. The
    // first AVX-512 server parts (Skylake, Cascade Lake) lack it and lower
    // the clock of the whole core for it.
    bool avx512_full_speed = false;
};

// CPUID leaves 0, 1 and 7 and XGETBV(0).
CpuFlags read_cpu_flags();

// read_cpu_flags() of the first call, kept for the process: the features
// do not change while it runs, and in a virtual machine every CPUID exits
// to the hypervisor (15 us each on the development VM: the three of every
// call cost about 45 us, 4% of a one-thread frame and far more of a team's).
CpuFlags detect_cpu_flags();

// The widest path the flags allow (the paths go SSE < AVX < FMA < AVX512).
inline Path widest_path(CpuFlags f) {
    if (f.avx && f.fma && f.avx512) return Path::AVX512;
    if (f.avx && f.fma) return Path::FMA;
    if (f.avx) return Path::AVX;
    return Path::SSE;
}

// The path a call takes: the widest one, except that AVX-512 is taken only
// where it runs at full clock speed; elsewhere FMA. (AVX-512 gives exactly
// the bytes of the FMA path, so the choice changes only the speed.)
inline Path path_from_flags(CpuFlags f) {
    const Path p = widest_path(f);
    return p == Path::AVX512 && !f.avx512_full_speed ? Path::FMA : p;
}

// Whether this processor can run path p.
inline bool path_runs_here(Path p) { return int(p) <= int(widest_path(detect_cpu_flags())); }

// Whether path p fuses its multiply-adds (FMA, and AVX-512 which is the FMA
// path on wider vectors).
inline bool path_fuses(Path p) { return p == Path::FMA || p == Path::AVX512; }

const char *path_name(Path p);

}  // namespace calvane::core
