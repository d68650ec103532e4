#include "size_check.hpp"

#include "geometry.hpp"

namespace calvane::core {

std::string size_problem(int64_t w, int64_t h, int mode) {
    const Decimation d = decimation_for_mode(mode);
    const int64_t ww = working_extent(w, d.fx), wh = working_extent(h, d.fy);
    if (working_size_filtered(ww, h, wh)) return "";
    std::string why = "image " + std::to_string(w) + "x" + std::to_string(h) +
                      " cannot be filtered in mode " + std::to_string(mode);
    if (h > kMaxWorkSize) return why + " (height above " + std::to_string(kMaxWorkSize) + ")";
    return why + " (working size " + std::to_string(ww) + "x" + std::to_string(wh) + ", must be " +
           std::to_string(kMinWorkSize) + ".." + std::to_string(kMaxWorkSize) + " on each side)";
}

std::string halving_size_problem(const char *backend, int64_t w, int64_t h, int mode, int levels) {
    const int64_t ww = (mode == 1 || mode == 2) ? (w + 1) / 2 : w;
    const int64_t wh = mode == 2 ? (h + 1) / 2 : h;
    const int64_t lo = levels >= 1 ? kMinWorkSize : 1;
    if (ww >= lo && ww <= kMaxWorkSize && wh >= lo && wh <= kMaxWorkSize) return "";
    return "image " + std::to_string(w) + "x" + std::to_string(h) + " cannot be filtered by the " + backend +
           " back-end in mode " + std::to_string(mode) + " (working size " + std::to_string(ww) + "x" +
           std::to_string(wh) + ", must be " + std::to_string(lo) + ".." + std::to_string(kMaxWorkSize) +
           " on each side)";
}

}  // namespace calvane::core
