// Analysis and synthesis filter banks on every code path.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_steps.hpp"
#include "per_path.hpp"
#include "testframes.hpp"

using namespace core_test;

namespace {

std::vector<float> random_image(int w, int h, uint32_t seed) {
    calvane_test::Rng r(seed);
    std::vector<float> v(size_t(w) * h);
    for (float &x : v) x = 255.0f * r.uniform();
    return v;
}

float max_abs_diff(const std::vector<float> &a, const std::vector<float> &b) {
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::fmax(m, std::fabs(a[i] - b[i]));
    return m;
}

class FilterBank : public PerPath {};

}  // namespace

// Analysis followed by synthesis gives the image back, for both filters, odd
// and even sizes (including sizes that are not multiples of the vector width
// and bands narrower than one vector).
TEST_P(FilterBank, RoundTripReconstructs) {
    const int sizes[][2] = {{640, 480}, {97, 61}, {16, 16}, {15, 33}, {45, 18}, {7, 9}};
    for (int sel : {2, 6})
        for (const auto &s : sizes) {
            Filters f;
            build_filters(sel, f);
            if (s[0] < f.L - 1 || s[1] < f.L - 1) continue;
            const auto img = random_image(s[0], s[1], 11u + s[0]);
            const Bands b = analysis_step(kernels_for(path()), f, img, s[0], s[1]);
            const auto back = synthesis_step(kernels_for(path()), f, b, s[0], s[1]);
            EXPECT_LT(max_abs_diff(img, back), 3e-4f) << "L=" << f.L << " " << s[0] << "x" << s[1];
        }
}

TEST_P(FilterBank, ConstantImageGivesScaledApproximationAndZeroDetail) {
    Filters f;
    build_filters(6, f);
    const std::vector<float> img(40 * 23, 100.0f);
    const Bands b = analysis_step(kernels_for(path()), f, img, 40, 23);
    EXPECT_EQ(b.w, 27);
    EXPECT_EQ(b.h, 19);
    for (size_t i = 0; i < b.a.size(); ++i) {
        ASSERT_NEAR(b.a[i], 200.0f, 2e-4f);
        ASSERT_LT(std::fabs(b.hi_fast[i]) + std::fabs(b.hi_slow[i]) + std::fabs(b.hi_both[i]), 2e-4f);
    }
}

// Against the SSE path, the reference: SSE and AVX add the same products in
// the same order (identical bits); FMA (and AVX-512, its wider twin) differ
// only by the rounding of the fused operations.
TEST_P(FilterBank, AgreesWithTheSsePath) {
    Filters f;
    build_filters(6, f);
    const auto img = random_image(203, 77, 5);
    const Bands ref = analysis_step(kernels_for(Path::SSE), f, img, 203, 77);
    const auto back_ref = synthesis_step(kernels_for(Path::SSE), f, ref, 203, 77);
    const Bands b = analysis_step(kernels_for(path()), f, img, 203, 77);
    const auto back = synthesis_step(kernels_for(path()), f, ref, 203, 77);
    const float tol = path_fuses(path()) ? 1e-3f : 0.0f;
    EXPECT_LE(max_abs_diff(b.a, ref.a), tol);
    EXPECT_LE(max_abs_diff(b.hi_fast, ref.hi_fast), tol);
    EXPECT_LE(max_abs_diff(b.hi_slow, ref.hi_slow), tol);
    EXPECT_LE(max_abs_diff(b.hi_both, ref.hi_both), tol);
    EXPECT_LE(max_abs_diff(back, back_ref), tol);
}

// Columns shorter than L - 1 samples (the variants' frames of 3 to 6 rows):
// a column of 3 samples x0, x1, x2 with the 8-tap filter gives 5 outputs
// whose supports run past both ends, onto the repeated end samples. Columns
// of different values side by side, one as wide as a vector and a partial one.
TEST_P(FilterBank, ShortColumnsRepeatTheirEndSamples) {
    Filters f;
    ASSERT_EQ(build_filters(2, f), 8);
    // which sample each of lo_D[0..7] multiplies, for outputs r = 0, 1 and 4
    struct Row {
        int r;
        int sample[8];
    };
    const Row rows[] = {
        {0, {1, 0, 0, 1, 2, 2, 2, 2}}, {1, {2, 2, 1, 0, 0, 0, 0, 0}}, {4, {0, 0, 0, 0, 0, 1, 2, 2}}};
    for (int w : {1, 6, 21}) {
        const std::vector<float> in = random_image(w, 3, 3u + uint32_t(w));
        std::vector<float> lo(size_t(w) * 5, NAN), hi(size_t(w) * 5, NAN);
        kernels_for(path()).analysis_slow(in.data(), w, 3, f, lo.data(), hi.data(), 0, 5);
        for (const Row &row : rows)
            for (int x = 0; x < w; ++x) {
                float el = 0, eh = 0;
                for (int m = 7; m >= 0; --m) {  // ascending input position
                    el += f.loD[m] * in[size_t(row.sample[m]) * w + x];
                    eh += f.hiD[m] * in[size_t(row.sample[m]) * w + x];
                }
                EXPECT_NEAR(lo[size_t(row.r) * w + x], el, 1e-4f) << "width " << w << " output " << row.r;
                EXPECT_NEAR(hi[size_t(row.r) * w + x], eh, 1e-4f) << "width " << w << " output " << row.r;
            }
        for (float x : lo) EXPECT_FALSE(std::isnan(x));
    }
}

// An impulse at x[0] reaches low[0] through taps 1 and 2 (x~[0], x~[-1]).
TEST_P(FilterBank, ImpulseAtTheStartUsesTheMirroredSample) {
    Filters f;
    build_filters(6, f);
    std::vector<float> row(40, 0.0f);
    row[0] = 1.0f;
    std::vector<float> lo(27), hi(27);
    kernels_for(path()).analysis_fast(row.data(), 40, f, lo.data(), hi.data(), 27, 0, 1);
    EXPECT_NEAR(lo[0], f.loD[1] + f.loD[2], 1e-7f);
}

CALVANE_EVERY_PATH(FilterBank);
