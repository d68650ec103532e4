/*
 * Derives each level's filter parameters from the call's settings in two forms with the same
 * rules: exponents formed in float with powers and products taken in double, or everything in
 * float. Beyond level 1 the edge strength shrinks by √2 per level, the gradient threshold and
 * sigma double per level, and the gain grows by 2^p per level.
 */
#include "params.hpp"

#include <cmath>

namespace calvane::core {

namespace {
constexpr double kThird = 1.0 / 3.0;
// Levels up to this one use `edge` unattenuated.
constexpr int kAttenuationStart = 1;
}  // namespace

float gain_normalisation(float p, int n) {
    const float mexp = (p + p) + 2.0f;
    const double m = std::pow(2.0, double(mexp));
    const double nn = std::pow(2.0, double(2 * n + 2));
    const float pexp = (p + 1.0f) * float(2 * n + 2);
    const double pp = std::pow(2.0, double(pexp));
    // Example p = 0, n = 1: m = 4, nn = 16, pp = 16, so r = (12 / (12 / 3)) / 3 = 1 and the gain
    // is 1.
    const float r = float(((nn - 4.0) / ((pp - m) / (m - 1.0))) * kThird);
    return r > 0.0f ? std::sqrt(r) : 0.0f;  // NaN fails the test too
}

LevelParams level_params(int i, float edge, float gradth5, float sigma, float p, float gain) {
    LevelParams lp;
    if (i <= kAttenuationStart) {
        lp.edge = edge;
    } else {
        // Example i = 3, edge 2: e = -1, so edge becomes 1.
        const float e = float(i - kAttenuationStart) * -0.5f;
        lp.edge = float(std::pow(2.0, double(e)) * double(edge));
    }
    // ldexp gives 2^i exactly, with no pow rounding.
    const double scale = std::ldexp(1.0, i);
    lp.gradth = float(scale * double(gradth5));
    lp.sigma = float(scale * double(sigma));
    const float ex = float(i + 1) * p;
    lp.coeff = float(double(gain) * std::pow(2.0, double(ex)));
    return lp;
}

float gain_normalisation_single(float p, int n) {
    const float u = (std::pow(2.0f, float(2 * n + 2)) - 4.0f) / 3.0f;
    const float v = std::pow(2.0f, float(2 * n + 2) * (1.0f + p)) - std::pow(2.0f, 2.0f * (1.0f + p));
    const float w = std::pow(2.0f, 2.0f * (1.0f + p)) - 1.0f;
    // u is (nn - 4) / 3 of the double version, and v / w is its (pp - m) / (m - 1).
    const float r = u / (v / w);
    return r > 0.0f ? std::sqrt(r) : 0.0f;  // NaN fails the test too
}

LevelParams level_params_single(int i, float edge, float gradth5, float sigma, float p, float gain) {
    const float fi = float(i);
    LevelParams lp;
    lp.edge = i <= kAttenuationStart ? edge : edge * std::pow(2.0f, -0.5f * float(i - kAttenuationStart));
    lp.gradth = gradth5 * std::pow(2.0f, fi);
    lp.sigma = sigma * std::pow(2.0f, fi);
    lp.coeff = gain * std::pow(2.0f, p * float(i + 1));
    return lp;
}

}  // namespace calvane::core
