// Edge map and detail shrinkage.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kernel_steps.hpp"
#include "per_path.hpp"
#include "testframes.hpp"

using namespace core_test;

namespace {

// yr holds the output plane and noedge a flag per pixel, both w*h in row-major order; the
// reference leaves noedge at 1 wherever it keeps the input value and sets 0 where the edge step
// rewrote the pixel.
struct EdgeResult {
    std::vector<float> yr;
    std::vector<uint8_t> noedge;
};

// The edge map through a kernel table, on the calling thread.
EdgeResult edge_map(Path p, const std::vector<float> &xr, int w, int h, float gradth, float edge) {
    const KernelTable &k = kernels_for(p);
    const size_t n = size_t(w) * h;
    std::vector<float> a(n), b(n), e(n);
    // The outputs start at -7 and 1 rather than copies of xr, so on the exact paths any position
    // the kernel fails to write differs from the reference, which copies xr into yr.
    EdgeResult r{std::vector<float>(n, -7.0f), std::vector<uint8_t>(n, 1)};
    // The trailing 0, h pass the whole row span, so one call on this thread fills a, b and e
    // before edge_enhance reads them; the two calls must keep this order.
    k.edge_products(xr.data(), w, h, a.data(), b.data(), e.data(), 0, h);
    // The threshold is passed already squared, as the reference compares mu1 against gradth *
    // gradth.
    k.edge_enhance(xr.data(), w, h, a.data(), b.data(), e.data(), gradth * gradth, edge, r.yr.data(),
                   r.noedge.data(), 0, h);
    return r;
}

// An independent reference written plane by plane, step by step.
EdgeResult edge_map_reference(const std::vector<float> &xr, int w, int h, float gradth, float edge) {
    const size_t n = size_t(w) * h;
    auto at = [&](const std::vector<float> &p, int x, int y) { return p[size_t(y) * w + x]; };
    // diff_fast is left minus right and diff_slow is lower row minus upper row, one-sided at the
    // first and last column or row (at x = 0: xr[0] - xr[1]); this needs w and h of at least 2,
    // which every tested size meets.
    std::vector<float> diff_fast(n), diff_slow(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            diff_fast[size_t(y) * w + x] = x == 0       ? at(xr, 0, y) - at(xr, 1, y)
                                           : x == w - 1 ? at(xr, w - 2, y) - at(xr, w - 1, y)
                                                        : at(xr, x - 1, y) - at(xr, x + 1, y);
            diff_slow[size_t(y) * w + x] = y == 0       ? at(xr, x, 1) - at(xr, x, 0)
                                           : y == h - 1 ? at(xr, x, h - 1) - at(xr, x, h - 2)
                                                        : at(xr, x, y + 1) - at(xr, x, y - 1);
        }
    // The smoothing is separable: centre plus k times the two neighbours, first along rows, then
    // along columns, with the end sample repeated at the borders; a constant c becomes (2k + 1) *
    // c after one pass and (2k + 1)^2 * c after both.
    const float k = 0.60653067f;
    auto smooth = [&](const std::vector<float> &prod) {
        std::vector<float> t(n), out(n);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float l = at(prod, x > 0 ? x - 1 : 0, y), r = at(prod, x < w - 1 ? x + 1 : w - 1, y);
                t[size_t(y) * w + x] = (l + r) * k + at(prod, x, y);
            }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float u = at(t, x, y > 0 ? y - 1 : 0), d = at(t, x, y < h - 1 ? y + 1 : h - 1);
                out[size_t(y) * w + x] = (u + d) * k + at(t, x, y);
            }
        return out;
    };
    // The three products of the two differences are smoothed separately, so a, b and e below are
    // the entries of a symmetric 2x2 matrix [[a, e], [e, b]] at each pixel.
    std::vector<float> slow_fast(n), fast2(n), slow2(n);
    for (size_t i = 0; i < n; ++i) {
        slow_fast[i] = diff_slow[i] * diff_fast[i];
        fast2[i] = diff_fast[i] * diff_fast[i];
        slow2[i] = diff_slow[i] * diff_slow[i];
    }
    const auto grad_slow2 = smooth(slow2), grad_fast2 = smooth(fast2), grad_slow_fast = smooth(slow_fast);
    // Starting from a copy of xr with noedge 1 means border pixels and pixels below the threshold
    // keep the input unchanged.
    EdgeResult r{xr, std::vector<uint8_t>(n, 1)};
    const float g2 = gradth * gradth;
    // Only interior pixels are visited because the neighbour sums read x - 1, x + 1, y - 1 and y +
    // 1; a 51x2 frame has no interior, so only border handling is compared.
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const float a = at(grad_slow2, x, y), b = at(grad_fast2, x, y), e = at(grad_slow_fast, x, y),
                        f = at(xr, x, y);
            // mu1 is the larger eigenvalue of [[a, e], [e, b]], and (e, mu1 - a) is an eigenvector
            // for it; normalising that vector gives w11 and w12.
            const float mu1 = (std::sqrt((a - b) * (a - b) + 4.0f * (e * e)) + (a + b)) * 0.5f;
            const float nrm = std::sqrt((mu1 - a) * (mu1 - a) + e * e);
            // When e is 0 and mu1 equals a the vector has length 0; inv then becomes 0, so w11 =
            // w12 = 0 instead of a division by zero.
            const float inv = nrm > 0 ? 1.0f / nrm : 0.0f;
            const float w11 = e * inv, w12 = (mu1 - a) * inv;
            // Written as a negated greater-than so that a NaN mu1 is also skipped; with gradth 0
            // on a flat image mu1 is 0, not above 0, so nothing changes.
            if (!(mu1 > g2)) continue;
            // Components of opposite sign select the anti-diagonal pair AD and swap the roles of t
            // and u, and of S1 and S2.
            const bool opp = (w11 < 0 && w12 > 0) || (w12 < 0 && w11 > 0);
            const float t = opp ? std::fabs(w12) : std::fabs(w11);
            const float u = opp ? std::fabs(w11) : std::fabs(w12);
            const float Hs = at(xr, x - 1, y) + at(xr, x + 1, y);
            const float V = at(xr, x, y - 1) + at(xr, x, y + 1);
            const float D = at(xr, x + 1, y + 1) + at(xr, x - 1, y - 1);
            const float AD = at(xr, x - 1, y + 1) + at(xr, x + 1, y - 1);
            // S1 and S2 blend pair sums bilinearly by t and u, with f + f putting the centre on
            // the same scale as a pair; for t = 0, u = 1 (not opp) S1 = V and S2 = Hs.
            const float S1 = t * ((1 - u) * Hs + u * D) + (1 - t) * ((1 - u) * (f + f) + u * V);
            const float S2 = u * (t * AD + (1 - t) * Hs) + (1 - u) * (t * V + (1 - t) * (f + f));
            const float xt = opp ? S2 : S1, xn = opp ? S1 : S2;
            // Since mu1 > g2 > 0, the gain (1 - g2 / mu1) * edge lies strictly between 0 and edge,
            // and it reaches edge itself when gradth is 0.
            r.yr[size_t(y) * w + x] = ((1 - g2 / mu1) * edge) * (xt - xn) + f;
            r.noedge[size_t(y) * w + x] = 0;
        }
    return r;
}

