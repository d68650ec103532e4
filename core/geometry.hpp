// Every size the filter uses, in one place: working geometry per mode, level
// sizes, band-plane bounds, padded scratch planes and the layouts of the
// memory blocks, for the CPU library and its variants as for the OpenCL and
// CUDA back-ends. Plain C++ with nothing beyond <cstddef> and <cstdint>, so
// that nvcc compiles it for the CUDA host code too. The inline size helpers
// of calvane.h restate the block sizes in C for the callers; a test checks
// them against this header over a sweep of sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace calvane::core {

constexpr int kMaxLevels = 9;       // CPU level tables hold levels 0..9
constexpr int kMaxWorkSize = 3000;  // largest working width / frame height filtered
constexpr int kMinWorkSize = 16;
// Longest line the CPU kernels' per-thread line buffers hold: the longest
// working line extended by a filter's length on each side, rounded up.
constexpr int kMaxLine = 3072;
static_assert(kMaxLine >= kMaxWorkSize + 2 * 20, "line buffers shorter than an extended line");

constexpr int64_t align_up(int64_t x, int64_t k) { return (x + k - 1) / k * k; }

// Sampling steps along the fast (x) and slow (y) axes.
struct Decimation {
    int fx = 1, fy = 1;
};

// mode 1: every 2nd column; 2, 3, 4: every 2nd/3rd/4th column and row;
// anything else: every pixel.
constexpr Decimation decimation_for_mode(int mode) {
    switch (mode) {
        case 1: return {2, 1};
        case 2: return {2, 2};
        case 3: return {3, 3};
        case 4: return {4, 4};
        default: return {1, 1};
    }
}

// Working size for a frame size; 64-bit so no argument value overflows.
constexpr int64_t working_extent(int64_t n, int f) { return (n + f - 1) / f; }

// Whether a frame with this working width, frame height and working height
// is filtered (outside these limits it is returned untouched).
constexpr bool working_size_filtered(int64_t wp, int64_t h, int64_t hp) {
    return wp >= kMinWorkSize && wp <= kMaxWorkSize && h >= kMinWorkSize && h <= kMaxWorkSize &&
           hp >= kMinWorkSize;
}

// One analysis step: s -> (s + L - 1) / 2.
constexpr int next_level_size(int s, int L) { return (s + L - 1) / 2; }

// Upper bound of the band size of level i for any filter length up to 20:
// b_0 = (n + 20) / 2, b_(i+1) = (b_i + 20) / 2.
constexpr int64_t next_band_bound(int64_t b) { return (b + 20) / 2; }
constexpr int64_t band_bound(int64_t n, int level) {
    int64_t b = next_band_bound(n);
    for (int i = 0; i < level; ++i) b = next_band_bound(b);
    return b;
}

// Side of the padded scratch planes: the even size above n plus a border of
// 19 on each side for the edge map's windows.
constexpr int64_t padded_extent(int64_t n) { return 2 * ((n + 1) / 2) + 38; }

// Scratch planes S1..S5 and the mask of the CPU library.
constexpr size_t padded_plane_size(int64_t w, int64_t h) {
    return size_t(padded_extent(w) * padded_extent(h));
}

// Row length of a fast-axis synthesis of bands wb wide: 2 wb + L - 2.
constexpr int64_t synthesis_width(int64_t wb, int L) { return 2 * wb + L - 2; }

// Where the CPU rebuild puts the fast-axis synthesis of (hi_slow, hi_both):
// in S3, the plane of the first tensor product (grad_slow2), past the
// wb x hb product itself (from a 64-byte boundary), so that it can be
// written while other threads still read the products of neighbouring rows.
constexpr size_t second_synthesis_offset(int64_t wb, int64_t hb) { return size_t(wb * hb + 15) / 16 * 16; }

// Floats of S3 the rebuild of level 0 uses for working size wp x hp and
// filter length L. A padded plane holds them: the largest bands are
// wb = (wp + L - 1) / 2 by hb = (hp + L - 1) / 2, and wb x hb plus
// (2 wb + L - 2) x hb stays below (wp + 38) x (hp + 38) for every working
// size and filter length (a test checks every working size).
constexpr size_t rebuild_scratch_floats(int wp, int hp, int L) {
    const int wb = next_level_size(wp, L), hb = next_level_size(hp, L);
    return second_synthesis_offset(wb, hb) + size_t(synthesis_width(wb, L) * hb);
}

