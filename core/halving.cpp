/*
 * Samples frame bytes into the working byte image and writes the filtered floats back, filling
 * skipped columns and rows with rounded means of restored neighbours.
 */
#include "halving.hpp"

#include <cstring>

#include "convert.hpp"

namespace calvane::core {

namespace {

// A value limited to 0..255 and truncated; not a number gives 0.
inline uint8_t to_byte(double v) {
    // NaN fails every comparison, so it lands here with the negatives.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return uint8_t(v);
}

}  // namespace

void sample_bytes(const uint8_t *frame, int64_t pitch, Decimation d, int wp, int hp, uint8_t *out) {
    for (int y = 0; y < hp; ++y) {
        // Signed 64-bit offsets, since pitch may be negative; mode 2 reads byte (2x, 2y).
        const uint8_t *row = frame + int64_t(d.fy) * y * pitch;
        uint8_t *dst = out + int64_t(y) * wp;
        for (int x = 0; x < wp; ++x) dst[x] = row[int64_t(d.fx) * x];
    }
}

void restore_halved(const float *img, int64_t stride, int wp, int hp, Decimation d, uint8_t *frame,
                    int64_t pitch, int width, int height) {
    if (d.fx == 1) {
        for (int y = 0; y < hp; ++y)
            truncate_to_bytes(img + y * stride, frame + int64_t(d.fy) * y * pitch, size_t(width));
    } else {
        for (int r = 0; r < hp; ++r) {
            const float *src = img + r * stride;
            uint8_t *row = frame + int64_t(d.fy) * r * pitch;
            for (int x = 0; x < wp; ++x) row[2 * x] = to_byte(src[x]);
            // The sum in single precision, its half in double.
            for (int x = 0; x + 1 < wp; ++x)
                row[2 * x + 1] = to_byte(double(src[x] + src[x + 1]) * 0.5 + 0.5);
            // An even width leaves its last column with one sampled neighbour; e.g. width 8, wp 4:
            // column 7 copies column 6.
            if (width == 2 * wp) row[width - 1] = row[width - 2];
        }
    }
    if (d.fy == 1) return;
    // Reads rows already restored; e.g. height 7 fills rows 1, 3, 5.
    for (int y = 0; y + 2 <= height - 1; y += 2) {
        const uint8_t *a = frame + y * pitch, *b = frame + (y + 2) * pitch;
        uint8_t *o = frame + (y + 1) * pitch;
        // Adding 0.5 before truncation rounds the mean half up: 3 and 4 give 4.
        for (int x = 0; x < width; ++x) o[x] = to_byte((a[x] + b[x]) * 0.5 + 0.5);
    }
    // memmove: with |pitch| below the width the two rows overlap.
    if (height == 2 * hp)
        std::memmove(frame + (height - 1) * pitch, frame + (height - 2) * pitch, size_t(width));
}

}  // namespace calvane::core
