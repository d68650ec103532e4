// libcalvane: the exports. A stream holds the buffers of one frame geometry
// and the size of its team; spfilter2 is a call on one process-wide stream.
#include <mutex>
#include <new>

#include "calvane.h"
#include "cpufeatures.hpp"
#include "estimate.hpp"
#include "geometry.hpp"
#include "memory.hpp"
#include "parallel.hpp"
#include "size_check.hpp"
#include "state.hpp"

struct calvane_stream {
    std::mutex lock;  // calls on one stream take turns
    calvane::cpu::HeldBuffers held;
    int threads = 0;  // team size; 0 = the default team
};

namespace {

int32_t stream_filter(calvane_stream *s, const calvane::cpu::CallArgs &a) {
    using namespace calvane::core;
    const Path path = path_from_flags(detect_cpu_flags());
    std::lock_guard<std::mutex> hold(s->lock);
    return calvane::cpu::filter_frame(s->held, path, a, s->threads);
}

}  // namespace

extern "C" CALVANE_EXPORT int32_t spfilter2(uint8_t *frame, uint8_t *packed, int32_t width, int32_t pitch,
                                            int32_t height, int32_t gradth, double edge, double sigma,
                                            double coeffexp, int32_t mode, int32_t levels,
                                            int32_t filtertype) {
    // The process-wide stream: never destroyed, so a call still running in
    // another thread while the process exits keeps its buffers and team.
    calvane_stream &process = calvane::core::process_wide<calvane_stream>();
    return stream_filter(&process, {frame, packed, width, pitch, height, gradth, edge, sigma, coeffexp, mode,
                                    levels, filtertype});
}

extern "C" CALVANE_EXPORT calvane_stream *calvane_stream_create(void) {
    return new (std::nothrow) calvane_stream;
}

extern "C" CALVANE_EXPORT void calvane_stream_destroy(calvane_stream *stream) { delete stream; }

extern "C" CALVANE_EXPORT int32_t calvane_stream_set_threads(calvane_stream *stream, int32_t threads) {
    if (!stream || threads < 0) return -1;
    const int n = threads > calvane::core::kMaxTeamSize ? calvane::core::kMaxTeamSize : threads;
    std::lock_guard<std::mutex> hold(stream->lock);
    stream->threads = n;
    return n ? n : calvane::core::default_team_size();
}

extern "C" CALVANE_EXPORT int32_t calvane_stream_filter(calvane_stream *stream, uint8_t *frame,
                                                        uint8_t *packed, int32_t width, int32_t pitch,
                                                        int32_t height, int32_t gradth, double edge,
                                                        double sigma, double coeffexp, int32_t mode,
                                                        int32_t levels, int32_t filtertype) {
    calvane::cpu::CallArgs a{frame, packed, width,    pitch, height, gradth,
                             edge,  sigma,  coeffexp, mode,  levels, filtertype};
    if (stream) return stream_filter(stream, a);
    // Without a stream nothing is touched, as with a NULL frame; the result
    // is still W'.
    a.frame = a.packed = nullptr;
    calvane::cpu::HeldBuffers none;
    return calvane::cpu::filter_frame(none, calvane::core::Path::SSE, a);
}

extern "C" CALVANE_EXPORT int32_t calvane_estimate_settings(const uint8_t *frame, int32_t width,
                                                            int32_t pitch, int32_t height,
                                                            const uint8_t *mask, calvane_settings *out) {
    using namespace calvane::core;
    // The frames spfilter2 filters at full resolution, and nothing else.
    if (!frame || !out || !frame_filtered(width, height, 0)) return -1;
    *out = settings_from_stats(measure_frame(frame, width, pitch, height, mask));
    return 0;
}
