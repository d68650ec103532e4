// The GPU back-ends' restoration of a frame filtered with levels <= 0 (the
// working image is then the sampled bytes), written byte by byte in the
// documented order. Rows may overlap (|pitch| below the width): the sampled
// bytes are read first, then rows are written in order, each read seeing the
// bytes written before it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testframes.hpp"

namespace calvane_test {

// `frame` points at row 0; rows are `pitch` bytes apart (negative allowed).
inline void restore_levels0_reference(uint8_t *frame, int w, int pitch, int h, int mode) {
    const int fx = (mode == 1 || mode == 2) ? 2 : 1, fy = mode == 2 ? 2 : 1;
    const int W1 = (w + fx - 1) / fx, H1 = (h + fy - 1) / fy;
    auto at = [&](int x, int y) -> uint8_t & { return frame[int64_t(y) * pitch + x]; };
    std::vector<uint8_t> img(size_t(W1) * H1);
    for (int y = 0; y < H1; ++y)
        for (int x = 0; x < W1; ++x) img[size_t(y) * W1 + x] = at(fx * x, fy * y);
    if (fx == 1) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) at(x, y) = img[size_t(y) * W1 + x];
        return;
    }
    for (int r = 0; r < H1; ++r) {
        const uint8_t *src = &img[size_t(r) * W1];
        const int y = fy * r;
        for (int x = 0; x < W1; ++x) at(2 * x, y) = src[x];
        for (int x = 0; x + 1 < W1; ++x) at(2 * x + 1, y) = uint8_t((src[x] + src[x + 1] + 1) / 2);
        if (w == 2 * W1) at(w - 1, y) = at(w - 2, y);
    }
    if (mode != 2) return;
    for (int y = 0; y + 2 <= h - 1; y += 2)
        for (int x = 0; x < w; ++x) at(x, y + 1) = uint8_t((at(x, y) + at(x, y + 2) + 1) / 2);
    if (h == 2 * H1) {
        std::vector<uint8_t> row(static_cast<size_t>(w));
        for (int x = 0; x < w; ++x) row[size_t(x)] = at(x, h - 2);
        for (int x = 0; x < w; ++x) at(x, h - 1) = row[size_t(x)];
    }
}

// Runs `filter(row0, w, pitch, h, mode)` (levels 0; returns whether the call
// succeeded) over frames whose rows overlap, bottom-up ones included, and
// compares every byte of the buffer with the reference.
template <class Filter>
void expect_overlapping_rows_restored(Filter filter) {
    struct Case {
        int w, h, pitch, mode;
    };
    const Case cases[] = {
        {64, 32, 63, 2}, {64, 32, -63, 2}, {64, 31, 63, 2},  {65, 32, 40, 2},
        {64, 20, 50, 1}, {64, 20, 50, 0},  {64, 20, -50, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " mode " << c.mode);
        const int ap = c.pitch < 0 ? -c.pitch : c.pitch;
        const size_t span = size_t(ap) * size_t(c.h - 1) + size_t(c.w);
        std::vector<uint8_t> buf = noise_frame(int(span), 1, 3), want = buf;
        const size_t row0 = c.pitch < 0 ? span - size_t(c.w) : 0;
        EXPECT_TRUE(filter(buf.data() + row0, c.w, c.pitch, c.h, c.mode));
        restore_levels0_reference(want.data() + row0, c.w, c.pitch, c.h, c.mode);
        EXPECT_EQ(buf, want);
    }
}

}  // namespace calvane_test
