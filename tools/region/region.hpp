// The scan region of a frame: which pixels the filter may change. Shared by
// the command-line tool and the Python package.
//
// A region is a mask over the frame. The filter runs on the mask's bounding
// box and its result replaces only the pixels inside the mask; every pixel
// outside (labels, calipers, colour bars, the black border around a sector)
// is kept bit for bit.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace calvane::region {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// A region given on the command line or to the Python package.
struct Choice {
    enum class Kind { automatic, full, rect, file };
    Kind kind = Kind::automatic;
    Rect rect;         // Kind::rect
    std::string path;  // Kind::file: a mask image, nonzero inside
};

// A wrong region choice or a region that does not fit the frame.
struct RegionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "auto", "full", "X,Y,W,H" (non-negative integers, W and H at least 1) or
// the path of a mask image (anything else). Throws RegionError for a
// malformed rectangle.
Choice parse_choice(const std::string &text);

// One byte per pixel of a width x height frame (row stride width), nonzero
// inside the region.
struct Mask {
    int width = 0, height = 0;
    std::vector<uint8_t> bits;
    bool inside(int x, int y) const { return bits[size_t(y) * size_t(width) + size_t(x)] != 0; }
    Rect bounds() const;  // bounding box of the pixels inside; empty when none is
    size_t count() const;
};

Mask full_mask(int width, int height);

// The mask less the coloured pixels (one byte per pixel of the mask's frame,
// nonzero where coloured; nullptr leaves the mask as it is). Colour flow,
// colour bars and coloured annotations are written back as they were read,
// and their luminance is no echo: the filter must neither change them nor
// see them, or their brightness bleeds into the tissue around them.
Mask without_colour(const Mask &m, const uint8_t *coloured);

// Throws RegionError when the rectangle does not lie inside the frame.
Mask rect_mask(int width, int height, const Rect &r);

// A mask image of the frame's size: nonzero pixels are inside. Throws
// RegionError when the sizes differ.
Mask mask_from_image(const uint8_t *pixels, int mask_width, int mask_height, int width, int height);

// The scan area found in the frame: the largest connected area of speckle
// texture (a sector or a rectangle), holes filled, the black border trimmed,
// and thin bright overlay glyphs inside it (labels, calipers, markers) left
// out with a one-pixel margin. Rows are pitch bytes apart (pitch may be
// negative). An empty mask when the frame shows no texture at all.
//
// `coloured` (optional, width x height bytes, row stride width) marks the
// pixels of a colour frame that are coloured (flow, colour bars), `frame`
// being the luminance. They are neither tissue nor grey overlay: the
// tissue's statistics and the glyphs leave them out, and a colour bar takes
// with it the grey strip drawn beside it and the labels at its ends.
Mask auto_mask(const uint8_t *frame, int width, int64_t pitch, int height, const uint8_t *coloured = nullptr);

// The mask a choice stands for on this frame. Kind::file needs the mask
// image, read by the caller (the region module reads no files):
// file_pixels is file_width x file_height bytes, row stride file_width.
// `coloured` goes to auto_mask.
Mask resolve(const Choice &choice, const uint8_t *frame, int width, int64_t pitch, int height,
             const uint8_t *file_pixels = nullptr, int file_width = 0, int file_height = 0,
             const uint8_t *coloured = nullptr);

// The box the filter runs on: the mask's bounding box, widened where
// needed (and where the frame allows) to the filter's smallest size: 16 x
// 16, or more for a filter that decimates.
Rect filter_box(const Mask &m, int min_width = 16, int min_height = 16);

// The smallest box size a filter that takes a box when `takes(w, h)` should
// be given inside a width x height frame: 16 x 16, doubled until the filter
// takes it (a decimating mode needs more); the whole frame at most.
Rect least_filter_box(int width, int height, const std::function<bool(int w, int h)> &takes);

// Filters the frame within the region. `filter` is given the filter box as
// a packed copy (rows back to back) and filters it in place; pixels of the
// box outside the mask are first filled from their nearest inside pixels,
// so that neither the border nor overlays bleed into the region. Then only
// the pixels inside the mask are copied back; every other byte of the frame
// is left as it was. Nothing happens for an empty mask. `filter` may throw;
// the frame is then untouched.
using FilterFn = std::function<void(uint8_t *pixels, int width, int height)>;
void filter_in_region(uint8_t *frame, int width, int64_t pitch, int height, const Mask &m,
                      const FilterFn &filter, int min_width = 16, int min_height = 16);

}  // namespace calvane::region