// Level sizes of a decomposition: w[0] = W', w[i+1] = next_level_size(w[i]).
struct LevelSizes {
    int w[kMaxLevels + 1];
    int h[kMaxLevels + 1];
};
constexpr LevelSizes level_sizes(int wp, int hp, int levels, int L) {
    LevelSizes s{};
    s.w[0] = wp;
    s.h[0] = hp;
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        s.w[i + 1] = next_level_size(s.w[i], L);
        s.h[i + 1] = next_level_size(s.h[i], L);
    }
    return s;
}

// Floats of all planes of one CPU geometry laid end to end: working image,
// then the detail bands hi_fast, hi_slow, hi_both of each level (named as in
// core/pipeline.hpp's Planes), then S1..S5. This is also the layout of the
// caller work area of the work-area variant.
struct PlaneLayout {
    size_t work = 0;                      // offset of the working image (0)
    size_t hi_fast[kMaxLevels + 1] = {};  // offsets of the band planes
    size_t hi_slow[kMaxLevels + 1] = {};
    size_t hi_both[kMaxLevels + 1] = {};
    size_t s[5] = {};  // offsets of S1..S5
    size_t plane = 0;  // floats of one padded scratch plane
    size_t total = 0;  // floats in all
};
constexpr PlaneLayout plane_layout(int wp, int hp, int levels) {
    PlaneLayout p;
    size_t off = size_t(wp) * size_t(hp);
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        const size_t band = size_t(band_bound(wp, i)) * size_t(band_bound(hp, i));
        p.hi_fast[i] = off;
        off += band;
        p.hi_slow[i] = off;
        off += band;
        p.hi_both[i] = off;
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

// Floats of the work area of the work-area variant (spfilter2m): only mode
// 1 decimates, levels limited to 0..kMaxLevels; 0 for frames it does not
// filter because of their size.
constexpr size_t workarea_floats(int64_t width, int64_t height, int mode, int levels) {
    if (width <= 0 || height <= 0) return 0;
    const int64_t wp = working_extent(width, mode == 1 ? 2 : 1);
    if (wp > kMaxWorkSize || height > kMaxWorkSize) return 0;
    const int n = levels < 0 ? 0 : (levels > kMaxLevels ? kMaxLevels : levels);
    return plane_layout(int(wp), int(height), n).total;
}

// ---------------------------------------------------------------------------
// The GPU back-ends (OpenCL and CUDA). Modes 1 and 2 halve the width, mode 2
// the height too; every other mode filters at full size. They always use the
// 16-tap filter and run up to 10 levels. Rows of every plane are padded to a
// multiple of 32 floats, and planes start on multiples of 64 floats.

constexpr int kGpuMaxLevels = 10;
constexpr int kGpuTaps = 16;
constexpr int kGpuRowAlign = 32;
constexpr int kGpuPlaneAlign = 64;

constexpr Decimation gpu_decimation(int mode) {
    return mode == 1 ? Decimation{2, 1} : mode == 2 ? Decimation{2, 2} : Decimation{1, 1};
}

// Level count the GPU back-ends run for a requested one.
constexpr int gpu_levels(int levels) {
    return levels < 0 ? 0 : (levels > kGpuMaxLevels ? kGpuMaxLevels : levels);
}

// Smallest working side filtered: 16 with levels (the decomposition's
// kernels need lines of at least 16), 1 without.
constexpr int64_t gpu_min_work_size(int levels) { return levels >= 1 ? kMinWorkSize : 1; }

// Whether a working size W' x H' is filtered: gpu_min_work_size..3000 on
// each side.
constexpr bool gpu_size_filtered(int64_t wp, int64_t hp, int levels) {
    const int64_t lo = gpu_min_work_size(levels);
    return wp >= lo && hp >= lo && wp <= kMaxWorkSize && hp <= kMaxWorkSize;
}

// Row pitch, in floats, of a plane of width w.
constexpr int64_t gpu_pitch(int64_t w) { return align_up(w, kGpuRowAlign); }

// The GPU block, in floats from its start: the working image, five scratch
// planes and the mask plane, the h, v and d band planes of each level, then
// the byte staging plane of the upload (its size differs per back-end).
struct GpuLayout {
    int64_t wp = 0, hp = 0;                   // working size W' x H'
    int levels = 0;                           // levels run, 0..kGpuMaxLevels
    int64_t w[kGpuMaxLevels + 1] = {};        // level sizes, w[0] = W'
    int64_t h[kGpuMaxLevels + 1] = {};        //
    int64_t pitch[kGpuMaxLevels + 1] = {};    // row pitch of level i's planes
    int64_t work = 0;                         // floats of the working-image plane
    int64_t plane = 0;                        // floats of a scratch or mask plane
    int64_t band[kGpuMaxLevels] = {};         // floats of one band plane of level i
    int64_t band_origin[kGpuMaxLevels] = {};  // offset of level i's h band (v, d follow)
    int64_t staging = 0;                      // offset of the staging plane

    // Offset of scratch plane k (0..4 = S1..S5, 5 = the mask).
    constexpr int64_t scratch(int k) const { return work + k * plane; }
};

// Layout for a frame of width x height in this mode. For a working size
// outside 1..3000 only wp, hp and levels are set (every size stays 0), so
// any argument is safe.
constexpr GpuLayout gpu_layout(int64_t width, int64_t height, int mode, int levels) {
    GpuLayout g;
    const Decimation d = gpu_decimation(mode);
    g.wp = working_extent(width, d.fx);
    g.hp = working_extent(height, d.fy);
    g.levels = gpu_levels(levels);
    if (!gpu_size_filtered(g.wp, g.hp, 0)) return g;
    g.w[0] = g.wp;
    g.h[0] = g.hp;
    for (int i = 0; i < g.levels; ++i) {
        g.w[i + 1] = next_level_size(g.w[i], kGpuTaps);
        g.h[i + 1] = next_level_size(g.h[i], kGpuTaps);
    }
    for (int i = 0; i <= g.levels; ++i) g.pitch[i] = gpu_pitch(g.w[i]);
    g.work = align_up(g.pitch[0] * g.hp, kGpuPlaneAlign);
    g.plane = align_up(gpu_pitch(padded_extent(g.wp)) * padded_extent(g.hp), kGpuPlaneAlign);
    int64_t off = g.work + 6 * g.plane;
    int64_t bw = next_band_bound(g.wp), bh = next_band_bound(g.hp);
    for (int i = 0; i < g.levels; ++i) {
        g.band[i] = gpu_pitch(bw) * bh;
        g.band_origin[i] = off;
        off += 3 * g.band[i];
        bw = next_band_bound(bw);
        bh = next_band_bound(bh);
    }
    g.staging = off;
    return g;
}

// Bytes of the CUDA back-end's host image: P x H' floats; 0 for sizes it
// rejects whatever the level count.
constexpr size_t cuda_hostimage_bytes(int64_t width, int64_t height, int mode) {
    const GpuLayout g = gpu_layout(width, height, mode, 0);
    if (!gpu_size_filtered(g.wp, g.hp, 0)) return 0;
    return size_t(g.pitch[0] * g.hp) * sizeof(float);
}

// Bytes of the CUDA back-end's device block: the GPU layout with a staging
// plane of P x H' bytes; 0 where cuda_hostimage_bytes gives 0.
constexpr size_t cuda_devblock_bytes(int64_t width, int64_t height, int mode, int levels) {
    const GpuLayout g = gpu_layout(width, height, mode, levels);
    if (!gpu_size_filtered(g.wp, g.hp, 0)) return 0;
    return size_t(g.staging) * sizeof(float) + size_t(g.pitch[0] * g.hp);
}

// Floats the OpenCL back-end reserves for its staging plane: room for the
// padded frame's bytes in rows of a multiple of 16 floats.
constexpr int64_t opencl_staging_floats(const GpuLayout &g) {
    return align_up(align_up(padded_extent(g.wp), 16) / 4, 16) * padded_extent(g.hp);
}

// Bytes of the OpenCL back-end's host block (the whole buffer set); 0 for
// sizes it rejects whatever the level count.
constexpr size_t opencl_hostblock_bytes(int64_t width, int64_t height, int mode, int levels) {
    if (width < 1 || height < 1) return 0;
    const GpuLayout g = gpu_layout(width, height, mode, levels);
    if (!gpu_size_filtered(g.wp, g.hp, 0)) return 0;
    return size_t(g.staging + opencl_staging_floats(g)) * sizeof(float);
}

}  // namespace calvane::core
