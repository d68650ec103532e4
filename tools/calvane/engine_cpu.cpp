// The CPU reference: libcalvane's spfilter2.
#include "calvane.h"
#include "cpufeatures.hpp"
#include "engines.hpp"
#include "size_check.hpp"

namespace calvane::cli {

// The rule is libcalvane's own answer; the words, with the working size
// that explains them, are shared with the Python package.
std::string cpu_size_problem(int w, int h, const EngineSettings &s) {
    if (calvane_frame_filtered(CALVANE_SPFILTER2, w, h, s.mode, s.levels, s.filtertype) == 1) return "";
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
