// Analysis and synthesis filter banks on every code path.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel_steps.hpp"
#include "testframes.hpp"

using namespace calvane_core_test;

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

}  // namespace

// Analysis followed by synthesis gives the image back, for both filters, odd
// and even sizes (including sizes that are not multiples of the vector width
// and bands narrower than one vector), on every path.
TEST(FilterBank, RoundTripReconstructs) {
    const int sizes[][2] = {{640, 480}, {97, 61}, {16, 16}, {15, 33}, {45, 18}, {7, 9}};
    for (Path p : supported_paths())
        for (int sel : {2, 6})
            for (const auto &s : sizes) {
                Filters f;
                build_filters(sel, f);
                if (s[0] < f.L - 1 || s[1] < f.L - 1) continue;
                const auto img = random_image(s[0], s[1], 11u + s[0]);
                const Bands b = analysis_step(kernels_for(p), f, img, s[0], s[1]);
                const auto back = synthesis_step(kernels_for(p), f, b, s[0], s[1]);
                EXPECT_LT(max_abs_diff(img, back), 3e-4f)
                    << path_name(p) << " L=" << f.L << " " << s[0] << "x" << s[1];
            }
}

TEST(FilterBank, ConstantImageGivesScaledApproximationAndZeroDetail) {
    for (Path p : supported_paths()) {
        Filters f;
        build_filters(6, f);
        const std::vector<float> img(40 * 23, 100.0f);
        const Bands b = analysis_step(kernels_for(p), f, img, 40, 23);
        EXPECT_EQ(b.w, 27);
        EXPECT_EQ(b.h, 19);
        for (size_t i = 0; i < b.a.size(); ++i) {
            ASSERT_NEAR(b.a[i], 200.0f, 2e-4f);
            ASSERT_LT(std::fabs(b.bh[i]) + std::fabs(b.bv[i]) + std::fabs(b.bd[i]), 2e-4f);
        }
    }
}

// SSE and AVX add the same products in the same order: identical bits.
// FMA (and AVX-512, its wider twin) differ only by the rounding of the fused operations.
TEST(FilterBank, PathsAgree) {
    Filters f;
    build_filters(6, f);
    const auto img = random_image(203, 77, 5);
    const Bands ref = analysis_step(kernels_for(Path::SSE), f, img, 203, 77);
    const auto back_ref = synthesis_step(kernels_for(Path::SSE), f, ref, 203, 77);
    for (Path p : supported_paths()) {
        const Bands b = analysis_step(kernels_for(p), f, img, 203, 77);
        const auto back = synthesis_step(kernels_for(p), f, ref, 203, 77);
        const float tol = path_fuses(p) ? 1e-3f : 0.0f;
        EXPECT_LE(max_abs_diff(b.a, ref.a), tol) << path_name(p);
        EXPECT_LE(max_abs_diff(b.bd, ref.bd), tol) << path_name(p);
        EXPECT_LE(max_abs_diff(back, back_ref), tol) << path_name(p);
    }
}

// Columns shorter than L - 1 samples: a column of 3 with the 8-tap filter
// gives 5 outputs whose taps fall on the repeated end samples.
TEST(FilterBank, ShortColumnsRepeatTheirEndSamples) {
    Filters f;
    build_filters(2, f);
    const float x[3] = {3.0f, 5.0f, 11.0f};
    // weights lo_D[0..7] multiply these samples, for outputs i = 1, 3, 9
    const int expect[3][8] = {{1, 0, 0, 1, 2, 2, 2, 2}, {2, 2, 1, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 1, 2, 2}};
    const int outputs[3] = {0, 1, 4};
    std::vector<float> col(x, x + 3);
    for (Path p : supported_paths()) {
        std::vector<float> lo(5), hi(5);
        kernels_for(p).analysis_slow(col.data(), 1, 3, f, lo.data(), hi.data(), 0, 5);
        for (int c = 0; c < 3; ++c) {
            float want = 0;
            for (int m = 7; m >= 0; --m) want += f.loD[m] * x[expect[c][m]];
            EXPECT_NEAR(lo[outputs[c]], want, 1e-5f) << path_name(p) << " output " << outputs[c];
        }
    }
}

// An impulse at x[0] reaches low[0] through taps 1 and 2 (x~[0], x~[-1]).
TEST(FilterBank, ImpulseAtTheStartUsesTheMirroredSample) {
    Filters f;
    build_filters(6, f);
    std::vector<float> row(40, 0.0f);
    row[0] = 1.0f;
    std::vector<float> lo(27), hi(27);
    for (Path p : supported_paths()) {
        kernels_for(p).analysis_fast(row.data(), 40, f, lo.data(), hi.data(), 27, 0, 1);
        EXPECT_NEAR(lo[0], f.loD[1] + f.loD[2], 1e-7f) << path_name(p);
    }
}
