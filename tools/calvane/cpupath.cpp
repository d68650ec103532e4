#include "cpupath.hpp"

#include "cpufeatures.hpp"

namespace calvane_cli {

// The same test libcalvane runs on every call.
const char *cpu_code_path() {
    using namespace calvane::core;
    return path_name(path_from_flags(detect_cpu_flags()));
}

}  // namespace calvane_cli
