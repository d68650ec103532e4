// The frame's bytes to and from the working image of the GPU back-ends
// (OpenCL and CUDA), which sample and restore on the host: modes 1 and 2
// halve the width, mode 2 the height too (gpu_decimation). Their rounding is
// their own (a double-precision mean, a value that is not a number gives 0)
// and differs from the CPU library's restore_rows in rare last-bit cases, so
// both GPU back-ends share these and not those.
#pragma once

#include <cstdint>

#include "geometry.hpp"

namespace calvane::core {

// Working bytes wp x hp, row stride wp: byte d.fx * x of frame row d.fy * y.
void sample_bytes(const uint8_t *frame, int64_t pitch, Decimation d, int wp, int hp, uint8_t *out);

// The filtered working image (wp x hp floats, row stride `stride`) into the
// width x height frame; only the first `width` bytes of each row are
// written. Sampled positions get the value limited to 0..255 and truncated
// (0 for a value that is not a number). With d.fx == 2 the column between two
// sampled ones gets their mean rounded half up, and the last column of an even
// width copies the one before; with d.fy == 2 likewise for the rows, from the
// restored bytes.
void restore_halved(const float *img, int64_t stride, int wp, int hp, Decimation d, uint8_t *frame,
                    int64_t pitch, int width, int height);

}  // namespace calvane::core
