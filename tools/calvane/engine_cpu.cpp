// The CPU reference: libcalvane's spfilter2.
#include "calvane.h"
#include "cpupath.hpp"
#include "engines.hpp"
#include "geometry.hpp"

namespace calvane_cli {

std::string cpu_size_problem(int w, int h, const Settings &s) {
    const calvane::core::Decimation d = calvane::core::decimation_for_mode(s.mode);
    const int ww = int(calvane::core::working_extent(w, d.fx));
    const int wh = int(calvane::core::working_extent(h, d.fy));
    // libcalvane returns frames outside these limits untouched.
    if (ww >= 16 && ww <= 3000 && h >= 16 && h <= 3000 && wh >= 16) return "";
    std::string why = "image " + std::to_string(w) + "x" + std::to_string(h) +
                      " cannot be filtered in mode " + std::to_string(s.mode);
    if (h > 3000) return why + " (height above 3000)";
    return why + " (working size " + std::to_string(ww) + "x" + std::to_string(wh) +
           ", must be 16..3000 on each side)";
}

void cpu_filter(uint8_t *frame, int w, int h, const Settings &s) {
    std::vector<uint8_t> packed(size_t(w) * size_t(h));
    spfilter2(frame, packed.data(), w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp, s.mode,
              s.levels, s.filtertype);
}

std::string cpu_code_path_name() { return cpu_code_path(); }

}  // namespace calvane_cli
