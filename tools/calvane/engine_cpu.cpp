// The CPU reference: libcalvane's spfilter2.
#include "calvane.h"
#include "cpufeatures.hpp"
#include "engines.hpp"
#include "size_check.hpp"

namespace calvane::cli {

std::string cpu_size_problem(int w, int h, const EngineSettings &s) {
    return calvane::core::size_problem(w, h, s.mode);
}

void cpu_filter(uint8_t *frame, int w, int h, const EngineSettings &s) {
    static std::vector<uint8_t> packed;
    spfilter2(frame, kept(packed, size_t(w) * size_t(h)), w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp,
              s.mode, s.levels, s.filtertype);
}

// The same processor test libcalvane runs on every call (libcalvane exports
// only spfilter2, so the tool links the core for it).
std::string cpu_code_path_name() {
    using namespace calvane::core;
    return path_name(path_from_flags(detect_cpu_flags()));
}

}  // namespace calvane::cli
