// calvane_estimate_settings through libcalvane's export: errors, the frames
// the filter accepts, and how the estimate follows the speckle it sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "calvane.h"
#include "frames.hpp"
#include "testframes.hpp"

using namespace region_test;

namespace {

calvane_settings estimate(const Image &img, const uint8_t *mask = nullptr) {
    calvane_settings s{};
    EXPECT_EQ(calvane_estimate_settings(img.pixels.data(), img.width, img.width, img.height, mask, &s), 0);
    return s;
}

bool same(const calvane_settings &a, const calvane_settings &b) {
    return a.levels == b.levels && a.sigma == b.sigma && a.gradth == b.gradth && a.edge == b.edge &&
           a.coeffexp == b.coeffexp;
}

bool sane(const calvane_settings &s) {
    return s.levels >= 1 && s.levels <= 9 && std::isfinite(s.sigma) && s.sigma >= 1 && s.sigma < 1000 &&
           s.gradth >= 1 && s.gradth < 1000 && std::isfinite(s.edge) && s.edge >= 0 && s.edge <= 2 &&
           std::isfinite(s.coeffexp) && s.coeffexp >= 0 && s.coeffexp <= 2;
}

TEST(Estimate, RejectsWhatTheFilterRejectsAndLeavesOutUntouched) {
    std::vector<uint8_t> frame(3001 * 20, 100);
    struct Case {
        const char *name;
        const uint8_t *frame;
        int w, pitch, h;
        bool null_out;
    } cases[] = {
        {"null frame", nullptr, 64, 64, 64, false},
        {"null out", frame.data(), 64, 64, 64, true},
        {"width 15", frame.data(), 15, 15, 20, false},
        {"height 15", frame.data(), 20, 20, 15, false},
        {"width 3001", frame.data(), 3001, 3001, 20, false},
        {"height 3001", frame.data(), 16, 16, 3001, false},  // never read: rejected first
        {"width 0", frame.data(), 0, 0, 20, false},
        {"negative height", frame.data(), 20, 20, -20, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calvane_settings out;
        std::memset(&out, 0xA5, sizeof out);
        calvane_settings before;
        std::memcpy(&before, &out, sizeof out);
        EXPECT_EQ(calvane_estimate_settings(c.frame, c.w, c.pitch, c.h, nullptr, c.null_out ? nullptr : &out),
                  -1);
        EXPECT_EQ(std::memcmp(&before, &out, sizeof out), 0);
    }
}

TEST(Estimate, NeverFailsOnAFrameTheFilterAccepts) {
    struct Case {
        std::string name;
        Image img;
        std::vector<uint8_t> mask;  // empty: none
    };
    std::vector<Case> cases;
    auto flat = [](int w, int h, uint8_t v) { return Image{w, h, std::vector<uint8_t>(size_t(w) * h, v)}; };
    cases.push_back({"16x16 speckle", speckle(16, 16, 50), {}});
    cases.push_back({"16x3000 speckle", speckle(16, 3000, 50), {}});
    cases.push_back({"3000x16 speckle", speckle(3000, 16, 50), {}});
    cases.push_back({"40x40 speckle", speckle(40, 40, 50), {}});
    for (int v : {0, 128, 255})
        cases.push_back({"constant " + std::to_string(v), flat(64, 48, uint8_t(v)), {}});
    cases.push_back({"uniform noise", {200, 150, calvane_test::noise_frame(200, 150, 7)}, {}});
    Image ph = speckle(200, 150, 50);
    cases.push_back({"all-zero mask", ph, std::vector<uint8_t>(ph.pixels.size(), 0)});
    std::vector<uint8_t> one_pixel(ph.pixels.size(), 0);
    one_pixel[5000] = 1;
    cases.push_back({"one-pixel mask", ph, one_pixel});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const calvane_settings s = estimate(c.img, c.mask.empty() ? nullptr : c.mask.data());
        EXPECT_TRUE(sane(s)) << s.levels << " " << s.sigma << " " << s.gradth << " " << s.edge << " "
                             << s.coeffexp;
    }
    // Nothing textured to measure: the standard settings.
    for (size_t i : {size_t(4), size_t(5), size_t(6), size_t(8)}) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_TRUE(same(estimate(cases[i].img, cases[i].mask.empty() ? nullptr : cases[i].mask.data()),
                         calvane_standard_settings()));
    }
}

TEST(Estimate, IsDeterministicAndReadsRowsThroughThePitch) {
    const Image img = speckle(320, 240, 50);
    const calvane_settings a = estimate(img);
    EXPECT_TRUE(same(a, estimate(img)));
    // The same frame with padding bytes between rows, and stored bottom-up
    // (negative pitch): the same settings.
    const int pitch = 333;
    std::vector<uint8_t> padded(size_t(pitch) * img.height, 0xEE), flipped(padded.size(), 0x11);
    for (int y = 0; y < img.height; ++y) {
        std::memcpy(&padded[size_t(y) * pitch], &img.pixels[size_t(y) * img.width], size_t(img.width));
        std::memcpy(&flipped[size_t(img.height - 1 - y) * pitch], &img.pixels[size_t(y) * img.width],
                    size_t(img.width));
    }
    calvane_settings b{}, c{};
    ASSERT_EQ(calvane_estimate_settings(padded.data(), img.width, pitch, img.height, nullptr, &b), 0);
    ASSERT_EQ(calvane_estimate_settings(&flipped[size_t(img.height - 1) * pitch], img.width, -pitch,
                                        img.height, nullptr, &c),
              0);
    EXPECT_TRUE(same(a, b));
    EXPECT_TRUE(same(a, c));
}

