// Per-level parameters, the gain normalisation and the filter taps.
#include <gtest/gtest.h>

#include <cmath>

#include "filterbank.hpp"
#include "params.hpp"

using namespace calvane::core;

// The gains tilted by p keep the weighted detail energy of unit gains:
// sum over levels of 4^(i+1) * coeff_i^2 equals sum of 4^(i+1), and each
// level's gain is 2^p times the finer one's.
TEST(Params, TiltedGainsKeepTheWeightedDetailEnergy) {
    for (float p : {-0.9f, -0.5f, 0.25f, 0.5f, 1.0f, 2.0f})
        for (int n = 1; n <= 9; ++n) {
            const float g = gain_normalisation(p, n);
            double energy = 0, unit = 0;
            for (int i = 0; i < n; ++i) {
                const double c = level_params(i, 0.2f, 15.0f, 1.0f, p, g).coeff;
                energy += std::ldexp(1.0, 2 * (i + 1)) * c * c;
                unit += std::ldexp(1.0, 2 * (i + 1));
                if (i > 0) {
                    const double finer = level_params(i - 1, 0.2f, 15.0f, 1.0f, p, g).coeff;
                    EXPECT_NEAR(c / finer, std::pow(2.0, double(p)), 1e-5 * std::pow(2.0, double(p)))
                        << "p " << p << " n " << n << " level " << i;
                }
            }
            EXPECT_NEAR(energy / unit, 1.0, 2e-5) << "p " << p << " n " << n;
        }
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

// Levels 0 and 1 take `edge` as it is, every coarser level 2^-0.5 of the
// one before; the thresholds and sigma double per level.
TEST(Params, EdgeAttenuationThresholdsAndSigmaPerLevel) {
    for (float edge : {0.8f, 0.2f, 1.0f}) {
        EXPECT_EQ(level_params(0, edge, 15.0f, 2.5f, 0.0f, 1.0f).edge, edge);
        EXPECT_EQ(level_params(1, edge, 15.0f, 2.5f, 0.0f, 1.0f).edge, edge);
        for (int i = 0; i < 9; ++i) {
            const LevelParams lp = level_params(i, edge, 15.0f, 2.5f, 0.0f, 1.0f);
            if (i >= 2) {
                const float before = level_params(i - 1, edge, 15.0f, 2.5f, 0.0f, 1.0f).edge;
                EXPECT_NEAR(lp.edge / before, std::sqrt(0.5f), 1e-6f) << i;
            }
            EXPECT_EQ(lp.gradth, 15.0f * float(1 << i));
            EXPECT_EQ(lp.sigma, 2.5f * float(1 << i));
        }
    }
}

// The single-precision rules (the CUDA back-end's) and the double-precision
// ones are written independently: each checks the other. Thresholds and
// sigma scale by powers of two, exact in both; gains and edge strengths
// agree closely (near p = -1 the single-precision gain loses digits to
// cancellation, so the bound is loose; a wrong term is off by far more).
TEST(Params, SingleAndDoublePrecisionRulesAgree) {
    auto close = [](float a, float b) {
        return std::fabs(a - b) <= 1e-4f * std::fmax(std::fabs(a), std::fabs(b));
    };
    for (int n = 1; n <= 10; ++n)
        for (int k = -200; k <= 200; ++k) {
            const float p = 0.01f * float(k);
            const float g = gain_normalisation(p, n), gs = gain_normalisation_single(p, n);
            ASSERT_TRUE(close(g, gs)) << "p " << p << " n " << n << ": " << g << " vs " << gs;
            for (int i = 0; i < n; ++i) {
                const LevelParams d = level_params(i, 0.8f, 15.0f, 2.5f, p, g);
                const LevelParams sp = level_params_single(i, 0.8f, 15.0f, 2.5f, p, g);
                ASSERT_TRUE(close(d.edge, sp.edge)) << i;
                ASSERT_EQ(d.gradth, sp.gradth) << i;
                ASSERT_EQ(d.sigma, sp.sigma) << i;
                ASSERT_TRUE(close(d.coeff, sp.coeff)) << "p " << p << " level " << i;
            }
        }
    // p = -1 has no gain in either (0/0).
    EXPECT_EQ(gain_normalisation_single(-1.0f, 4), 0.0f);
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

// The one table of sym8 taps is an orthonormal wavelet filter with eight
// vanishing moments: a tap typed wrong breaks one of these.
TEST(Filters, Sym8TapsAreOrthonormalWithEightVanishingMoments) {
    double sum = 0;
    for (double t : kSym8) sum += t;
    EXPECT_NEAR(sum, std::sqrt(2.0), 1e-12);
    // Orthogonal to its own shifts by 2m (m = 0: unit energy).
    for (int m = 0; m < 8; ++m) {
        double dot = 0;
        for (int k = 0; k + 2 * m < 16; ++k) dot += kSym8[k] * kSym8[k + 2 * m];
        EXPECT_NEAR(dot, m == 0 ? 1.0 : 0.0, 1e-12) << "shift " << 2 * m;
    }
    // The high-pass partner g_k = (-1)^k h_(15-k) annihilates polynomials of
    // degree below 8: sum of g_k k^p is 0 for p = 0..7 (to the precision of
    // the published values; a digit typed wrong is off by far more).
    for (int p = 0; p < 8; ++p) {
        double moment = 0, scale = 0;
        for (int k = 0; k < 16; ++k) {
            const double term = ((k & 1) ? -1.0 : 1.0) * kSym8[15 - k] * std::pow(double(k), p);
            moment += term;
            scale += std::fabs(term);
        }
        EXPECT_LE(std::fabs(moment), 1e-10 * scale) << "moment " << p;
    }
}

TEST(Filters, Sym8FiltersAreTheTapsWithinOneUlpOfSinglePrecision) {
    Filters f;
    build_filters(6, f);
    for (int k = 0; k < 16; ++k) {
        const float t = kSym8Single[k];
        EXPECT_LE(std::fabs(f.loR[k] - t), std::fabs(std::nextafter(t, 2.0f) - t)) << k;
    }
}
