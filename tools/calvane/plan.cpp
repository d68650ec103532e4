/*
 * Chooses, once per file, how its frames are filtered, then applies that choice to each frame.
 * make_plan resolves the region on frame 0, takes the preset (standard for the pdi and cfm
 * variants, automatic otherwise unless one is given), estimates settings from the leading frames
 * inside the region, and lays explicit options over the result. describe reports the plan in one
 * line, and filter_in_plan uses it on every frame. The plan must exist before any frame is
 * filtered, since all frames share its mask and settings.
 */
#include "plan.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "imageio.hpp"

namespace calvane::cli {

namespace presets = calvane::presets;
namespace region = calvane::region;

namespace {

// Compared by string content, so "pdi" and "cfm" engines are found whatever pointer the variant
// name comes from.
bool is_flow_variant(const Engine &e) {
    return std::strcmp(e.variant, "pdi") == 0 || std::strcmp(e.variant, "cfm") == 0;
}

// Named regions are resolved on frame 0 (stride equal to the width), with its colour map when the
// stack is coloured; a file choice loads a mask image instead.
region::Mask resolve_region(const std::string &choice_text, const calvane::io::Stack &s) {
    const region::Choice choice = region::parse_choice(choice_text);
    if (choice.kind != region::Choice::Kind::file)
        return region::resolve(choice, s.frame(0), s.width, s.width, s.height, nullptr, 0, 0,
                               s.is_colour() ? s.coloured.data() : nullptr);  // frame 0's comes first
    // A mask image: one grey frame of the image's size, nonzero inside.
    calvane::io::Stack m;
    try {
        m = calvane::io::read(choice.path);
    } catch (const calvane::io::Error &e) {
        throw CliError(std::string("region mask: ") + e.what());
    }
    // A mask file with several frames is refused rather than silently using its first.
    if (m.frames != 1)
        throw CliError("region mask '" + choice.path + "' holds " + std::to_string(m.frames) +
                       " frames, not one");
    return region::resolve(choice, s.frame(0), s.width, s.width, s.height, m.frame(0), m.width, m.height);
}

}  // namespace

FilePlan make_plan(const Options &o, const Engine &engine, const calvane::io::Stack &s) {
    FilePlan p;
    const bool flow = is_flow_variant(engine);
    // For example, no --preset with a cfm engine gives standard, and with a B-mode engine gives
    // automatic.
    p.preset = o.preset ? *o.preset : (flow ? presets::Preset::standard : presets::Preset::automatic);
    p.region_spec = !o.region.empty() ? o.region : (flow ? "full" : "auto");
    try {
        p.region = resolve_region(p.region_spec, s);
    } catch (const region::RegionError &e) {
        throw CliError(e.what());
    }
    calvane_settings base = calvane_standard_settings();
    // Only non-standard presets run the estimate; the standard preset keeps
    // calvane_standard_settings as its base.
    if (p.preset != presets::Preset::standard) {
        // The estimate takes the frames the filter takes at full resolution;
        // a wider frame filtered in a decimating mode gets the standard
        // settings as the base.
        if (calvane_frame_filtered(CALVANE_SPFILTER2, s.width, s.height, 0, 0, 6) == 1) {
            std::vector<const uint8_t *> frames;
            // The coloured pixels of each estimate frame are removed one after another, so a pixel
            // coloured in any of them is left out of the estimate.
            region::Mask looked_at = p.region;
            for (int32_t i = 0; i < std::min(s.frames, int32_t(presets::kEstimateFrames)); ++i) {
                frames.push_back(s.frame(i));
                if (s.is_colour())
                    looked_at =
                        region::without_colour(looked_at, s.coloured.data() + size_t(i) * s.frame_pixels());
            }
            const calvane_settings e = presets::estimate_stack(frames.data(), int(frames.size()), s.width,
                                                               s.width, s.height, looked_at.bits.data());
            base = presets::preset_settings(p.preset, e);
            // The estimate gives exactly the standard settings only when it
            // found no speckle texture to measure (blank, flat or noise
            // frames): its own rule has other levels and coeffexp.
            const calvane_settings st = calvane_standard_settings();
            if (e.levels == st.levels && e.sigma == st.sigma && e.gradth == st.gradth && e.edge == st.edge &&
                e.coeffexp == st.coeffexp)
                p.fell_back = "no speckle texture found";
        } else {
            p.fell_back = "frame too wide to estimate";
        }
    }
    // Overrides come after the preset and any fallback, so an explicit option always replaces its
    // single setting.
    const calvane_settings chosen = presets::apply_overrides(base, o.overrides);
    // Only the five tuned fields come from chosen; mode and filtertype stay as the options gave
    // them.
    p.settings = o.settings;  // mode, filtertype
    p.settings.levels = chosen.levels;
    p.settings.sigma = chosen.sigma;
    p.settings.gradth = chosen.gradth;
    p.settings.edge = chosen.edge;
    p.settings.coeffexp = chosen.coeffexp;
    return p;
}

std::string describe(const FilePlan &p) {
    const region::Rect b = p.region.bounds();
    // Share of set mask bits as a percentage; an empty mask reports 0 instead of dividing by zero.
    const double part =
        p.region.bits.empty() ? 0.0 : 100.0 * double(p.region.count()) / double(p.region.bits.size());
    char buf[400];
    std::snprintf(
        buf, sizeof buf,
        "preset %s%s%s%s, region %s (%dx%d at %d,%d, %.0f%% of the frame): mode %d, levels %d, sigma %.3g, "
        "gradth %d, edge %g, coeffexp %g, filtertype %d",
        presets::preset_name(p.preset), p.fell_back ? " (" : "", p.fell_back ? p.fell_back : "",
        p.fell_back ? ": standard)" : "", p.region_spec.c_str(), b.w, b.h, b.x, b.y, part, p.settings.mode,
        p.settings.levels, p.settings.sigma, p.settings.gradth, p.settings.edge, p.settings.coeffexp,
        p.settings.filtertype);
    return buf;
}

void filter_in_plan(const Engine &engine, const FilePlan &p, uint8_t *frame, int width, int height,
                    const uint8_t *coloured) {
    // coloured is read for as many bytes as the mask has bits, so it must hold one byte per pixel.
    const bool any_colour =
        coloured && std::any_of(coloured, coloured + p.region.bits.size(), [](uint8_t c) { return c != 0; });
    // With no coloured pixel and a region covering every pixel, the whole frame goes to the engine
    // directly.
    if (!any_colour && p.region.count() == p.region.bits.size()) {
        engine.filter(frame, width, height, p.settings);
        return;
    }
    // here holds the reduced mask only when needed; m refers to it or to the plan's mask without a
    // copy.
    const region::Mask here = any_colour ? region::without_colour(p.region, coloured) : region::Mask{};
    const region::Mask &m = any_colour ? here : p.region;
    // The filter box must be one the engine takes in this mode (the whole
    // frame always is).
    const region::Rect least = region::least_filter_box(
        width, height, [&](int w, int h) { return engine.size_problem(w, h, p.settings).empty(); });
    // The width is passed as the stride, so the frame's rows must lie back to back.
    region::filter_in_region(
        frame, width, width, height, m,
        [&](uint8_t *px, int w, int h) { engine.filter(px, w, h, p.settings); }, least.w, least.h);
}

}  // namespace calvane::cli