// A step between 40 and 180 across the diagonal x + y = w / 2, 60 more on columns where x * x % 37
// exceeds 30, and 20 * r.uniform() of noise on top, so the test frames contain both edges and flat
// areas.
std::vector<float> structured(int w, int h, uint32_t seed) {
    calvane_test::Rng r(seed);
    std::vector<float> v(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            v[size_t(y) * w + x] =
                (x + y > w / 2 ? 180.0f : 40.0f) + (x * x % 37 > 30 ? 60 : 0) + 20.0f * r.uniform();
    return v;
}

// Each fixture reads its code path through path(); the CALVANE_EVERY_PATH lines at the end run
// every test once per path.
class EdgeMap : public PerPath {};
class Shrink : public PerPath {};
class Clamp : public PerPath {};

}  // namespace

TEST_P(EdgeMap, MatchesTheStepByStepReference) {
    // The 3x3 size has a single interior pixel and 51x2 has none, so these two sizes test the
    // border rules.
    const int sizes[][2] = {{37, 29}, {16, 9}, {8, 8}, {3, 3}, {51, 2}};
    for (const auto &s : sizes) {
        const auto xr = structured(s[0], s[1], 3);
        const auto ref = edge_map_reference(xr, s[0], s[1], 10.0f, 0.7f);
        const auto got = edge_map(path(), xr, s[0], s[1], 10.0f, 0.7f);
        if (path_fuses(path())) {
            // fused smoothing: a position right at the threshold may flip
            size_t flips = 0;
            // For 37x29 = 1073 pixels at most 11 flags may differ.
            for (size_t i = 0; i < xr.size(); ++i) flips += got.noedge[i] != ref.noedge[i];
            EXPECT_LE(flips, xr.size() / 100 + 1) << s[0] << "x" << s[1];
            calvane_test::Tolerance tol;
            tol.float_rel = 2e-2f;
            EXPECT_TRUE(calvane_test::floats_close(got.yr.data(), ref.yr.data(), xr.size(), tol))
                << s[0] << "x" << s[1];
        } else {
            // Paths that do not fuse must match the reference bit for bit.
            EXPECT_EQ(got.noedge, ref.noedge) << s[0] << "x" << s[1];
            EXPECT_EQ(got.yr, ref.yr) << s[0] << "x" << s[1];
        }
    }
}

