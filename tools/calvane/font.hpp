// A small built-in bitmap font (5 x 7 pixels a glyph) for labels burnt into
// images the tool writes. Letters are drawn as capitals; characters it has
// no glyph for as '?'.
#pragma once

#include <string>

#include "imageio.hpp"

namespace calvane::cli {

constexpr int kGlyphWidth = 5, kGlyphHeight = 7, kGlyphAdvance = 6;

// Width in pixels of a line of text.
inline int text_width(const std::string &s) { return int(s.size()) * kGlyphAdvance; }

// Draws `s` with its top-left corner at (x, y) in `value`; what falls
// outside the image is clipped.
void draw_text(Image &img, int x, int y, const std::string &s, uint8_t value = 255);

}  // namespace calvane::cli
