// Input decimation and output restoration.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "convert.hpp"
#include "geometry.hpp"

using namespace calvane::core;

namespace {

// Restores a working image of w' x h' values into a width x height frame.
std::vector<uint8_t> restore(const std::vector<float> &work, int wp, int hp, int width, int height, int mode,
                             ByteCoding c = {}) {
    // The row pass runs first because restore_between_rows and fill_bottom take only the packed
    // bytes and build their rows from the sampled rows it has written. Packed starts as 0xAB, so a
    // byte no pass writes shows up in the exact comparisons below.
    const Decimation d = decimation_for_mode(mode);
    std::vector<uint8_t> packed(size_t(width) * height, 0xAB);
    restore_rows(work.data(), wp, d, c, packed.data(), width, 0, hp);
    if (d.fy > 1) {
        restore_between_rows(packed.data(), width, d.fy, 0, hp - 1);
        fill_bottom(packed.data(), width, height, d.fy, hp);
    }
    return packed;
}

}  // namespace

TEST(Geometry, WorkingSizePerMode) {
    struct Case {
        int mode, w, h, wp, hp;
    };
    // Each expected size is the extent divided by the mode's factor, rounded up: mode 4 gives 18
    // -> 5 and 40 -> 10, and mode 1 halves only the width (4000 -> 2000). Modes 7 and -1 keep both
    // sizes.
    const Case cases[] = {{2, 101, 50, 51, 25}, {1, 4000, 600, 2000, 600}, {0, 640, 480, 640, 480},
                          {3, 30, 30, 10, 10},  {4, 18, 40, 5, 10},        {7, 33, 17, 33, 17},
                          {-1, 20, 20, 20, 20}, {4, 17, 17, 5, 5}};
    for (const Case &c : cases) {
        const Decimation d = decimation_for_mode(c.mode);
        EXPECT_EQ(working_extent(c.w, d.fx), c.wp) << "mode " << c.mode;
        EXPECT_EQ(working_extent(c.h, d.fy), c.hp) << "mode " << c.mode;
    }
}

TEST(Decimation, SamplesEveryFthByteOnly) {
    const int W = 11, H = 7, pitch = 13;
    std::vector<uint8_t> frame(size_t(pitch) * H);
    // Seven is odd and the frame has fewer than 256 bytes, so every byte is distinct and a sample
    // taken from the wrong offset cannot match by chance.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7 + 3);
    for (int mode : {0, 1, 2, 3, 4}) {
        const Decimation d = decimation_for_mode(mode);
        const int wp = int(working_extent(W, d.fx)), hp = int(working_extent(H, d.fy));
        // The -1 filler makes any working value the decimation skips fail the check.
        std::vector<float> work(size_t(wp) * hp, -1.0f);
        // With pitch 13 and width 11, two padding bytes end each row. The check reads only offsets
        // y*fy*pitch + x*fx, so a sample taken from padding or from the wrong row fails.
        decimate_rows({frame.data(), pitch, W, H}, d, false, wp, work.data(), 0, hp);
        for (int y = 0; y < hp; ++y)
            for (int x = 0; x < wp; ++x)
                ASSERT_EQ(work[size_t(y) * wp + x], float(frame[size_t(y) * d.fy * pitch + x * d.fx]))
                    << "mode " << mode << " at " << x << "," << y;
    }
}

TEST(Restoration, WithoutDecimationTruncates) {
    // With no decimation, values are truncated, not rounded: 0.99 -> 0, 254.99 -> 254, 17.5 -> 17.
    const std::vector<float> work = {0.99f, 254.99f, 255.0f, 0.0f, 17.5f, 100.0f};
    const auto out = restore(work, 3, 2, 3, 2, 0);
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 254, 255, 0, 17, 100}));
}

TEST(Restoration, TruncateToBytesClampsEveryKindOfValue) {
    // The run is converted 16 values at a time with a scalar tail: the special
    // values land in both parts, at every position of a vector.
    const float cases[] = {std::nanf(""), -INFINITY, -1.5f, -0.0f,    0.0f, 0.99f,   1.0f,    127.5f, 254.99f,
                           255.0f,        255.5f,    1e9f,  INFINITY, 3.0f, -1e-30f, 200.25f, 17.0f};
    // Seventeen values cycle over 192 slots. Since 17 leaves 1 mod 16, each round shifts every
    // value one lane over.
    const size_t n = sizeof cases / sizeof cases[0], total = 3 * 64;
    std::vector<float> src(total);
    for (size_t i = 0; i < total; ++i) src[i] = cases[i % n];
    std::vector<uint8_t> out(total, 0xCD);
    truncate_to_bytes(src.data(), out.data(), total);
    for (size_t i = 0; i < total; ++i) {
        const float v = src[i];
        // The expected rule: NaN, negatives and -0 give 0; 255 and above give 255; anything else
        // is truncated. !(v >= 0) is what sends NaN to 0.
        const uint8_t want = !(v >= 0.0f) ? 0 : v >= 255.0f ? 255 : uint8_t(v);
        EXPECT_EQ(out[i], want) << "value " << v << " at " << i;
    }
}

