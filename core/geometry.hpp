// Every size the filter uses, in one place: working geometry per mode, level
// sizes, band-plane bounds and the padded scratch-plane size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace calvane::core {

constexpr int kMaxLevels = 9;       // level tables hold levels 0..9
constexpr int kMaxWorkSize = 3000;  // largest working width / frame height filtered
constexpr int kMinWorkSize = 16;

// Sampling steps along the fast (x) and slow (y) axes.
struct Decimation {
    int fx = 1, fy = 1;
};

// mode 1: every 2nd column; 2, 3, 4: every 2nd/3rd/4th column and row;
// anything else: every pixel.
Decimation decimation_for_mode(int mode);

// Working size for a frame size; 64-bit so no argument value overflows.
inline int64_t working_extent(int64_t n, int f) { return (n + f - 1) / f; }

// Whether a frame with this working width, frame height and working height
// is filtered (outside these limits it is returned untouched).
inline bool working_size_filtered(int64_t wp, int64_t h, int64_t hp) {
    return wp >= kMinWorkSize && wp <= kMaxWorkSize && h >= kMinWorkSize && h <= kMaxWorkSize &&
           hp >= kMinWorkSize;
}

// One analysis step: s -> (s + L - 1) / 2.
inline int next_level_size(int s, int L) { return (s + L - 1) / 2; }

// Upper bound of the band size of level i for any filter length:
// b_0 = (n + 20) / 2, b_(i+1) = (b_i + 20) / 2.
inline int band_bound(int n, int level) {
    int b = (n + 20) / 2;
    for (int i = 0; i < level; ++i) b = (b + 20) / 2;
    return b;
}

// Scratch planes S1..S5 and the mask: (2*((w+1)/2)+38) x (2*((h+1)/2)+38).
inline size_t padded_plane_size(int w, int h) {
    return size_t(2 * ((w + 1) / 2) + 38) * size_t(2 * ((h + 1) / 2) + 38);
}

// Level sizes of a decomposition: w[0] = W', w[i+1] = next_level_size(w[i]).
struct LevelSizes {
    int w[kMaxLevels + 1];
    int h[kMaxLevels + 1];
};
LevelSizes level_sizes(int wp, int hp, int levels, int L);

// Floats of all planes of one geometry laid end to end: working image, then
// h, v, d of each level, then S1..S5. This is also the layout of the caller
// work area of the work-area variant.
struct PlaneLayout {
    size_t work = 0;                // offset of the working image (0)
    size_t h[kMaxLevels + 1] = {};  // offsets of the band planes
    size_t v[kMaxLevels + 1] = {};
    size_t d[kMaxLevels + 1] = {};
    size_t s[5] = {};  // offsets of S1..S5
    size_t plane = 0;  // floats of one padded scratch plane
    size_t total = 0;  // floats in all
};
PlaneLayout plane_layout(int wp, int hp, int levels);

}  // namespace calvane::core
