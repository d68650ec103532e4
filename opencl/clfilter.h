// The OpenCL filter entry behind spfilter2imcl: buffer set, input staging,
// launch sequence, read-back and output restoration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cllaunch.h"
#include "geometry.hpp"

namespace calvane::opencl {

// Writes the filtered working image (layout g, row stride g.pitch[0] floats)
// into frame. Without decimation and with pitch == g.pitch[0] the rows go
// back in one run, the padding bytes of each row included.
void restore_output(const float *img, const calvane::core::GpuLayout &g, int width, int height, int mode,
                    uint8_t *frame, int64_t pitch);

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
