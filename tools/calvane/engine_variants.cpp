// The imaging-mode variants: libcalvanepdi, libcalvanecfm and libcalvanem.
// Which frames they filter is libcalvane's calvane_frame_filtered, the
// variants' own rule, so the tool refuses exactly the images the libraries
// would return untouched.
#include <vector>

#include "calvane.h"
#include "engines.hpp"

namespace calvane::cli {

namespace {

std::string size_problem(calvane_function f, const char *limits, int w, int h, const EngineSettings &s) {
    if (calvane_frame_filtered(f, w, h, s.mode, s.levels, s.filtertype) == 1) return "";
    return "image " + std::to_string(w) + "x" + std::to_string(h) + " cannot be filtered in mode " +
           std::to_string(s.mode) + " with " + std::to_string(s.levels) + " levels (" + limits + ")";
}

constexpr const char *kRowLimits =
    "needs 3 to 3000 rows and a working width of 7 (below 16 rows or filtertype 2) or 15 to 3000";
constexpr const char *kWorkAreaLimits =
    "needs a working width and a height of 7 (filtertype 2) or 15 (filtertype 6) to 3000";

// The packed buffer and the work area are kept from frame to frame; the
// libraries need no particular contents in them.
std::vector<uint8_t> g_packed;
std::vector<float> g_work;

}  // namespace

std::string pdi_size_problem(int w, int h, const EngineSettings &s) {
    return size_problem(CALVANE_SPFILTER2PDI, kRowLimits, w, h, s);
}
std::string cfm_size_problem(int w, int h, const EngineSettings &s) {
    return size_problem(CALVANE_SPFILTER2CFM, kRowLimits, w, h, s);
}
std::string m_size_problem(int w, int h, const EngineSettings &s) {
    return size_problem(CALVANE_SPFILTER2M, kWorkAreaLimits, w, h, s);
}

void pdi_filter(uint8_t *frame, int w, int h, const EngineSettings &s) {
    spfilter2pdi(frame, kept(g_packed, size_t(w) * size_t(h)), w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp,
                 s.mode, s.levels, s.filtertype);
}

// The image's bytes are passed as they are: the library reads each as a
// two's-complement value and writes its results the same way.
void cfm_filter(uint8_t *frame, int w, int h, const EngineSettings &s) {
    spfilter2cfm(frame, kept(g_packed, size_t(w) * size_t(h)), w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp,
                 s.mode, s.levels, s.filtertype);
}

void m_filter(uint8_t *frame, int w, int h, const EngineSettings &s) {
    spfilter2m(frame, kept(g_packed, size_t(w) * size_t(h)),
               kept(g_work, spfilter2m_workarea_floats(w, h, s.mode, s.levels, s.filtertype)), w, w, h,
               s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels, s.filtertype);
}

std::string variant_code_path() { return "SSE"; }

}  // namespace calvane::cli
