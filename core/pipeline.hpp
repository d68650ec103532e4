// The filter proper on a working image: analysis of every level, then per
// level from the coarsest (noedge reset, edge map, shrinkage, synthesis), then
// the clamp. Shared by libcalvane and the variants, whose differences are
// the parameters below.
#pragma once

#include <cstdint>

#include "convert.hpp"
#include "filterbank.hpp"
#include "geometry.hpp"
#include "kernels/kernels.hpp"
#include "parallel.hpp"
#include "team.hpp"

namespace calvane::core {

// Where the planes live: held buffers of the library, per-call buffers of a
// variant, or the caller's work area.
//
// The detail bands of level i, named by the axis whose high-pass they hold
// (x, along a row, is the fast axis; y, across rows, the slow one). For an
// image as a [rows, columns] array, PyWavelets' dwt2 in symmetric mode gives
// the same bands as cV (hi_fast), cH (hi_slow) and cD (hi_both)
// (tests/core/check_dwt.py compares them).
struct Planes {
    float *work = nullptr;            // working image, wp x hp; the approximation between levels
    float *hi_fast[kMaxLevels] = {};  // high-pass along the fast axis, low-pass along the slow
    float *hi_slow[kMaxLevels] = {};  // high-pass along the slow axis, low-pass along the fast
    float *hi_both[kMaxLevels] = {};  // high-pass along both axes
    float *s[5] = {};                 // scratch planes S1..S5 (padded plane size)
    uint8_t *noedge = nullptr;        // per band position: nonzero off edges (shrunk), 0 on edges
};

// Planes carved from one block laid out as plane_layout(); `noedge` separately.
Planes planes_in_block(float *block, const PlaneLayout &layout, int levels, uint8_t *noedge);

// The call's filter arguments in the form the pipeline uses (floats, limits
// applied); the per-level values derive from them (params.hpp).
struct FilterParams {
    int levels = 0;      // 0..kMaxLevels
    float sigma = 1.0f;  // level-0 threshold, >= 1
    float coeffexp = 0.0f;
    float edge = 0.0f;
    float gradth5 = 0.0f;  // level-0 gradient threshold (5 x gradth)
    float clamp_lo = 0.0f, clamp_hi = 255.0f;
};

// From the call's arguments: sigma raised to at least 1 (NaN too),
// 5 x gradth, levels limited to 0..kMaxLevels, clamp to [0, 255].
FilterParams filter_params_from_call(int32_t gradth, double edge, double sigma, double coeffexp,
                                     int32_t levels);

// The memory a frame of working size wp x hp at `levels` levels with filter
// length L uses in `p`, plane by plane, each from its start (the largest
// level's extent): into `out` (kMaxWarmRanges entries); returns how many.
int frame_memory(const Planes &p, int wp, int hp, int levels, int L, MemoryRange *out);

// Runs the filter on planes.work in place. Every thread of a job calls it
// with its crew (or one thread with a lone Crew); it returns when all its
// steps are done.
void run_pipeline(Crew &crew, const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                  const FilterParams &s);

// A frame's way through the filter: which bytes are sampled into the working
// image and how the result is coded back.
struct FrameJob {
    FrameView frame;  // the caller's frame (width x height, pitch)
    uint8_t *packed;  // width x height bytes
    Decimation dec;
    ByteCoding coding{};  // range and signedness of the bytes in and out
    // When set, the bytes filtered are read from here (frame's size, rows
    // source_pitch apart) and frame only receives the result: a caller whose
    // input must stay untouched saves copying it into the frame first.
    const uint8_t *source = nullptr;
    int64_t source_pitch = 0;
};

// The whole frame as one job of `team` (NULL: the calling thread alone):
// decimation into planes.work (wp x hp), the pipeline, restoration into
// `packed`, and the copy into the frame.
void filter_frame_planes(Team *team, const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                         const FilterParams &s, const FrameJob &job);

}  // namespace calvane::core
