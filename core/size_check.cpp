/*
 * Decides from size and mode alone whether a frame gets filtered and, when not, builds a one-line
 * reason for it. The CPU check takes its working size from decimation_for_mode. The halving
 * variants take theirs from gpu_decimation and test it with gpu_size_filtered, whose minimum
 * depends on levels. Each *_problem function calls its matching predicate first and builds text
 * only when that predicate says no.
 */
#include "size_check.hpp"

#include "geometry.hpp"

namespace calvane::core {

namespace {

// Working width and height of the OpenCL and CUDA back-ends.
int64_t halved_width(int64_t w, int mode) { return working_extent(w, gpu_decimation(mode).fx); }
int64_t halved_height(int64_t h, int mode) { return working_extent(h, gpu_decimation(mode).fy); }

}  // namespace

// The raw height is passed along with both working extents, so a frame can be refused on its full
// height even when its working size fits.
bool frame_filtered(int64_t w, int64_t h, int mode) {
    const Decimation d = decimation_for_mode(mode);
    return working_size_filtered(working_extent(w, d.fx), h, working_extent(h, d.fy));
}

bool halving_frame_filtered(int64_t w, int64_t h, int mode, int levels) {
    return gpu_size_filtered(halved_width(w, mode), halved_height(h, mode), levels);
}

std::string size_problem(int64_t w, int64_t h, int mode) {
    if (frame_filtered(w, h, mode)) return "";
    const Decimation d = decimation_for_mode(mode);
    const int64_t ww = working_extent(w, d.fx), wh = working_extent(h, d.fy);
    std::string why = "image " + std::to_string(w) + "x" + std::to_string(h) +
                      " cannot be filtered in mode " + std::to_string(mode);
    // A raw height above the limit gets its own reason; every other refusal reports the working
    // size against the allowed range.
    if (h > kMaxWorkSize) return why + " (height above " + std::to_string(kMaxWorkSize) + ")";
    return why + " (working size " + std::to_string(ww) + "x" + std::to_string(wh) + ", must be " +
           std::to_string(kMinWorkSize) + ".." + std::to_string(kMaxWorkSize) + " on each side)";
}

std::string halving_size_problem(const char *backend, int64_t w, int64_t h, int mode, int levels) {
    if (halving_frame_filtered(w, h, mode, levels)) return "";
    return "image " + std::to_string(w) + "x" + std::to_string(h) + " cannot be filtered by the " + backend +
           " back-end in mode " + std::to_string(mode) + " (working size " +
           std::to_string(halved_width(w, mode)) + "x" + std::to_string(halved_height(h, mode)) +
           ", must be " + std::to_string(gpu_min_work_size(levels)) + ".." + std::to_string(kMaxWorkSize) +
           " on each side)";
}

}  // namespace calvane::core
