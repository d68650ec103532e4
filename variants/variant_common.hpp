// The front shared by the imaging-mode variants. Each variant is the core
// pipeline on the SSE path with a handful of parameters of its own (clamp
// range, pixel coding, row rules, where the float planes live); this file
// holds those parameters and the one call that all three exports make.
#pragma once

#include <cstdint>

#include "filterbank.hpp"
#include "geometry.hpp"
#include "pipeline.hpp"

namespace calvane::variants {

struct Traits {
    core::ByteCoding coding;  // range of the working image and of the result bytes;
                              // is_signed: bytes in and out are two's complement
    int min_height;           // fewer rows: the call returns at once
    int eight_tap_below;      // fewer rows force the 8-tap filter (0: never)
    bool columns_need_taps;   // columns, like rows, need L - 1 samples
    bool caller_workarea;     // float planes come from the caller's block
};

// Power-Doppler: bytes 0..255 in, 0..127 out; down to 3 rows, whose short
// columns the slow-axis analysis extends by repeating their end samples.
constexpr Traits kPdi{{0, 127, false}, 3, 16, false, false};
// Colour-flow: the power-Doppler rules on signed bytes, -128..127.
constexpr Traits kCfm{{-128, 127, true}, 3, 16, false, false};
// Greyscale in the caller's work area: 0..255, the symmetric extension on
// both axes, filtertype never overridden.
constexpr Traits kM{{0, 255, false}, 1, 0, true, true};

// The arguments of a variant call (workarea only for the work-area variant).
struct Call {
    uint8_t *frame;
    uint8_t *packed;
    float *workarea;
    int32_t width, pitch, height, gradth;
    double edge, sigma, coeffexp;
    int32_t mode, levels, filtertype;
};

// What a call filters with, or filters == false when it must leave every
// buffer untouched.
struct CallPlan {
    bool filters = false;
    int wp = 0, hp = 0;  // working width (mode 1 halves it) and height
    core::Decimation dec;
    int selector = 6;
    core::Filters filters_bank;
    core::FilterParams params;
};

CallPlan plan_call(const Traits &t, const Call &c);

// The whole call: plan, per-call buffers, the pipeline on the SSE kernels,
// restoration into packed and the copy into frame. Returns whether the frame
// was filtered; on false nothing the caller owns was written.
bool filter_call(const Traits &t, const Call &c);

// Test hook: the next filter_call fails its last allocation, as if memory
// had run out.
void fail_next_allocation();

}  // namespace calvane::variants
