// The demo phantom must look like ultrasound: fully developed speckle with
// the statistics of a log-compressed Rayleigh envelope, grains longer across
// the beam than along it, and lesions where the layout puts them.
#include <gtest/gtest.h>

#include <cmath>

#include "phantom.hpp"

using namespace calvane::cli;

namespace {

// Normalised autocorrelation of the background region at a shift.
double correlation(const Image &img, const calvane::region::Rect &r, int dx, int dy) {
    const PixelStats s = region_stats(img, r);
    double acc = 0, n = 0;
    for (int y = r.y; y + dy < r.y + r.h; ++y)
        for (int x = r.x; x + dx < r.x + r.w; ++x) {
            acc += (img.pixels[y * img.width + x] - s.mean) *
                   (img.pixels[(y + dy) * img.width + x + dx] - s.mean);
            n += 1;
        }
    return acc / n / (s.sd * s.sd);
}

TEST(Phantom, IsDeterministicAndSized) {
    const Image a = make_phantom(200, 150), b = make_phantom(200, 150);
    EXPECT_EQ(a.width, 200);
    EXPECT_EQ(a.height, 150);
    EXPECT_EQ(a.pixels, b.pixels);
    EXPECT_NE(make_phantom(200, 150, kPhantomSeed + 1).pixels, a.pixels);
}

TEST(Phantom, LooksLikeUltrasoundSpeckle) {
    for (auto [w, h] : {std::pair{640, 480}, {160, 120}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Image img = make_phantom(w, h);
        const PhantomLayout l = phantom_layout(w, h);
        const PixelStats bg = region_stats(img, l.background);
        // Log-compressed fully developed speckle: the standard deviation of
        // 10 log10 of an exponential variable is 5.57 dB, 28.4 grey levels
        // over 50 dB; the mean sits 2.5 dB below the mean power.
        EXPECT_NEAR(bg.sd, 28.4, 3.0);
        EXPECT_NEAR(bg.mean, (25.0 - 2.5) * 255 / 50, 4.0);
        // The background region is homogeneous: no feature reaches into it.
        for (int y = l.background.y; y < l.background.y + l.background.h; ++y)
            for (int x = l.background.x; x < l.background.x + l.background.w; ++x)
                ASSERT_EQ(phantom_echogenicity_db(l, w, x + 0.5, y + 0.5), 0.0) << x << "," << y;
        // Grains are wider across the beam (x) than along it (y).
        EXPECT_GT(correlation(img, l.background, 3, 0), 0.2);
        EXPECT_LT(correlation(img, l.background, 0, 3), 0.1);
        EXPECT_GT(correlation(img, l.background, 0, 1), 0.2);  // but still correlated
        // Lesions: brighter and darker than the background, the cyst near black.
        const auto inner = [](Disc d) { return Disc{d.cx, d.cy, 0.6 * d.r}; };
        EXPECT_NEAR(disc_stats(img, inner(l.bright)).mean - bg.mean, 10 * 5.1, 8);
        EXPECT_NEAR(disc_stats(img, inner(l.dark)).mean - bg.mean, -10 * 5.1, 8);
        EXPECT_LT(disc_stats(img, inner(l.cyst)).mean, 25);
    }
}

}  // namespace
