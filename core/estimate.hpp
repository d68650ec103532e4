// Filter settings estimated from a frame: robust statistics of its speckle
// texture, mapped to the five settings by numbers calibrated on a phantom
// family (scripts/quality/).
#pragma once

#include <cstdint>

#include "calvane.h"

namespace calvane::core {

// What the estimate measures on the textured tissue of a frame. All values
// come from up to kEstimatePatches square patches laid on a grid; patches
// that hold background, overlays, saturated or masked-out pixels are left
// out, and every statistic is a median over what remains.
struct FrameStats {
    int patches = 0;  // textured patches measured (0: nothing to measure)
    double mean = 0;  // median of the patch medians (grey levels)
    double sd = 0;    // median of the patches' robust sd (interquartile range / 1.349): the speckle level
    double grad = 0;  // median sqrt(mu1) of the level-0 edge map's structure tensor
};

constexpr int kEstimatePatches = 16;  // patches measured at most
constexpr int kMinPatches = 3;        // fewer textured patches: calvane_standard_settings()

// Measures a frame: width x height bytes, rows pitch bytes apart (pitch may
// be negative); mask is null or width x height bytes (stride width), nonzero
// where pixels count. The frame must be one the filter accepts (16..3000 on
// both axes). Deterministic: the same frame gives the same numbers on every
// processor (plain scalar arithmetic, no code-path choice).
FrameStats measure_frame(const uint8_t *frame, int width, int64_t pitch, int height, const uint8_t *mask);

// The mapping from the measurements to the settings, calibrated by
// scripts/quality/calibrate.py on its phantom family and held to real
// scanner frames (the numbers are in calibration.json beside it; a test
// checks that they are these). One smooth rule for every frame, so that
// settings follow the measurements continuously and a constant gain, which
// scales sd and grad alike, scales sigma and gradth with them:
//   sigma  = sigma_per_sd x sd, the shrinkage threshold above the speckle;
//   gradth = gradth_per_grad x grad: the edge map's level-0 threshold
//            (5 x gradth) sits at a fixed fraction of the speckle's own
//            gradient level, low enough that the coarse levels mark lesion
//            and tissue boundaries whose contrast is below the speckle's;
//   levels, edge, coeffexp: constants. Four levels, not five: a fifth
//            level's threshold (16 x sigma) erases anatomy coarser than
//            the speckle, which real frames have and the phantoms' truth
//            does not; coeffexp tilts the detail gain towards the coarse
//            levels, which keeps the finest speckle that the edge map lets
//            through from showing.
struct EstimateMapping {
    double sigma_per_sd, gradth_per_grad;
    int levels;
    double edge, coeffexp;
};
constexpr EstimateMapping kMapping{0.75, 0.12, 4, 0.2, 1.5};

// Frames with too little to measure (fewer than kMinPatches textured
// patches, or patches too small for the edge map's tensor) get
// calvane_standard_settings().
calvane_settings settings_from_stats(const FrameStats &st);

}  // namespace calvane::core