TEST_P(EdgeMap, ConstantAndRampImages) {
    const int w = 21, h = 13;
    std::vector<float> c(size_t(w) * h, 77.0f), ramp(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) ramp[size_t(y) * w + x] = 3.0f * x;
    const auto rc = edge_map(path(), c, w, h, 0.0f, 1.0f);
    // With gradth 0 only a strictly positive mu1 can pass the threshold.
    EXPECT_EQ(rc.yr, c);  // mu1 = 0 is not above gradth2 = 0
    EXPECT_EQ(rc.noedge, std::vector<uint8_t>(c.size(), 1));
    // a ramp is an edge in the interior, but both pair sums are equal
    const auto rr = edge_map(path(), ramp, w, h, 1.0f, 1.0f);
    EXPECT_EQ(rr.yr, ramp);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
            EXPECT_EQ(rr.noedge[size_t(y) * w + x], border ? 1 : 0) << x << "," << y;
        }
}

TEST_P(EdgeMap, StepAlongTheSlowAxisDiffusesAlongIt) {
    // Values change only along the fast axis: w11 = 0, w12 = 1, so the pair
    // along the edge is the vertical pair V and across it the horizontal Hs.
    const int w = 12, h = 9;
    std::vector<float> xr(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) xr[size_t(y) * w + x] = x < 6 ? 20.0f : 100.0f + 2.0f * x;
    const auto r = edge_map(path(), xr, w, h, 5.0f, 0.5f);
    // Column 6 is the first right of the jump: f = 112, Hs = 20 + 114 = 134, V = 224, so V - Hs =
    // 90 is nonzero and safe to divide by.
    const int x = 6, y = 4;
    const size_t i = size_t(y) * w + x;
    ASSERT_EQ(r.noedge[i], 0);
    const float f = xr[i];
    const float hs = xr[i - 1] + xr[i + 1], v = xr[i - w] + xr[i + w];
    // yr - f = g * (V - Hs) with 0 < g < edge
    const float g = (r.yr[i] - f) / (v - hs);
    EXPECT_GT(g, 0.0f);
    EXPECT_LT(g, 0.5f);
}

