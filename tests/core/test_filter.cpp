// Whole frames through the core: code paths against each other, thread
// count, held buffers and allocation failure.
#include <gtest/gtest.h>

#include <vector>

#include "geometry.hpp"
#include "per_path.hpp"
#include "pipeline.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::core;
using namespace calvane::cpu;

namespace {

struct Result {
    std::vector<uint8_t> frame, packed;
    int32_t result;
};

Result run(HeldBuffers &held, Path p, const std::vector<uint8_t> &src, int w, int h, int mode, int levels,
           int filtertype, int threads = 0) {
    Result r{src, std::vector<uint8_t>(size_t(w) * h, 0), 0};
    r.result = filter_frame(
        held, p, {r.frame.data(), r.packed.data(), w, w, h, 4, 0.2, 8, 0.5, mode, levels, filtertype},
        threads);
    return r;
}

// Whole frames on one code path.
class FilterOnPath : public core_test::PerPath {};

}  // namespace

// Against the SSE path, the reference: the paths differ only by float
// rounding; SSE and AVX add in the same order and agree exactly.
TEST_P(FilterOnPath, AgreesWithTheSsePath) {
    struct Case {
        int w, h, mode, levels, filtertype;
    };
    const Case cases[] = {{640, 480, 0, 4, 6}, {333, 101, 2, 5, 2}, {257, 97, 1, 9, 6},
                          {101, 50, 3, 3, 6},  {130, 77, 4, 2, 2},  {16, 16, 0, 9, 6}};
    for (const Case &c : cases) {
        const auto src = calvane_test::speckle_frame(c.w, c.h, 42u + c.w);
        HeldBuffers held;
        const Result ref = run(held, Path::SSE, src, c.w, c.h, c.mode, c.levels, c.filtertype);
        EXPECT_NE(ref.frame, src);
        EXPECT_EQ(ref.frame, ref.packed);
        const Result r = run(held, path(), src, c.w, c.h, c.mode, c.levels, c.filtertype);
        if (!path_fuses(path())) {
            EXPECT_EQ(r.frame, ref.frame) << c.w << "x" << c.h;
        }
        EXPECT_TRUE(calvane_test::bytes_close(r.frame.data(), ref.frame.data(), src.size()))
            << c.w << "x" << c.h << " mode " << c.mode;
    }
}

TEST_P(FilterOnPath, BytesDoNotDependOnTheThreadCount) {
    const int w = 403, h = 211;
    const auto src = calvane_test::speckle_frame(w, h, 9);
    HeldBuffers held;
    const Result one = run(held, path(), src, w, h, 0, 5, 6, 1);
    for (int threads : {0, 2, 3, 8, 17}) {
        const Result many = run(held, path(), src, w, h, 0, 5, 6, threads);
        EXPECT_EQ(one.frame, many.frame) << threads << " threads";
    }
}

TEST(Filter, HeldBuffersAreReusedWhileTheGeometryStays) {
    HeldBuffers held;
    const auto a = calvane_test::speckle_frame(200, 100, 1);
    run(held, Path::SSE, a, 200, 100, 0, 4, 6);
    EXPECT_EQ(held.allocations, 1u);
    // mode 1 of a 399-wide frame has the same working geometry
    const auto b = calvane_test::speckle_frame(399, 100, 2);
    run(held, Path::SSE, b, 399, 100, 1, 4, 2);
    EXPECT_EQ(held.allocations, 1u);
    // a rejected call changes nothing
    run(held, Path::SSE, a, 10, 10, 0, 4, 6);
    EXPECT_EQ(held.allocations, 1u);
    EXPECT_EQ(held.wp, 200);
    // another level count replaces them, and so does another size
    run(held, Path::SSE, a, 200, 100, 0, 3, 6);
    EXPECT_EQ(held.allocations, 2u);
    const Result r = run(held, Path::SSE, b, 399, 100, 0, 3, 6);
    EXPECT_EQ(held.allocations, 3u);
    // and results after reuse equal those of fresh buffers
    HeldBuffers fresh;
    EXPECT_EQ(r.frame, run(fresh, Path::SSE, b, 399, 100, 0, 3, 6).frame);
}

TEST(Filter, FailedAllocationLeavesEverythingAndRecovers) {
    HeldBuffers held;
    const auto src = calvane_test::speckle_frame(120, 90, 4);
    run(held, Path::SSE, src, 120, 90, 0, 3, 6);
    held.fail_next_allocation = true;
    const Result failed = run(held, Path::SSE, src, 120, 90, 0, 2, 6);  // new geometry
    EXPECT_EQ(failed.result, 120);
    EXPECT_EQ(failed.frame, src);
    EXPECT_EQ(failed.packed, std::vector<uint8_t>(src.size(), 0));
    EXPECT_EQ(held.block, nullptr);
    EXPECT_EQ(held.wp, 0);
    // the next call allocates afresh and filters
    const Result ok = run(held, Path::SSE, src, 120, 90, 0, 3, 6);
    HeldBuffers fresh;
    EXPECT_EQ(ok.frame, run(fresh, Path::SSE, src, 120, 90, 0, 3, 6).frame);
}

// Nothing is filtered away from edges when sigma is tiny relative to the
// detail and the gain is 1: the result stays close to the input.
TEST_P(FilterOnPath, WeakSettingsNearlyReconstruct) {
    const int w = 160, h = 120;
    const auto src = calvane_test::speckle_frame(w, h, 5);
    HeldBuffers held;
    std::vector<uint8_t> frame = src, packed(src.size());
    filter_frame(held, path(), {frame.data(), packed.data(), w, w, h, 0, 0.0, 1.0, 0.0, 0, 4, 6});
    double diff = 0;
    for (size_t i = 0; i < src.size(); ++i) diff += std::abs(int(frame[i]) - int(src[i]));
    EXPECT_LT(diff / double(src.size()), 1.5);
}

CALVANE_EVERY_PATH(FilterOnPath);

// The rebuild writes the fast-axis synthesis of (hi_slow, hi_both) into S3 after the
// first gradient product; both must fit in one padded plane at every working
// size the library filters, for both filter lengths (a plane overrun would
// corrupt the next plane without any other symptom).
TEST(Filter, RebuildScratchFitsInOnePlane) {
    for (int L : {8, 16})
        for (int wp = kMinWorkSize; wp <= kMaxWorkSize; ++wp)
            for (int hp : {kMinWorkSize, kMinWorkSize + 1, 33, 101, 480, kMaxWorkSize - 1, kMaxWorkSize})
                ASSERT_LE(rebuild_scratch_floats(wp, hp, L), padded_plane_size(wp, hp))
                    << wp << "x" << hp << " L " << L;
}
