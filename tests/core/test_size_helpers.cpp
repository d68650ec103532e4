// The size helpers of calvane.h against the geometry header, and over the
// edges of their argument range: 0 for every size the calls reject
// (negative, zero, beyond the 3000 limit, up to INT_MAX and INT_MIN),
// computed without overflow (the sanitizer build checks), and a real size up
// to the limit itself.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "calvane.h"
#include "geometry.hpp"

namespace {

struct Helper {
    const char *name;
    std::function<size_t(int, int, int, int)> size;
    bool halves_height;  // mode 2 halves the height too
    int max_levels;
};

const Helper kHelpers[] = {
    {"spfilter2m_workarea_floats",
     [](int w, int h, int m, int l) { return spfilter2m_workarea_floats(w, h, m, l, 6); }, false, 9},
    {"spfilter2imcl_hostblock_size", spfilter2imcl_hostblock_size, true, 10},
    {"calvanecuda_devblock_bytes", calvanecuda_devblock_bytes, true, 10},
    {"calvanecuda_hostimage_bytes",
     [](int w, int h, int m, int) { return calvanecuda_hostimage_bytes(w, h, m); }, true, 10},
};

}  // namespace

TEST(SizeHelpers, ZeroForEverySizeTheCallsRejectAndNoOverflow) {
    struct Case {
        int w, h, mode;
        bool filtered;
    };
    const Case cases[] = {
        {INT_MAX, INT_MAX, 0, false},
        {INT_MAX, 16, 0, false},
        {16, INT_MAX, 0, false},
        {INT_MAX, INT_MAX, 1, false},
        {INT_MAX, INT_MAX, 2, false},
        {INT_MIN, 16, 0, false},
        {16, INT_MIN, 2, false},
        {-1, 16, 0, false},
        {16, -1, 1, false},
        {0, 16, 0, false},
        {16, 0, 0, false},
        {3001, 16, 0, false},
        {16, 3001, 0, false},
        {6001, 16, 1, false},
        {3000, 3000, 0, true},
        {6000, 3000, 1, true},
        {1, 1, 0, true},
        {16, 16, 0, true},
    };
    for (const Helper &hp : kHelpers)
        for (const Case &c : cases)
            for (int levels : {INT_MIN, -1, 0, 1, 4, 9, 10, INT_MAX}) {
                SCOPED_TRACE(std::string(hp.name) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) +
                             " mode " + std::to_string(c.mode) + " levels " + std::to_string(levels));
                const size_t n = hp.size(c.w, c.h, c.mode, levels);
                EXPECT_EQ(n != 0, c.filtered) << n;
                // the largest frame still needs far less than 2^31 floats
                if (c.filtered) {
                    EXPECT_LT(n, size_t(1) << 34);
                }
            }
    for (const Helper &hp : kHelpers) {
        SCOPED_TRACE(hp.name);
        // mode 2 halves the height for the GPU back-ends only
        EXPECT_EQ(hp.size(16, 6000, 2, 1) != 0, hp.halves_height);
        EXPECT_EQ(hp.size(16, 6001, 2, 1), 0u);
        // level counts beyond the cap cost nothing more; below 0 as 0
        EXPECT_EQ(hp.size(3000, 3000, 0, INT_MAX), hp.size(3000, 3000, 0, hp.max_levels));
        EXPECT_EQ(hp.size(3000, 3000, 0, INT_MIN), hp.size(3000, 3000, 0, 0));
    }
}

// ---------------------------------------------------------------------------
// The helpers restate the geometry header in C: they must agree with it for
// every size, mode and level count.

namespace {

using namespace calvane::core;

std::vector<int> sweep_sizes() {
    std::vector<int> v;
    for (int n = -2; n <= 140; ++n) v.push_back(n);
    for (int n = 141; n <= 6100; n += 37) v.push_back(n);
    for (int n : {2999, 3000, 3001, 3002, 5999, 6000, 6001, 6002, INT_MAX, INT_MAX - 1, INT_MIN, INT_MIN + 1})
        v.push_back(n);
    return v;
}

void expect_helpers_match(int w, int h, int mode, int levels) {
    ASSERT_EQ(spfilter2m_workarea_floats(w, h, mode, levels, 6), workarea_floats(w, h, mode, levels))
        << w << "x" << h << " mode " << mode << " levels " << levels;
    ASSERT_EQ(spfilter2imcl_hostblock_size(w, h, mode, levels), opencl_hostblock_bytes(w, h, mode, levels))
        << w << "x" << h << " mode " << mode << " levels " << levels;
    ASSERT_EQ(calvanecuda_devblock_bytes(w, h, mode, levels), cuda_devblock_bytes(w, h, mode, levels))
        << w << "x" << h << " mode " << mode << " levels " << levels;
}

}  // namespace

