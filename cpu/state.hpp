// The CPU library's call: held buffers keyed by the working geometry, the
// size test, settings, conversions and the pipeline. One HeldBuffers is the
// state of one stream; spfilter2 uses a process-wide one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpufeatures.hpp"
#include "team.hpp"

namespace calvane::cpu {

// Buffers kept between calls, reused while the working width, height and
// level count stay the same, and the team of threads that filters with them.
struct HeldBuffers {
    int wp = 0, hp = 0, levels = 0;     // geometry of the held buffers; 0 = none
    float *block = nullptr;             // working image, bands and scratch planes
    uint8_t *noedge = nullptr;          // the edge mask of one level (see Planes)
    size_t allocations = 0;             // how many times buffers were (re)allocated
    bool fail_next_allocation = false;  // test hook: the next allocation fails
    core::Team team;                    // threads start with the first filtered frame

    HeldBuffers() = default;
    HeldBuffers(const HeldBuffers &) = delete;
    HeldBuffers &operator=(const HeldBuffers &) = delete;
    ~HeldBuffers() { release(); }
    void release();
};

struct CallArgs {
    uint8_t *frame;
    uint8_t *packed;
    int32_t width, pitch, height, gradth;
    double edge, sigma, coeffexp;
    int32_t mode, levels, filtertype;
    // Optional: read the frame's bytes from here (rows source_pitch apart)
    // and only write the result into frame (see core::FrameJob).
    const uint8_t *source = nullptr;
    int64_t source_pitch = 0;
};

// The whole spfilter2 call on the given code path with a team of `threads`
// (0: the default team, default_team_size() threads with dynamic
// adjustment); returns the working width.
int32_t filter_frame(HeldBuffers &held, core::Path path, const CallArgs &a, int threads = 0);

}  // namespace calvane::cpu
