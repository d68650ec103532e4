// The presets: names, their order in smoothing, overrides, one estimate per
// cine loop.
#include <gtest/gtest.h>

#include <vector>

#include "frames.hpp"
#include "presets.hpp"

using namespace calvane::presets;
using namespace region_test;

namespace {

// Each preset's name parses back to the same preset, and parsing is exact: an empty string,
// another case, an unknown word or a trailing space throws PresetError.
TEST(Presets, Names) {
    for (Preset p : {Preset::automatic, Preset::soft, Preset::standard, Preset::strong})
        EXPECT_EQ(parse_preset(preset_name(p)), p);
    for (const char *bad : {"", "Auto", "medium", "auto "})
        EXPECT_THROW(parse_preset(bad), PresetError) << bad;
}

// Speckle left in the phantom's homogeneous background after filtering.
double residual_sd(const Image &in, const calvane_settings &s) {
    // The filter runs on a copy, so the caller's image stays unfiltered for the next preset.
    Image out = in;
    std::vector<uint8_t> packed(out.pixels.size());
    // The pitch equals the width here, so rows are packed, and the scratch buffer holds one byte
    // per pixel.
    spfilter2(out.pixels.data(), packed.data(), out.width, out.width, out.height, s.gradth, s.edge, s.sigma,
              s.coeffexp, 0, s.levels, 6);
    // The spread is measured only over the phantom's background area, where any remaining
    // variation is speckle rather than structure.
    return calvane::cli::region_stats(out, calvane::cli::phantom_layout(in.width, in.height).background).sd;
}

TEST(Presets, SoftAutoStrongSmoothMoreInThatOrder) {
    for (double dr : {35.0, 50.0, 65.0}) {
        SCOPED_TRACE(dr);
        // Each dynamic range gets its own phantom, so the order must hold across low and high
        // contrast.
        const Image img = speckle(480, 360, dr, 90);
        const uint8_t *frames[] = {img.pixels.data()};
        // One estimate feeds all three presets, so only the preset differs between the three
        // measurements.
        const calvane_settings e = estimate_stack(frames, 1, img.width, img.width, img.height, nullptr);
        const double soft = residual_sd(img, preset_settings(Preset::soft, e));
        const double automatic = residual_sd(img, preset_settings(Preset::automatic, e));
        const double strong = residual_sd(img, preset_settings(Preset::strong, e));
        EXPECT_GT(soft, automatic);
        EXPECT_GT(automatic, strong);
        // Soft must leave clearly more speckle than strong: with strong at 5.0, soft has to exceed
        // 6.0.
        EXPECT_GT(soft, 1.2 * strong);
    }
    // The fixed standard settings were tuned on the demo's 50 dB phantom:
    // there they smooth more than soft and less than strong.
    const Image demo = calvane::cli::make_phantom(480, 360);
    const uint8_t *frames[] = {demo.pixels.data()};
    const calvane_settings e = estimate_stack(frames, 1, demo.width, demo.width, demo.height, nullptr);
    const double standard = residual_sd(demo, preset_settings(Preset::standard, e));
    EXPECT_LT(standard, residual_sd(demo, preset_settings(Preset::soft, e)));
    EXPECT_GT(standard, residual_sd(demo, preset_settings(Preset::strong, e)));
}

TEST(Presets, StandardIgnoresTheEstimateAndOverridesReplaceSingleSettings) {
    // These estimate values all differ from the standard preset's fixed ones, so each field check
    // shows which source it came from.
    const calvane_settings e{3, 11.0, 7, 0.4, 1.0};
    const calvane_settings st = preset_settings(Preset::standard, e);
    EXPECT_EQ(st.levels, 5);
    EXPECT_EQ(st.sigma, 32.0);
    EXPECT_EQ(st.gradth, 24);
    EXPECT_EQ(st.edge, 0.2);
    EXPECT_EQ(st.coeffexp, 0.5);
    const calvane_settings a = preset_settings(Preset::automatic, e);
    EXPECT_EQ(a.levels, 3);
    EXPECT_EQ(a.sigma, 11.0);
    Overrides o;
    EXPECT_FALSE(o.any());
    o.sigma = 5.0;
    o.levels = 7;
    // Only the fields set in o replace the estimate's fields; gradth, edge and coeffexp come
    // through from e unchanged.
    const calvane_settings r = apply_overrides(e, o);
    EXPECT_TRUE(o.any());
    EXPECT_EQ(r.levels, 7);
    EXPECT_EQ(r.sigma, 5.0);
    EXPECT_EQ(r.gradth, 7);
    EXPECT_EQ(r.edge, 0.4);
    EXPECT_EQ(r.coeffexp, 1.0);
    // Numbers print without trailing zeros, so 5.0 shows as 5 and 1.0 as 1.
    EXPECT_EQ(describe(r), "levels 7, sigma 5, gradth 7, edge 0.4, coeffexp 1");
}

// A cine loop gets one estimate from its first frames: frames after them
// change nothing, and one odd frame among them is outvoted.
TEST(Presets, OneEstimatePerLoop) {
    const Image a = speckle(320, 240, 50, 90, 0, 1), b = speckle(320, 240, 50, 90, 0, 2);
    const Image c = speckle(320, 240, 50, 90, 0, 3), d = speckle(320, 240, 50, 90, 0, 4);
    const Image odd = speckle(320, 240, 30, 90, 0, 5);
    auto est = [](std::vector<const Image *> v) {
        std::vector<const uint8_t *> f;
        for (const Image *i : v) f.push_back(i->pixels.data());
        return estimate_stack(f.data(), int(f.size()), 320, 320, 240, nullptr);
    };
    // Five frames, the last one repeating a.
    const calvane_settings base = est({&a, &b, &c, &d, &a});
    // The same five frames followed by three odd ones give an identical estimate.
    const calvane_settings later = est({&a, &b, &c, &d, &a, &odd, &odd, &odd});
    EXPECT_EQ(describe(base), describe(later));
    const calvane_settings outvoted = est({&a, &odd, &b, &c, &d});
    // One odd frame among five may move sigma by at most 5% of the base value.
    EXPECT_NEAR(outvoted.sigma, base.sigma, 0.05 * base.sigma);
    const uint8_t *none[] = {nullptr};
    // A stack with no frames has nothing to estimate from.
    EXPECT_THROW(estimate_stack(none, 0, 320, 320, 240, nullptr), PresetError);
    const uint8_t *small[] = {a.pixels.data()};
    // A frame only 10 pixels wide is refused.
    EXPECT_THROW(estimate_stack(small, 1, 10, 10, 240, nullptr), PresetError);
}

}  // namespace