TEST_P(Shrink, SoftThresholdingRules) {
    struct Case {
        float x;
        uint8_t noedge;
        float sigma, coeff, want;
    };
    // These cases show the rule: with noedge 1, |x| is reduced by sigma, set to 0 below zero and
    // scaled by coeff (10, sigma 4, coeff 2 gives 12; NaN gives 0); with noedge 0, only coeff
    // scales (-7 stays -7 despite sigma 9).
    const Case cases[] = {
        {-3.0f, 1, 1.0f, 1.0f, -2.0f}, {3.0f, 1, 1.0f, 0.5f, 1.0f}, {1.0f, 1, 1.0f, 1.0f, 0.0f},
        {0.0f, 1, 1.0f, 1.0f, 0.0f},   {0.5f, 0, 1.0f, 2.0f, 1.0f}, {0.0f, 0, 1.0f, 3.0f, 0.0f},
        {-7.0f, 0, 9.0f, 1.0f, -7.0f}, {NAN, 1, 1.0f, 1.0f, 0.0f},  {-0.5f, 1, 1.0f, 1.0f, 0.0f},
        {10.0f, 1, 4.0f, 2.0f, 12.0f},
    };
    // Every case at every position of a band longer than two vectors, so both
    // the vector body and the scalar end see it.
    for (const Case &c : cases) {
        const size_t n = 19;
        std::vector<float> hi_fast(n, c.x), hi_slow(n, c.x), hi_both(n, c.x);
        std::vector<uint8_t> noedge(n, c.noedge);
        kernels_for(path()).shrink(hi_fast.data(), hi_slow.data(), hi_both.data(), noedge.data(), 0, n,
                                   c.sigma, c.coeff);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(hi_fast[i], c.want, 1e-6f) << "x=" << c.x << " at " << i;
            // All three bands must follow the same rule.
            EXPECT_EQ(hi_slow[i], hi_fast[i]);
            EXPECT_EQ(hi_both[i], hi_fast[i]);
        }
    }
}

TEST_P(Shrink, TouchesOnlyItsRange) {
    std::vector<float> hi_fast(40, 5.0f), hi_slow(40, 5.0f), hi_both(40, 5.0f);
    std::vector<uint8_t> noedge(40, 1);
    kernels_for(path()).shrink(hi_fast.data(), hi_slow.data(), hi_both.data(), noedge.data(), 3, 37, 1.0f,
                               1.0f);
    for (int i = 0; i < 40; ++i) {
        // Only indices 3 to 36 change: 5 reduced by sigma 1 and scaled by 1 gives 4.
        const float want = (i >= 3 && i < 37) ? 4.0f : 5.0f;
        EXPECT_EQ(hi_fast[i], want) << i;
        EXPECT_EQ(hi_slow[i], want) << i;
        EXPECT_EQ(hi_both[i], want) << i;
    }
}

TEST_P(Clamp, RangeAndNaN) {
    std::vector<float> x = {-1.0f, NAN,   0.0f,  254.9f, 255.0f, 300.0f, INFINITY, -INFINITY, 127.5f,
                            12.0f, -0.0f, 1e30f, 3.0f,   4.0f,   5.0f,   6.0f,     7.0f};
    kernels_for(path()).clamp(x.data(), 0, x.size(), 0.0f, 255.0f);
    const std::vector<float> want = {0, 0, 0, 254.9f, 255, 255, 255, 0, 127.5f, 12, 0, 255, 3, 4, 5, 6, 7};
    // EXPECT_EQ compares with ==, so -0.0 matches 0 and the sign of zero is not checked; NaN must
    // become the lower bound and the infinities the bounds.
    for (size_t i = 0; i < x.size(); ++i) EXPECT_EQ(x[i], want[i]) << i;
}

CALVANE_EVERY_PATH(EdgeMap);
CALVANE_EVERY_PATH(Shrink);
CALVANE_EVERY_PATH(Clamp);
