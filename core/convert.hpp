// Conversions between the caller's bytes and the working image: input
// decimation, output restoration by interpolation, and the final copy.
// Every function handles a range of lines so it can run in split_lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "geometry.hpp"

namespace calvane::core {

// How the frame's bytes are coded: the range of values and whether they are
// two's-complement signed (read so by the decimation, written so by the
// restoration).
struct ByteCoding {
    int lo = 0, hi = 255;
    bool is_signed = false;
};

// Frame rows: byte (x, y) of the frame is at frame + y * pitch + x.
struct FrameView {
    uint8_t *data;
    int64_t pitch;
    int width, height;
    uint8_t *row(int y) const { return data + int64_t(y) * pitch; }
};

// Working rows [y0, y1) (wp x hp) from the frame, sampled every d.fx-th
// column of every d.fy-th row.
void decimate_rows(const FrameView &frame, Decimation d, bool is_signed, int wp, float *work, int y0, int y1);

// dst[i] = src[i] limited to 0..255 and truncated, 0 for a value that is
// not a number; 16 values at a time. src and dst do not overlap.
void truncate_to_bytes(const float *src, uint8_t *dst, size_t n);

// Row pass: the sampled output rows of working rows [y0, y1) into `packed`
// (stride width): sampled columns truncated, the columns between them
// interpolated along the row, the columns past the last sampled one copied.
void restore_rows(const float *work, int wp, Decimation d, ByteCoding c, uint8_t *packed, int width, int y0,
                  int y1);

// Vertical pass on bytes: the rows between sampled rows d.fy*j and
// d.fy*(j+1), for pairs j in [j0, j1).
void restore_between_rows(uint8_t *packed, int width, int fy, int j0, int j1);

// Rows below the last sampled row f*(hp-1) copied from it.
void fill_bottom(uint8_t *packed, int width, int height, int fy, int hp);

// frame row y = packed row y, for y in [y0, y1); bytes past `width` untouched.
void copy_rows_out(const uint8_t *packed, const FrameView &frame, int y0, int y1);

}  // namespace calvane::core