TEST(SizeHelpers, AgreeWithTheGeometryOverEverySizeModeAndLevelCount) {
    const std::vector<int> sizes = sweep_sizes();
    for (int w : sizes)
        for (int h : sizes)
            for (int mode : {0, 1, 2, 3}) {
                const Decimation d = gpu_decimation(mode);
                ASSERT_EQ(calvanecuda_working_width(w, mode), int32_t(working_extent(w, d.fx)));
                ASSERT_EQ(calvanecuda_working_height(h, mode), int32_t(working_extent(h, d.fy)));
                ASSERT_EQ(calvanecuda_hostimage_bytes(w, h, mode), cuda_hostimage_bytes(w, h, mode))
                    << w << "x" << h << " mode " << mode;
                for (int levels : {0, 4, 10}) expect_helpers_match(w, h, mode, levels);
            }
    // Every level count and mode on a coarser grid of sizes.
    for (size_t i = 0; i < sizes.size(); i += 7)
        for (size_t j = 0; j < sizes.size(); j += 5)
            for (int mode : {-1, 0, 1, 2, 3, 4, 5})
                for (int levels : {INT_MIN, -1, 0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, INT_MAX})
                    expect_helpers_match(sizes[i], sizes[j], mode, levels);
}

// 640 x 480, 4 levels, worked out by hand: pitch 640, working plane 307200;
// padded 678 (704 with the row padding) x 518 = 364672; band bounds 330,
// 175, 97, 58 by 250, 135, 77, 48 with rows padded to 352, 192, 128, 64.
TEST(GpuLayout, WorkedExample) {
    const GpuLayout g = gpu_layout(640, 480, 0, 4);
    EXPECT_EQ(g.work, 307200);
    EXPECT_EQ(g.plane, 364672);
    const int64_t band[4] = {352 * 250, 192 * 135, 128 * 77, 64 * 48};
    int64_t origin = 307200 + 6 * 364672;
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(g.band[i], band[i]) << i;
        EXPECT_EQ(g.band_origin[i], origin) << i;
        origin += 3 * band[i];
    }
    EXPECT_EQ(g.staging, origin);
    EXPECT_EQ(opencl_staging_floats(g), 176 * 518);
    // level sizes (s + 15) / 2
    EXPECT_EQ(g.w[4], 54);
    EXPECT_EQ(g.h[4], 44);
}

// The bounds the layouts are made of hold the real planes for every size
// the back-ends filter.
TEST(GpuLayout, PlanesHoldWhatThePassesWrite) {
    for (int w = 16; w <= 3000; w += 13)
        for (int h : {16, 17, 31, 100, 479, 1001, 2999, 3000})
            for (int mode : {0, 1, 2}) {
                const GpuLayout g = gpu_layout(w, h, mode, 10);
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " mode " + std::to_string(mode));
                // 128-byte aligned sub-buffers
                ASSERT_EQ(g.work % 32, 0);
                ASSERT_EQ(g.plane % 32, 0);
                for (int i = 0; i < g.levels; ++i) {
                    ASSERT_EQ(g.band[i] % 32, 0);
                    // a level's band planes hold its bands
                    ASSERT_GE(g.band[i], g.pitch[i + 1] * g.h[i + 1]) << "level " << i;
                }
                // the scratch planes hold the working image
                ASSERT_GE(g.plane, g.pitch[0] * g.hp);
                // the OpenCL staging reserve holds P0 x H' bytes
                ASSERT_GE(4 * opencl_staging_floats(g), g.pitch[0] * g.hp);
            }
}

// The CPU layout's band planes hold the real bands of either filter.
TEST(PlaneLayout, BandPlanesHoldTheBandsOfBothFilters) {
    for (int w = 16; w <= 3000; w += 11)
        for (int h : {16, 17, 64, 333, 3000})
            for (int L : {8, 16}) {
                const LevelSizes s = level_sizes(w, h, kMaxLevels, L);
                const PlaneLayout p = plane_layout(w, h, kMaxLevels);
                for (int i = 0; i < kMaxLevels; ++i)
                    ASSERT_GE(p.hi_slow[i] - p.hi_fast[i], size_t(s.w[i + 1]) * size_t(s.h[i + 1]))
                        << w << "x" << h << " L " << L << " level " << i;
            }
}
