// Named filter presets and the settings estimate for a frame or a cine
// loop. Shared by the command-line tool and the Python package.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "calvane.h"

namespace calvane::presets {

// auto: the estimate for the frame; soft and strong: the estimate with
// less or more smoothing; standard: fixed settings (levels 5, sigma 32,
// gradth 24, edge 0.2, coeffexp 0.5), tuned on 50 dB speckle filling the
// whole grey range.
enum class Preset { automatic, soft, standard, strong };

struct PresetError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "auto", "soft", "standard" or "strong"; throws PresetError otherwise.
Preset parse_preset(const std::string &name);
const char *preset_name(Preset p);

// The preset's settings given the frame's estimate (ignored by standard).
calvane_settings preset_settings(Preset p, const calvane_settings &estimate);

// Settings given explicitly, each replacing the preset's value.
struct Overrides {
    std::optional<int32_t> levels, gradth;
    std::optional<double> sigma, edge, coeffexp;
    bool any() const { return levels || gradth || sigma || edge || coeffexp; }
};
calvane_settings apply_overrides(calvane_settings s, const Overrides &o);

// Frames of a cine loop measured for one estimate. The settings must not
// flicker from frame to frame, so a loop gets one estimate: each setting
// is the median of the estimates of its first frames.
constexpr int kEstimateFrames = 5;

// The estimate for a stack of `count` frames of one geometry (frame k at
// frames[k], rows pitch bytes apart), made on its first kEstimateFrames
// frames; mask as for calvane_estimate_settings. Throws PresetError when
// the frames are ones the filter does not take.
calvane_settings estimate_stack(const uint8_t *const *frames, int count, int width, int32_t pitch, int height,
                                const uint8_t *mask);

// The settings to filter a stack with: the preset (estimated on the stack
// when it needs the estimate), then the overrides.
calvane_settings settings_for_stack(Preset p, const Overrides &o, const uint8_t *const *frames, int count,
                                    int width, int32_t pitch, int height, const uint8_t *mask);

// "levels 4, sigma 16.5, gradth 12, edge 0.2, coeffexp 0.5"
std::string describe(const calvane_settings &s);

}  // namespace calvane::presets
