// The call contract of spfilter2, through the shared library itself.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <cmath>
#include <vector>

#include "calvane.h"
#include "testframes.hpp"

namespace {

struct Frame {
    int w, h, pitch;
    // Declared before bytes, so pitch is already resolved when speckle_frame receives it in the
    // initialiser list.
    std::vector<uint8_t> bytes, packed;
    // A pitch of 0 means a pitch equal to the width; packed starts as a fill byte so an untouched
    // output stays recognisable.
    Frame(int w_, int h_, int pitch_ = 0, uint32_t seed = 3)
        : w(w_),
          h(h_),
          pitch(pitch_ ? pitch_ : w_),
          bytes(calvane_test::speckle_frame(w_, h_, seed, pitch)),
          packed(size_t(w_) * h_, 0x5A) {}
    int32_t filter(int mode = 0, int levels = 4, int filtertype = 6, double sigma = 8, double edge = 0.2,
                   double coeffexp = 0.5, int gradth = 4) {
        // spfilter2 takes its settings in a different order from filter's parameters: gradth,
        // edge, sigma, coeffexp, then mode, levels and filtertype.
        return spfilter2(bytes.data(), packed.data(), w, pitch, h, gradth, edge, sigma, coeffexp, mode,
                         levels, filtertype);
    }
};

}  // namespace

TEST(Contract, SizeTestAndResult) {
    struct Case {
        int w, h, mode, result;
        bool filtered;
    };
    // The result is the width reduced by the mode and rounded up (101 in mode 2 gives 51, 300 in
    // mode 4 gives 75), returned whether or not the frame is filtered; the size check uses the
    // reduced size, so 4000 wide fails in mode 0 but passes in mode 1, and 3000 passes where 3001
    // fails.
    const Case cases[] = {
        {101, 50, 2, 51, true},     {4000, 600, 1, 2000, true}, {4000, 600, 0, 4000, false},
        {300, 3300, 3, 100, false}, {300, 40, 4, 75, false},    {15, 100, 0, 15, false},
        {16, 16, 0, 16, true},      {3000, 16, 0, 3000, true},  {3001, 16, 0, 3001, false},
        {100, 15, 0, 100, false},   {64, 30, 2, 32, false},     {64, 32, 2, 32, true},
    };
    for (const Case &c : cases) {
        Frame f(c.w, c.h);
        const auto before = f.bytes;
        EXPECT_EQ(f.filter(c.mode), c.result) << c.w << "x" << c.h << " mode " << c.mode;
        EXPECT_EQ(f.bytes != before, c.filtered) << c.w << "x" << c.h << " mode " << c.mode;
        // A rejected frame leaves packed at its fill bytes; a filtered frame is also written into
        // packed.
        if (!c.filtered) {
            EXPECT_EQ(f.packed, std::vector<uint8_t>(f.packed.size(), 0x5A));
        } else {
            EXPECT_EQ(f.packed, f.bytes);
        }
    }
}

TEST(Contract, NullBuffersAndWildArgumentsTouchNothing) {
    Frame f(64, 64);
    const auto before = f.bytes;
    // A null buffer still gives the size result (64 in mode 0, 32 in mode 2) and writes to neither
    // buffer.
    EXPECT_EQ(spfilter2(nullptr, f.packed.data(), 64, 64, 64, 4, 0.2, 8, 0.5, 0, 4, 6), 64);
    EXPECT_EQ(spfilter2(f.bytes.data(), nullptr, 64, 64, 64, 4, 0.2, 8, 0.5, 2, 4, 6), 32);
    EXPECT_EQ(f.bytes, before);
    EXPECT_EQ(f.packed, std::vector<uint8_t>(f.packed.size(), 0x5A));
    const int32_t wild[] = {INT_MIN, -1, 0, 1, INT_MAX};
    for (int32_t w : wild)
        for (int32_t h : wild)
            for (int mode : {0, 1, 4, INT_MIN}) {
                // The results for these values are ignored; the test only checks that there is no
                // crash and that bytes stays unchanged.
                const int32_t r =
                    spfilter2(f.bytes.data(), f.packed.data(), w, 64, h, 4, 0.2, 8, 0.5, mode, 4, 6);
                (void)r;
            }
    EXPECT_EQ(f.bytes, before);
    // In mode 4 the result is the rounded-up quarter computed in 64 bits, so INT_MAX gives
    // (INT_MAX + 3) / 4 without overflow.
    EXPECT_EQ(spfilter2(f.bytes.data(), f.packed.data(), INT_MAX, 64, 64, 0, 0, 0, 0, 4, 0, 0),
              int32_t((int64_t(INT_MAX) + 3) / 4));
}

