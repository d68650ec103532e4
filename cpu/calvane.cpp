// libcalvane: the export and the buffers it holds between calls.
#include "calvane.h"
#include "cpufeatures.hpp"
#include "estimate.hpp"
#include "geometry.hpp"
#include "parallel.hpp"
#include "state.hpp"

namespace {

calvane::core::HeldBuffers g_held;

__attribute__((constructor)) void calvane_on_load() { calvane::core::set_default_team(); }

}  // namespace

extern "C" CALVANE_EXPORT int32_t spfilter2(uint8_t *frame, uint8_t *packed, int32_t width,
                                            int32_t pitch, int32_t height, int32_t gradth,
                                            double edge, double sigma, double coeffexp,
                                            int32_t mode, int32_t levels, int32_t filtertype) {
    using namespace calvane::core;
    const Path path = path_from_flags(detect_cpu_flags());
    return filter_frame(g_held, path, {frame, packed, width, pitch, height, gradth, edge, sigma,
                                       coeffexp, mode, levels, filtertype});
}

extern "C" CALVANE_EXPORT int32_t calvane_estimate_settings(const uint8_t *frame, int32_t width,
                                                            int32_t pitch, int32_t height,
                                                            const uint8_t *mask,
                                                            calvane_settings *out) {
    using namespace calvane::core;
    // The frames spfilter2 filters at full resolution, and nothing else.
    if (!frame || !out || !working_size_filtered(width, height, height)) return -1;
    *out = settings_from_stats(measure_frame(frame, width, pitch, height, mask));
    return 0;
}
