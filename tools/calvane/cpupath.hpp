// Which of libcalvane's code paths a call on this processor takes.
#pragma once

namespace calvane_cli {

// "SSE", "AVX" or "FMA". libcalvane exports only spfilter2, so this repeats
// its per-call rule: CPUID leaf 1 ECX bits 27 (OSXSAVE) and 28 (AVX) set and
// XGETBV(0) bits 1 and 2 (SSE and AVX state enabled by the OS) give AVX; ECX
// bit 12 (FMA) on top of that gives FMA; anything else runs SSE.
const char *cpu_code_path();

}  // namespace calvane_cli
