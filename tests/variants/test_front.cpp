// The variants' front and their parameters on the core: the work-area
// layout, allocation failure and the clamp and byte coding of each variant
// (the short-column extension of the analysis is test_core's
// FilterBank.ShortColumnsRepeatTheirEndSamples, on every path).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "calvane.h"
#include "convert.hpp"
#include "kernels/kernels.hpp"
#include "testframes.hpp"
#include "variant_common.hpp"

using namespace calvane::core;
using namespace calvane::variants;

TEST(WorkArea, LayoutOfTheWorkedExample) {
    // W' = 64 (width 64, or 127 and 128 in mode 1), height 32, 2 levels
    for (int w : {64, 127}) EXPECT_EQ(spfilter2m_workarea_floats(w, 32, w == 64 ? 0 : 1, 2, 6), 43163u);
    // In mode 1 the working width is (128 + 1) / 2 = 64, so this call lays out the same 43163
    // floats as the 64-wide mode 0 call, here with filtertype 2.
    EXPECT_EQ(spfilter2m_workarea_floats(128, 32, 1, 2, 2), 43163u);
    const PlaneLayout l = plane_layout(64, 32, 2);
    EXPECT_EQ(l.work, 0u);
    // One padded plane for 64 x 32 is 7140 floats, and the bands start after the 64 * 32 = 2048
    // floats of the working image. Each first-level band is 1092 floats apart and each
    // second-level band 713 apart.
    EXPECT_EQ(l.plane, 7140u);
    const size_t bands[] = {l.hi_fast[0], l.hi_slow[0], l.hi_both[0],
                            l.hi_fast[1], l.hi_slow[1], l.hi_both[1]};
    const size_t want_bands[] = {2048, 3140, 4232, 5324, 6037, 6750};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bands[i], want_bands[i]) << i;
    // The five scratch planes sit back to back, one plane (7140) apart, so the total is 36023 +
    // 7140 = 43163.
    const size_t want_s[] = {7463, 14603, 21743, 28883, 36023};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(l.s[k], want_s[k]) << "S" << k + 1;
    EXPECT_EQ(l.total, 43163u);
}

TEST(WorkArea, SizeFunctionFollowsTheLayout) {
    struct Case {
        int w, h, mode, levels;
    };
    const Case cases[] = {{640, 480, 0, 4}, {641, 480, 1, 9}, {3000, 3000, 2, 12}, {6000, 3000, 1, 9},
                          {7, 3, 0, 1},     {1, 1, 4, 0},     {1999, 15, 1, -3}};
    for (const Case &c : cases) {
        // The size function halves the width in mode 1, rounding up, and clamps levels to 0..9
        // before laying out. For example, 1999 wide in mode 1 with levels -3 becomes W' = 1000
        // with 0 levels.
        const int wp = c.mode == 1 ? (c.w + 1) / 2 : c.w;
        const int levels = c.levels < 0 ? 0 : (c.levels > 9 ? 9 : c.levels);
        EXPECT_EQ(spfilter2m_workarea_floats(c.w, c.h, c.mode, c.levels, 6),
                  plane_layout(wp, c.h, levels).total)
            << c.w << "x" << c.h;
    }
    // A zero width or a negative height asks for no block at all.
    EXPECT_EQ(spfilter2m_workarea_floats(0, 10, 0, 4, 6), 0u);
    EXPECT_EQ(spfilter2m_workarea_floats(10, -1, 0, 4, 6), 0u);
}

// A failed allocation releases what was allocated (the leak checker of the
// sanitizer build watches) and leaves every caller buffer as it was; the
// next call filters normally.
TEST(Front, FailedAllocationTouchesNothing) {
    const int w = 96, h = 24;
    for (const Traits *t : {&kPdi, &kCfm, &kM}) {
        const auto src = calvane_test::speckle_frame(w, h, 12);
        std::vector<uint8_t> frame = src, packed(size_t(w) * h, 0x5A);
        std::vector<float> work(spfilter2m_workarea_floats(w, h, 0, 3, 6), -1.0f);
        const Call call{frame.data(), packed.data(), work.data(), w, w, h, 4, 0.2, 8, 0.5, 0, 3, 6};
        // Only the allocation inside the next filter call fails, so the retry below runs normally.
        fail_next_allocation();
        EXPECT_FALSE(filter_call(*t, call));
        EXPECT_EQ(frame, src);
        EXPECT_EQ(packed, std::vector<uint8_t>(packed.size(), 0x5A));
        // The -1 fill checks that not a single float of the caller's work area was written before
        // the failure.
        for (float x : work) ASSERT_EQ(x, -1.0f);
        // On success the frame is rewritten in place and matches the packed copy.
        EXPECT_TRUE(filter_call(*t, call));
        EXPECT_EQ(frame, packed);
        std::vector<uint8_t> again = src;
        std::vector<uint8_t> packed2(packed.size());
        // A fresh copy of the source filtered again gives the same bytes, so the failed call left
        // nothing behind that changes later results.
        filter_call(*t, {again.data(), packed2.data(), work.data(), w, w, h, 4, 0.2, 8, 0.5, 0, 3, 6});
        EXPECT_EQ(again, frame);
    }
}