TEST(Restoration, HalfwayValuesRoundUpSampledOnesTruncate) {
    // Two neighbours of 254.5: 254 where sampled, 255 between them.
    const std::vector<float> work = {254.5f, 254.5f};
    // In mode 1 two working values fill three columns: 0 and 2 are sampled, and column 1 is the
    // rounded mean.
    const auto out = restore(work, 2, 1, 3, 1, 1);
    EXPECT_EQ(out, (std::vector<uint8_t>{254, 255, 254}));
}

TEST(Restoration, RowPassFormulasPerFactor) {
    // a = 10, b = 20 between sampled columns, last column sampled.
    const std::vector<float> work = {10.0f, 20.0f};
    // Factor 2: (10 + 20) / 2 = 15.
    EXPECT_EQ(restore(work, 2, 1, 3, 1, 1), (std::vector<uint8_t>{10, 15, 20}));
    // factor 3: (a/3 + a/3 + b/3) + 0.5 -> 13.83 -> 13; (2b + a)/3 + 0.5 = 17.17 -> 17
    EXPECT_EQ(restore(work, 2, 1, 4, 1, 3), (std::vector<uint8_t>{10, 13, 17, 20}));
    // factor 4: 12.5+.5 -> 13, 15.5 -> 15, 17.5+.5 -> 18
    EXPECT_EQ(restore(work, 2, 1, 5, 1, 4), (std::vector<uint8_t>{10, 13, 15, 18, 20}));
}

TEST(Restoration, RightColumnsAndBottomRowsCopyTheLastSampled) {
    struct Case {
        int mode, width, copies;
    };
    // columns past f*(W'-1) copy it: every row of the right-edge table
    const Case cases[] = {{2, 6, 1},  {2, 5, 0},  {3, 9, 2},  {3, 8, 1}, {3, 7, 0},
                          {4, 12, 3}, {4, 11, 2}, {4, 10, 1}, {4, 9, 0}, {1, 6, 1}};
    for (const Case &c : cases) {
        const Decimation d = decimation_for_mode(c.mode);
        const int wp = int(working_extent(c.width, d.fx));
        // Only the first row is checked here, so with vertical decimation any height that holds
        // two sampled rows plus the copies will do.
        const int height = d.fy == 1 ? 1 : d.fy * 2 + c.copies;  // any height: rows tested below
        const int hp = int(working_extent(height, d.fy));
        std::vector<float> work(size_t(wp) * hp);
        // Each sample is 10 * column + 40 * row, so a copy of the wrong column shows.
        for (size_t i = 0; i < work.size(); ++i) work[i] = float(10 * (i % wp) + 40 * (i / wp));
        const auto out = restore(work, wp, hp, c.width, height, c.mode);
        // Example: mode 4, width 12 gives wp 3 and a last sampled column 8, so columns 9..11
        // (three copies) must repeat it.
        const int last = d.fx * (wp - 1);
        EXPECT_EQ(c.width - 1 - last, c.copies) << "mode " << c.mode << " width " << c.width;
        for (int x = last + 1; x < c.width; ++x) EXPECT_EQ(out[x], out[last]);
    }
    // bottom rows: mode 3 with height 30 -> rows 28, 29 copy row 27
    const int wp = 4, hp = 10, width = 12, height = 30;
    std::vector<float> work(size_t(wp) * hp);
    for (size_t i = 0; i < work.size(); ++i) work[i] = float(i * 3 % 250);
    const auto out = restore(work, wp, hp, width, height, 3);
    for (int y : {28, 29})
        for (int x = 0; x < width; ++x) EXPECT_EQ(out[size_t(y) * width + x], out[27 * width + x]);
}