TEST(Contract, NonFiniteSettingsAndOutOfRangeLevels) {
    const double inf = INFINITY, nan = NAN;
    for (double v : {nan, inf, -inf, 1e300, -1e300}) {
        Frame f(80, 60);
        f.filter(0, 4, 6, v, v, v, INT_MIN);
        for (uint8_t b : f.bytes) (void)b;  // no crash; every byte is some value
    }
    // Level counts above 9 must give the same bytes as 9.
    for (int levels : {10, 100, INT_MAX}) {
        Frame a(120, 90), b(120, 90);
        a.filter(0, levels);
        b.filter(0, 9);
        EXPECT_EQ(a.bytes, b.bytes) << levels;
    }
}

TEST(Contract, FallbacksOfTheSettings) {
    Frame ref(96, 64);
    ref.filter(0, 3, 6, 1.0);
    // Filtertypes 7, -3 and 100, and sigmas 0.5, NaN and -4, must each give the bytes of
    // filtertype 6 with sigma 1; filtertype 2 must differ.
    for (int ft : {7, -3, 100}) {
        Frame f(96, 64);
        f.filter(0, 3, ft, 1.0);
        EXPECT_EQ(f.bytes, ref.bytes) << "filtertype " << ft;
    }
    for (double sigma : {0.5, double(NAN), -4.0}) {
        Frame f(96, 64);
        f.filter(0, 3, 6, sigma);
        EXPECT_EQ(f.bytes, ref.bytes) << "sigma " << sigma;
    }
    Frame eight(96, 64);
    eight.filter(0, 3, 2, 1.0);
    EXPECT_NE(eight.bytes, ref.bytes);
}

TEST(Contract, NoLevelsOnlyConvertsAndRestores) {
    // With no levels a mode 0 frame comes back unchanged, and in mode 2 the pixels at even rows
    // and columns do.
    for (int levels : {0, -5}) {
        Frame f(77, 41);
        const auto before = f.bytes;
        f.filter(0, levels);
        EXPECT_EQ(f.bytes, before);
        // mode 2: sampled pixels come back unchanged
        Frame g(77, 41);
        const auto src = g.bytes;
        g.filter(2, levels);
        for (int y = 0; y < 41; y += 2)
            for (int x = 0; x < 77; x += 2) ASSERT_EQ(g.bytes[y * 77 + x], src[y * 77 + x]);
    }
}

TEST(Contract, PitchBeyondWidthAndBottomUpRows) {
    const int w = 90, h = 70, pitch = 100;
    Frame padded(w, h, pitch, 8);
    Frame plain(w, h, 0, 8);
    padded.filter(1, 4);
    plain.filter(1, 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < pitch; ++x) {
            const uint8_t b = padded.bytes[size_t(y) * pitch + x];
            if (x < w) {
                ASSERT_EQ(b, plain.bytes[size_t(y) * w + x]);
            } else {
                // The padding past the width must still read 0xEE after filtering.
                ASSERT_EQ(b, 0xEE) << "padding byte " << x << " of row " << y;
            }
        }
    // A negative pitch walks the rows upwards from the last row in memory.
    std::vector<uint8_t> flipped(size_t(w) * h), packed(size_t(w) * h);
    const auto src = calvane_test::speckle_frame(w, h, 8);
    for (int y = 0; y < h; ++y)
        std::copy(src.begin() + y * w, src.begin() + (y + 1) * w, flipped.begin() + (h - 1 - y) * w);
    // The pointer goes to the last row in memory and the pitch is -w, so the rows are read
    // upwards, and flipped must equal plain in reversed row order.
    spfilter2(flipped.data() + size_t(h - 1) * w, packed.data(), w, -w, h, 4, 0.2, 8, 0.5, 1, 4, 6);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(flipped[size_t(h - 1 - y) * w + x], plain.bytes[size_t(y) * w + x]);
}

// The header's version macros agree with each other, with the build's project
// version and with what the loaded library reports.
TEST(Version, HeaderLibraryAndBuildAgree) {
    // The major, minor and patch numbers joined with dots must equal the version string.
    const std::string parts = std::to_string(CALVANE_VERSION_MAJOR) + "." +
                              std::to_string(CALVANE_VERSION_MINOR) + "." +
                              std::to_string(CALVANE_VERSION_PATCH);
    EXPECT_EQ(parts, CALVANE_VERSION_STRING);
    EXPECT_STREQ(CALVANE_PROJECT_VERSION, CALVANE_VERSION_STRING);
    ASSERT_NE(calvane_version(), nullptr);
    EXPECT_STREQ(calvane_version(), CALVANE_VERSION_STRING);
}
