// The CPU reference: libcalvane's spfilter2.
#include "calvane.h"
#include "cpufeatures.hpp"
#include "engines.hpp"
#include "geometry.hpp"

namespace calvane_cli {

std::string cpu_size_problem(int w, int h, const Settings &s) {
    const calvane::core::Decimation d = calvane::core::decimation_for_mode(s.mode);
    const int ww = int(calvane::core::working_extent(w, d.fx));
    const int wh = int(calvane::core::working_extent(h, d.fy));
    // libcalvane returns frames outside these limits untouched.
    if (calvane::core::working_size_filtered(ww, h, wh)) return "";
    using calvane::core::kMaxWorkSize;
    std::string why = "image " + std::to_string(w) + "x" + std::to_string(h) +
                      " cannot be filtered in mode " + std::to_string(s.mode);
    if (h > kMaxWorkSize) return why + " (height above " + std::to_string(kMaxWorkSize) + ")";
    return why + " (working size " + std::to_string(ww) + "x" + std::to_string(wh) + ", must be " +
           std::to_string(calvane::core::kMinWorkSize) + ".." + std::to_string(kMaxWorkSize) +
           " on each side)";
}

void cpu_filter(uint8_t *frame, int w, int h, const Settings &s) {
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

}  // namespace calvane_cli