TEST(Front, PlanOfEachVariant) {
    uint8_t byte = 0;
    float f = 0;
    const auto plan = [&](const Traits &t, int w, int h, int mode, int levels, int ft) {
        // The buffers are one-element dummies; only the width, height, mode, levels and filtertype
        // vary.
        return plan_call(t, {&byte, &byte, &f, w, w, h, 0, 0, 1, 0, mode, levels, ft});
    };
    // The working width is (101 + 1) / 2 = 51. With only 10 rows the 8-tap bank (L = 8) is chosen
    // despite filtertype 6, and levels 12 is clamped to 9.
    CallPlan p = plan(kPdi, 101, 10, 1, 12, 6);
    EXPECT_TRUE(p.filters);
    EXPECT_EQ(p.wp, 51);
    EXPECT_EQ(p.hp, 10);
    EXPECT_EQ(p.selector, 2);
    EXPECT_EQ(p.filters_bank.L, 8);
    EXPECT_EQ(p.params.levels, 9);
    EXPECT_EQ(p.params.clamp_hi, 127.0f);
    // Modes 2 to 4 and -1 all keep the full width of 101.
    for (int mode : {2, 3, 4, -1}) {
        p = plan(kCfm, 101, 50, mode, 3, 7);
        EXPECT_EQ(p.wp, 101);
        EXPECT_EQ(p.hp, 50);
        EXPECT_EQ(p.selector, 6);
        EXPECT_EQ(p.params.clamp_lo, -128.0f);
    }
    p = plan(kM, 64, 10, 0, 2, -3);
    EXPECT_FALSE(p.filters);  // the 16-tap filter needs 15 rows
    // The work-area variant keeps the asked filtertype: 2 fits in 10 rows.
    p = plan(kM, 64, 10, 0, 2, 2);
    EXPECT_TRUE(p.filters);
    EXPECT_EQ(p.selector, 2);
    EXPECT_EQ(p.params.clamp_hi, 255.0f);
}

// The clamp range and byte coding of each variant on the core's clamp and
// restoration.
TEST(Coding, ClampAndRestoration) {
    // The inputs cover NaN, values past both bounds and values just inside them.
    float work[] = {NAN, -200.0f, 200.0f, -127.5f, 5.25f, 126.99f};
    float pdi[6], m[6];
    std::copy(work, work + 6, pdi);
    std::copy(work, work + 6, m);
    kKernelsSse.clamp(work, 0, 6, float(kCfm.coding.lo), float(kCfm.coding.hi));
    kKernelsSse.clamp(pdi, 0, 6, float(kPdi.coding.lo), float(kPdi.coding.hi));
    kKernelsSse.clamp(m, 0, 6, float(kM.coding.lo), float(kM.coding.hi));
    // NaN lands on the lower bound in every variant. The m variant's upper bound lies above 200,
    // so 200 passes unchanged.
    const float want_cfm[] = {-128.0f, -128.0f, 127.0f, -127.5f, 5.25f, 126.99f};
    const float want_pdi[] = {0.0f, 0.0f, 127.0f, 0.0f, 5.25f, 126.99f};
    const float want_m[] = {0.0f, 0.0f, 200.0f, 0.0f, 5.25f, 126.99f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(work[i], want_cfm[i]) << i;
        EXPECT_EQ(pdi[i], want_pdi[i]) << i;
        EXPECT_EQ(m[i], want_m[i]) << i;
    }
    // colour-flow: sampled values truncated toward zero
    const float row[] = {-0.5f, -127.9f, 2.7f, -2.7f, -128.0f, 127.0f};
    uint8_t out[6];
    // Decimation{} restores one output column per working sample.
    restore_rows(row, 6, Decimation{}, kCfm.coding, out, 6, 0, 1);
    const int want[] = {0, -127, 2, -2, -128, 127};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(int(int8_t(out[i])), want[i]) << i;
    // mode 1: between two values of 127 (power-Doppler) or 254.5 (work area)
    const float pair127[] = {127.0f, 127.0f}, pair254[] = {254.5f, 254.5f};
    uint8_t o3[4];
    // Mode 1 spreads two working samples over four output columns; the last column copies the one
    // before it.
    restore_rows(pair127, 2, decimation_for_mode(1), kPdi.coding, o3, 4, 0, 1);
    EXPECT_EQ(std::vector<uint8_t>(o3, o3 + 4), (std::vector<uint8_t>{127, 127, 127, 127}));
    restore_rows(pair254, 2, decimation_for_mode(1), kM.coding, o3, 3, 0, 1);
    // Sampled columns truncate 254.5 to 254. The column between them is (254.5 + 254.5 + 1) * 0.5
    // = 255.
    EXPECT_EQ(std::vector<uint8_t>(o3, o3 + 3), (std::vector<uint8_t>{254, 255, 254}));
    const float between[] = {-3.0f, -2.0f};
    restore_rows(between, 2, decimation_for_mode(1), kCfm.coding, o3, 4, 0, 1);
    EXPECT_EQ(int(int8_t(o3[1])), -2);  // (-3 + -2 + 1) * 0.5 = -2
}
