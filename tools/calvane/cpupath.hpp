// Which of libcalvane's code paths a call on this processor takes.
#pragma once

namespace calvane_cli {

// "SSE", "AVX" or "FMA", by the core's own processor test (libcalvane
// exports only spfilter2, so the tool links the core for it).
const char *cpu_code_path();

}  // namespace calvane_cli
