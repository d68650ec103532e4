// The OpenCL filter entry behind spfilter2imcl: geometry, buffer set, input
// staging, launch sequence, read-back and output restoration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cllaunch.h"

namespace calvane::opencl {

constexpr int kMaxLevels = 10;
constexpr int kMaxWorkingSize = 3000;

// Working geometry and the layout of the buffer set, all sizes in floats.
struct Layout {
    int W1 = 0, H1 = 0, n = 0;  // W', H', level count
    int w[kMaxLevels + 1] = {}, h[kMaxLevels + 1] = {}, p[kMaxLevels + 1] = {};
    size_t E = 0, I = 0;        // image plane, scratch plane
    size_t B[kMaxLevels] = {};  // band plane of each level
    size_t staging_origin = 0, staging_reserve = 0;
    size_t total = 0;  // T
};

// Fills `lay` for a frame of width x height; false for empty frames.
bool make_layout(int width, int height, int mode, int levels, Layout *lay);

// Per-level parameters of the OpenCL filter.
struct LevelParams {
    float edge, gradth2, sigma, coeff;
};
void level_params(float edge, float gradth5, float sigma, float coeffexp, int n, LevelParams out[kMaxLevels]);

// Writes the filtered working image (row stride P0 floats) into frame.
void restore_output(const float *img, const Layout &lay, int width, int height, int mode, uint8_t *frame,
                    int64_t pitch);

// Everything a test may want to see of one call.
struct Probe {
    std::vector<float> floats;                   // the working image before restoration, P0 x H'
    std::vector<LaunchRecord> *trace = nullptr;  // every launch, when set
    int buffer_sets_created = 0;                 // counts creations of the buffer set
};

// One call of spfilter2imcl. Calls from several threads take turns (one
// process-wide lock); no exception leaves it (a failed host allocation gives
// -1, frame untouched).
int32_t filter(uint8_t *frame, const void *hostblock, int32_t width, int32_t pitch, int32_t height,
               int32_t gradth, double edge, double sigma, double coeffexp, int32_t mode, int32_t levels,
               Probe *probe);

}  // namespace calvane::opencl
