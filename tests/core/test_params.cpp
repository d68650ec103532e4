// Per-level parameters, the gain normalisation and the filter taps.
#include <gtest/gtest.h>

#include <cmath>

#include "filterbank.hpp"
#include "params.hpp"

using namespace calvane::core;

TEST(Params, GainAndCoefficientsOfFourLevels) {
    const float g = gain_normalisation(0.5f, 4);
    EXPECT_NEAR(g, 0.269536f, 2e-6f);
    const float expected[4] = {0.381181f, 0.539072f, 0.762362f, 1.078143f};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(level_params(i, 0.2f, 15.0f, 1.0f, 0.5f, g).coeff, expected[i], 2e-6f) << i;
}

TEST(Params, ZeroExponentGivesUnitGainsAndMinusOneGivesZero) {
    for (int n = 1; n <= 9; ++n) {
        const float g = gain_normalisation(0.0f, n);
        for (int i = 0; i < n; ++i) EXPECT_FLOAT_EQ(level_params(i, 1, 1, 1, 0.0f, g).coeff, 1.0f);
    }
    // p = -1: M = P = 1, r is not a number, G = 0, every coeff 0
    const float g = gain_normalisation(-1.0f, 4);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(level_params(2, 1, 1, 1, -1.0f, g).coeff, 0.0f);
}

TEST(Params, EdgeAttenuationThresholdsAndSigmaPerLevel) {
    const float e[4] = {0.8f, 0.8f, 0.565685f, 0.4f};
    for (int i = 0; i < 4; ++i) {
        const LevelParams lp = level_params(i, 0.8f, 15.0f, 2.5f, 0.0f, 1.0f);
        EXPECT_NEAR(lp.edge, e[i], 1e-6f) << i;
        EXPECT_EQ(lp.gradth, 15.0f * float(1 << i));
        EXPECT_EQ(lp.sigma, 2.5f * float(1 << i));
    }
}

TEST(Filters, TapsOfBothSymlets) {
    for (int sel : {2, 6}) {
        Filters f;
        const int L = build_filters(sel, f);
        EXPECT_EQ(L, sel == 2 ? 8 : 16);
        double lo = 0, hi = 0, energy = 0;
        for (int k = 0; k < L; ++k) {
            lo += f.loD[k];
            hi += f.hiD[k];
            energy += double(f.loR[k]) * f.loR[k];
            EXPECT_EQ(f.loD[k], f.loR[L - 1 - k]);
            EXPECT_EQ(f.hiR[k], (k & 1) ? -f.loD[k] : f.loD[k]);
            EXPECT_EQ(f.hiD[k], f.hiR[L - 1 - k]);
        }
        EXPECT_NEAR(lo, std::sqrt(2.0), 1e-6);
        EXPECT_NEAR(hi, 0.0, 1e-6);
        EXPECT_NEAR(energy, 1.0, 1e-6);
        // published orientation: the largest tap at index 4 (sym4) or 8 (sym8)
        const int big = sel == 2 ? 4 : 8;
        for (int k = 0; k < L; ++k) EXPECT_LE(std::fabs(f.loR[k]), f.loR[big]);
    }
    EXPECT_EQ(effective_selector(7), 6);
    EXPECT_EQ(effective_selector(-3), 6);
    EXPECT_EQ(effective_selector(100), 6);
    EXPECT_EQ(effective_selector(2), 2);
}

TEST(Filters, Sym8TapsMatchTheSinglePrecisionPublishedTable) {
    // Within one ulp of the published taps rounded to single precision.
    const float published[16] = {0.00188995036f, -0.000302920514f, -0.0149522583f,   0.00380875194f,
                                 0.0491371797f,  -0.0272190299f,   -0.0519458381f,   0.364441895f,
                                 0.777185738f,   0.481359651f,     -0.0612733588f,   -0.143294245f,
                                 0.00760748726f, 0.0316950878f,    -0.000542132324f, -0.00338241597f};
    Filters f;
    build_filters(6, f);
    for (int k = 0; k < 16; ++k)
        EXPECT_LE(std::fabs(f.loR[k] - published[k]),
                  std::fabs(std::nextafter(published[k], 2.0f) - published[k]))
            << k;
}
