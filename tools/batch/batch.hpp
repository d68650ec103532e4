// Many frames of one geometry with one set of settings (a cine loop, a
// batch): spread over several libcalvane streams that run side by side,
// each with a smaller team, which is faster than one big team working
// frame after frame. Every frame gets exactly the bytes that spfilter2 (or
// calvane_stream_filter) would give it alone. Built on the public stream
// API; used by the calvane tool and meant for the Python package.
#pragma once

#include <cstdint>
#include <functional>

namespace calvane::batch {

// spfilter2's filter arguments (those after the frame geometry).
struct FilterArgs {
    int32_t gradth = 24;
    double edge = 0.2, sigma = 32.0, coeffexp = 0.5;
    int32_t mode = 0, levels = 5, filtertype = 6;
};

// Frame i starts at data + i * stride; its `height` rows of `width` bytes are
// `pitch` bytes apart (negative pitches as for spfilter2). Filtered in place.
struct Frames {
    uint8_t *data = nullptr;
    int64_t count = 0;
    int32_t width = 0, height = 0, pitch = 0;
    int64_t stride = 0;
};

// How the frames are spread: `streams` streams side by side, the first
// `streams - 1` of them on threads of their own and the last on the calling
// thread, with teams of `team` threads (the first `extra` streams one more).
struct StreamPlan {
    int streams = 1;
    int team = 1;
    int extra = 0;
};

// The plan filter_frames uses for `count` frames of width x height with a
// budget of `threads` threads (0: one per processor the process may use):
// as many streams as threads while there are frames enough (a stream per
// frame otherwise, sharing out the threads), fewer when the streams'
// buffers would pass 1 GiB or a quarter of the memory.
StreamPlan plan_for(int64_t count, int32_t width, int32_t height, const FilterArgs &s, int threads);

// Called after each frame with its index, from the thread that filtered it,
// never from two threads at once. If it throws, no further frame is started
// and filter_frames rethrows once every stream has stopped.
using FrameDone = std::function<void(int64_t frame)>;

// Filters every frame in place. Returns how many frames went through the
// filter: all of them, unless memory for a stream could not be had at all
// (then the rest are untouched). Frames outside the filter's size limits come
// back untouched, as from spfilter2.
int64_t filter_frames(const Frames &f, const FilterArgs &s, int threads = 0, const FrameDone &done = {});
// The same with an explicit plan (benchmarks, tests).
int64_t filter_frames(const Frames &f, const FilterArgs &s, const StreamPlan &plan,
                      const FrameDone &done = {});

}  // namespace calvane::batch
