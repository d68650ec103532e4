// The CPU reference: libcalvane's spfilter2.
#include "calvane.h"
#include "cpupath.hpp"
#include "engines.hpp"

namespace calvane_cli {

namespace {

// Working (decimated) size for a mode, as libcalvane computes it.
void working_size(int w, int h, int mode, int *ww, int *wh) {
    switch (mode) {
        case 1: *ww = (w + 1) / 2; *wh = h; break;
        case 2: *ww = (w + 1) / 2; *wh = (h + 1) / 2; break;
        case 3: *ww = (w + 2) / 3; *wh = (h + 2) / 3; break;
        case 4: *ww = (w + 3) / 4; *wh = (h + 3) / 4; break;
        default: *ww = w; *wh = h; break;
    }
}

}  // namespace

std::string cpu_size_problem(int w, int h, const Settings &s) {
    int ww, wh;
    working_size(w, h, s.mode, &ww, &wh);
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