TEST(Restoration, VerticalPassWorksOnBytesInDoublePrecision) {
    // Column values 10 (row 0) and 21 (row f): the rows between follow the
    // byte formulas of each factor.
    struct Case {
        int mode;
        std::vector<uint8_t> column;
    };
    const Case cases[] = {{2, {10, 16, 21}},           // (10+21+1)/2 = 16
                          {3, {10, 14, 17, 21}},       // 10/3*2+7+.5 = 14.17; 7+14+.5=17.83->17
                          {4, {10, 13, 16, 18, 21}}};  // 12.75+.5, 16, 18.25+.5
    for (const Case &c : cases) {
        const Decimation d = decimation_for_mode(c.mode);
        // Width 1 and height fy + 1 leave only rows 0 and fy sampled, so every other row comes
        // from the vertical formula alone.
        const int height = d.fy + 1, width = 1;
        const std::vector<float> work = {10.0f, 21.0f};
        const auto out = restore(work, 1, 2, width, height, c.mode);
        EXPECT_EQ(out, c.column) << "mode " << c.mode;
    }
}

TEST(Restoration, ModeTwoOddSizesAgreeWithTheWorkedExample) {
    // W = 101, H = 50: columns 1..99 odd interpolated, 100 sampled; row 49
    // copies row 48.
    const int width = 101, height = 50, wp = 51, hp = 25;
    std::vector<float> work(size_t(wp) * hp);
    for (int y = 0; y < hp; ++y)
        for (int x = 0; x < wp; ++x) work[size_t(y) * wp + x] = float((x * 5 + y * 9) % 256);
    const auto out = restore(work, wp, hp, width, height, 2);
    // Even rows and columns are sampled and must hold the truncated working value, for example (x,
    // y) = (100, 48) takes work[24 * 51 + 50].
    for (int y = 0; y < height - 1; y += 2)
        for (int x = 0; x < width; x += 2)
            ASSERT_EQ(out[size_t(y) * width + x], uint8_t(work[size_t(y / 2) * wp + x / 2]));
    for (int x = 0; x < width; ++x) EXPECT_EQ(out[49 * width + x], out[48 * width + x]);
}

TEST(Restoration, SignedCodingRoundsDown) {
    // Bytes are read back as int8_t. Sampled values truncate toward zero (-127.9 -> -127, -0.5 ->
    // 0). Values between take floor(mean + 0.5): the -127.9 pair gives floor(-127.4) = -128, and
    // (-3, -2) gives floor(-2) = -2.
    const ByteCoding s{-128, 127, true};
    struct Case {
        float a, b;
        int sampled, between;
    };
    const Case cases[] = {{1, 2, 1, 2},
                          {-3, -2, -3, -2},
                          {-2, -2, -2, -2},
                          {-128, -128, -128, -128},
                          {127, 127, 127, 127},
                          {-0.5f, 0, 0, 0},
                          {-127.9f, -127.9f, -127, -128}};
    for (const Case &c : cases) {
        const auto out = restore({c.a, c.b}, 2, 1, 3, 1, 1, s);
        EXPECT_EQ(int8_t(out[0]), c.sampled) << c.a << " " << c.b;
        EXPECT_EQ(int8_t(out[1]), c.between) << c.a << " " << c.b;
    }
}

TEST(FinalCopy, WritesWidthBytesPerRowOnly) {
    const int W = 5, H = 3;
    std::vector<uint8_t> packed(W * H);
    for (int i = 0; i < W * H; ++i) packed[i] = uint8_t(i);
    // Pitch 5 packs the rows tightly, pitch 8 leaves three gap bytes per row, and pitch -8 stores
    // the rows bottom-up.
    for (int64_t pitch : {int64_t(5), int64_t(8), int64_t(-8)}) {
        std::vector<uint8_t> buf(8 * H, 0xEE);
        // For the negative pitch, base points at the last row of the buffer, so rows 1 and 2 fall
        // at lower addresses inside it.
        uint8_t *base = pitch < 0 ? buf.data() + 8 * (H - 1) : buf.data();
        copy_rows_out(packed.data(), {base, pitch, W, H}, 0, H);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < 8; ++x) {
                const uint8_t got = base[y * pitch + x];
                // The bytes from W to 7 must keep 0xEE when there is a gap. At pitch 5 they are
                // the next row's bytes, so they go unchecked.
                if (x < W) {
                    EXPECT_EQ(got, packed[y * W + x]);
                } else if (pitch != 5) {
                    EXPECT_EQ(got, 0xEE);
                }
            }
    }
}