// The smaller the dynamic range, the stronger the speckle in grey levels:
// the threshold and the gradient threshold follow it.
TEST(Estimate, FollowsTheSpeckleLevel) {
    std::vector<calvane_settings> s;
    for (double dr : {30.0, 40.0, 50.0, 60.0, 70.0}) s.push_back(estimate(speckle(640, 480, dr)));
    for (size_t i = 1; i < s.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LT(s[i].sigma, s[i - 1].sigma);
        EXPECT_LE(s[i].gradth, s[i - 1].gradth);
    }
    // Speckle sd is 5.57 dB: 47 grey levels over 30 dB, 20 over 70 dB.
    EXPECT_GT(s.front().sigma / s.back().sigma, 1.6);
}

// A receiver gain moves every grey level alike: the speckle is the same.
TEST(Estimate, StableUnderAConstantGain) {
    for (double dr : {40.0, 60.0}) {
        SCOPED_TRACE(dr);
        const calvane_settings ref = estimate(speckle(640, 480, dr, 90));
        for (double gain : {-4.0, 4.0}) {
            SCOPED_TRACE(gain);
            const calvane_settings s = estimate(speckle(640, 480, dr, 90, gain));
            EXPECT_EQ(s.levels, ref.levels);
            EXPECT_NEAR(s.sigma / ref.sigma, 1.0, 0.1);
            EXPECT_NEAR(double(s.gradth) / ref.gradth, 1.0, 0.15);
        }
    }
}

// Only the tissue counts: a black border, labels and calipers change
// nothing; a mask selects which tissue is measured.
TEST(Estimate, MeasuresOnlyTexturedTissue) {
    const Image plain = speckle(480, 360, 45, 80);
    const calvane_settings ref = estimate(plain);
    Image framed{640, 480, std::vector<uint8_t>(640 * 480, 0)};
    for (int y = 0; y < 360; ++y)
        std::memcpy(&framed.pixels[size_t(y + 60) * 640 + 80], &plain.pixels[size_t(y) * 480], 480);
    // Other patches of the same tissue: close.
    const calvane_settings f = estimate(framed);
    EXPECT_EQ(f.levels, ref.levels);
    EXPECT_NEAR(f.sigma / ref.sigma, 1.0, 0.12);
    EXPECT_NEAR(double(f.gradth) / ref.gradth, 1.0, 0.15);
    // The same patches with labels and calipers on them: closer still.
    label(framed, 90, 100, 20);
    label(framed, 300, 300, 12);
    for (int k = 0; k < 8; ++k) caliper(framed, 120 + 40 * k, 200);
    const calvane_settings s = estimate(framed);
    EXPECT_EQ(s.levels, f.levels);
    EXPECT_NEAR(s.sigma / f.sigma, 1.0, 0.04);
    // gradth is an integer near 20 here: each of the two rounds by up to
    // half a step.
    EXPECT_NEAR(s.gradth, f.gradth, 0.06 * f.gradth + 1.0);

    // Left half strong speckle, right half weak: the mask picks the half.
    const Image strong = speckle(320, 240, 30), weak = speckle(320, 240, 70);
    Image both{640, 240, std::vector<uint8_t>(640 * 240)};
    std::vector<uint8_t> left(both.pixels.size(), 0), right(both.pixels.size(), 0);
    for (int y = 0; y < 240; ++y) {
        std::memcpy(&both.pixels[size_t(y) * 640], &strong.pixels[size_t(y) * 320], 320);
        std::memcpy(&both.pixels[size_t(y) * 640 + 320], &weak.pixels[size_t(y) * 320], 320);
        std::fill_n(&left[size_t(y) * 640], 320, 1);
        std::fill_n(&right[size_t(y) * 640 + 320], 320, 1);
    }
    EXPECT_NEAR(estimate(both, left.data()).sigma / estimate(strong).sigma, 1.0, 0.1);
    EXPECT_NEAR(estimate(both, right.data()).sigma / estimate(weak).sigma, 1.0, 0.1);
}

// A scan area where few whole patches of the frame's grid fit (a band 40
// rows high between the grid's rows, or tissue cut up by flow and an ROI
// box) is still measured, on patches between the grid's or, where no whole
// patch fits, on patches with a few masked-out pixels left out, rather than
// falling back to the standard settings.
TEST(Estimate, MeasuresANarrowOrCutUpScanArea) {
    const Image img = speckle(320, 240, 45, 80);
    const calvane_settings whole = estimate(img);
    std::vector<uint8_t> band(img.pixels.size(), 0), holes(img.pixels.size(), 1);
    for (int y = 85; y < 125; ++y) std::fill_n(&band[size_t(y) * 320], 320, 1);
    // Thin lines every 34 rows and columns: no patch of the frame's grid
    // is free of them.
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            if ((x + 12) % 34 == 0 || (y + 17) % 34 == 0) holes[size_t(y) * 320 + size_t(x)] = 0;
    // Flow pixels scattered over the tissue (one in 20) and a caliper grid
    // every 24 px: no whole patch anywhere, a few masked pixels in each.
    std::vector<uint8_t> flow(img.pixels.size(), 1), grid(img.pixels.size(), 1);
    for (size_t i = 0; i < flow.size(); ++i) flow[i] = (i * 2654435761u >> 7) % 20 != 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            if (x % 24 == 5 || y % 24 == 5) grid[size_t(y) * 320 + size_t(x)] = 0;
    for (const std::vector<uint8_t> *m : {&band, &holes, &flow, &grid}) {
        const calvane_settings s = estimate(img, m->data());
        EXPECT_FALSE(same(s, calvane_standard_settings()));
        EXPECT_EQ(s.levels, whole.levels);
        EXPECT_NEAR(s.sigma / whole.sigma, 1.0, 0.15);
    }
}

}  // namespace
