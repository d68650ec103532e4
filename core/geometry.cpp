/*
 * Computes the CPU decimation per mode, the level sizes of a decomposition and the float offsets
 * of its planes laid end to end, by the rules of geometry.hpp.
 */
#include "geometry.hpp"

namespace calvane::core {

Decimation decimation_for_mode(int mode) {
    switch (mode) {
        case 1: return {2, 1};
        case 2: return {2, 2};
        case 3: return {3, 3};
        case 4: return {4, 4};
        default: return {1, 1};
    }
}

LevelSizes level_sizes(int wp, int hp, int levels, int L) {
    LevelSizes s{};
    s.w[0] = wp;
    s.h[0] = hp;
    // Stopping at kMaxLevels keeps writes inside the tables; e.g. wp = 100, L = 16 gives w[1] =
    // 57, w[2] = 36.
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        s.w[i + 1] = next_level_size(s.w[i], L);
        s.h[i + 1] = next_level_size(s.h[i], L);
    }
    return s;
}

PlaneLayout plane_layout(int wp, int hp, int levels) {
    PlaneLayout p;
    size_t off = size_t(wp) * size_t(hp);
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        // One bound serves all three bands of a level and any filter up to 20 taps, so offsets do
        // not depend on L.
        const size_t band = size_t(band_bound(wp, i)) * size_t(band_bound(hp, i));
        p.h[i] = off;
        off += band;
        p.v[i] = off;
        off += band;
        p.d[i] = off;
        off += band;
    }
    p.plane = padded_plane_size(wp, hp);
    for (int k = 0; k < 5; ++k) {
        p.s[k] = off;
        off += p.plane;
    }
    p.total = off;
    return p;
}

}  // namespace calvane::core
