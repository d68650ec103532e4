// How a file is filtered: the settings (a preset, the estimate, the options
// given explicitly) and the scan region, chosen once per file so that the
// frames of a cine loop are all filtered alike.
#pragma once

#include <string>

#include "calvane_io.hpp"
#include "engines.hpp"
#include "options.hpp"
#include "presets.hpp"
#include "region.hpp"

namespace calvane::cli {

struct FilePlan {
    EngineSettings settings;  // what the engine is given for every frame
    calvane::presets::Preset preset = calvane::presets::Preset::automatic;
    std::string region_spec;       // as given, or the default
    calvane::region::Mask region;  // over the frame
    // Why the preset's estimate gave way to the standard settings (a frame
    // too wide to estimate, or one without speckle texture), or nullptr.
    const char *fell_back = nullptr;
};

// B-mode engines default to --preset auto and --region auto. The
// power-Doppler and colour-flow variants filter flow data, not speckle:
// they default to the standard settings and the whole frame. Options given
// explicitly replace single settings of the preset. The region is found on
// the first frame and the estimate is made on the first frames (inside the
// region). Throws CliError for a region that does not fit the frames.
FilePlan make_plan(const Options &o, const Engine &engine, const calvane::io::Stack &s);

// One line for -v: preset, region and the settings.
std::string describe(const FilePlan &p);

// Filters one frame (rows back to back) in place within the plan's region,
// less the frame's coloured pixels when `coloured` is given; every other
// pixel is kept bit for bit.
void filter_in_plan(const Engine &engine, const FilePlan &p, uint8_t *frame, int width, int height,
                    const uint8_t *coloured = nullptr);

}  // namespace calvane::cli
