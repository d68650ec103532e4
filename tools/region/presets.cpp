/*
 * Works out the filter settings for a stack. The standard preset uses the library's fixed
 * settings. Every other preset estimates settings on up to kEstimateFrames frames, takes the
 * median of each field, and for soft or strong scales the result. Caller overrides are applied
 * last and win over every preset. Preset names are parsed and printed here, and describe formats a
 * settings set for messages.
 */
#include "presets.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace calvane::presets {

namespace {

// How much soft and strong change the estimate: the shrinkage threshold
// most, and the gradient threshold (a higher one marks fewer positions as
// edges, so more of the frame is smoothed); soft also takes one level
// away. Strong keeps the level count: a sixth level's coarse detail is
// mostly speckle that the edge map keeps as edges.
constexpr double kSoftSigma = 0.6, kStrongSigma = 1.6;
// For example, a gradth of 10 becomes 8 under soft and 15 under strong, and a sigma of 2.5 becomes
// 1.5 or 4.0.
constexpr double kSoftGradth = 0.8, kStrongGradth = 1.5;

// Takes a copy, so the caller's vector stays unsorted. For an even count it returns the upper
// middle: {1,2,3,4} gives 3. estimate_stack always passes at least one value.
template <class T>
T median_of(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

Preset parse_preset(const std::string &name) {
    if (name == "auto") return Preset::automatic;
    if (name == "soft") return Preset::soft;
    if (name == "standard") return Preset::standard;
    if (name == "strong") return Preset::strong;
    throw PresetError("preset needs auto, soft, standard or strong, got '" + name + "'");
}

const char *preset_name(Preset p) {
    switch (p) {
        case Preset::soft: return "soft";
        case Preset::standard: return "standard";
        case Preset::strong: return "strong";
        default: return "auto";
    }
}

// The automatic preset returns the estimate unchanged, and standard ignores it. Soft floors its
// results at 1 level, sigma 1.0 and gradth 1. Strong has no floor and keeps the level count.
calvane_settings preset_settings(Preset p, const calvane_settings &e) {
    calvane_settings s = e;
    switch (p) {
        case Preset::standard: return calvane_standard_settings();
        case Preset::soft:
            s.levels = std::max(1, e.levels - 1);
            s.sigma = std::max(1.0, e.sigma * kSoftSigma);
            s.gradth = std::max(1, int(std::lround(e.gradth * kSoftGradth)));
            return s;
        case Preset::strong:
            s.sigma = e.sigma * kStrongSigma;
            s.gradth = int(std::lround(e.gradth * kStrongGradth));
            return s;
        default: return s;
    }
}

calvane_settings apply_overrides(calvane_settings s, const Overrides &o) {
    if (o.levels) s.levels = *o.levels;
    if (o.sigma) s.sigma = *o.sigma;
    if (o.gradth) s.gradth = *o.gradth;
    if (o.edge) s.edge = *o.edge;
    if (o.coeffexp) s.coeffexp = *o.coeffexp;
    return s;
}

calvane_settings estimate_stack(const uint8_t *const *frames, int count, int width, int32_t pitch, int height,
                                const uint8_t *mask) {
    // At most kEstimateFrames frames are estimated; any beyond them are ignored.
    const int n = std::min(count, kEstimateFrames);
    if (n < 1 || !frames) throw PresetError("no frame to estimate the settings on");
    std::vector<int32_t> levels, gradth;
    std::vector<double> sigma, edge, coeffexp;
    for (int k = 0; k < n; ++k) {
        calvane_settings s;
        // Any nonzero return from the estimator aborts the whole estimate with an exception.
        if (calvane_estimate_settings(frames[k], width, pitch, height, mask, &s) != 0)
            throw PresetError("the filter does not take a " + std::to_string(width) + "x" +
                              std::to_string(height) + " frame");
        levels.push_back(s.levels);
        sigma.push_back(s.sigma);
        gradth.push_back(s.gradth);
        edge.push_back(s.edge);
        coeffexp.push_back(s.coeffexp);
    }
    // Each field's median is taken independently, so the result may match no single frame's
    // estimate. The braces follow the field order of calvane_settings.
    return calvane_settings{median_of(levels), median_of(sigma), median_of(gradth), median_of(edge),
                            median_of(coeffexp)};
}

calvane_settings settings_for_stack(Preset p, const Overrides &o, const uint8_t *const *frames, int count,
                                    int width, int32_t pitch, int height, const uint8_t *mask) {
    // The standard preset skips estimation, so frames and mask are not read for it.
    const calvane_settings base =
        p == Preset::standard ? calvane_standard_settings()
                              : preset_settings(p, estimate_stack(frames, count, width, pitch, height, mask));
    return apply_overrides(base, o);
}

// Formats the five fields with %g for messages; snprintf truncates the text to the 160-byte
// buffer.
std::string describe(const calvane_settings &s) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "levels %d, sigma %g, gradth %d, edge %g, coeffexp %g", s.levels, s.sigma,
                  s.gradth, s.edge, s.coeffexp);
    return buf;
}

}  // namespace calvane::presets
