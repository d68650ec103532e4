// Batches of frames against spfilter2 frame by frame: the same bytes for
// every plan, strides and pitches respected, callbacks, and the plans.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

#include "batch.hpp"
#include "calvane.h"
#include "testframes.hpp"

using calvane::batch::FilterArgs;
using calvane::batch::Frames;
using calvane::batch::StreamPlan;

namespace {

// `count` frames of w x h, rows `pitch` apart, frames `stride` apart; every
// byte outside the frames (row padding, gaps between frames) is 0xEE.
struct Stack {
    int32_t w, h, pitch;
    int64_t stride, count;
    std::vector<uint8_t> bytes;
    Stack(int32_t w_, int32_t h_, int64_t count_, int32_t pitch_ = 0, int64_t gap = 0)
        : w(w_), h(h_), pitch(pitch_ ? pitch_ : w_), count(count_) {
        stride = int64_t(pitch) * h + gap;
        bytes.assign(size_t(stride * count), 0xEE);
        for (int64_t i = 0; i < count; ++i) {
            const auto f = calvane_test::speckle_frame(w, h, uint32_t(100 + i));
            for (int y = 0; y < h; ++y)
                std::copy(f.begin() + size_t(y) * w, f.begin() + size_t(y + 1) * w,
                          bytes.begin() + i * stride + int64_t(y) * pitch);
        }
    }
    Frames frames() { return {bytes.data(), count, w, h, pitch, stride}; }
    // The same frames through spfilter2, one at a time.
    Stack one_by_one(const FilterArgs &s) const {
        Stack r = *this;
        std::vector<uint8_t> packed(size_t(w) * h);
        for (int64_t i = 0; i < count; ++i)
            spfilter2(r.bytes.data() + i * stride, packed.data(), w, pitch, h, s.gradth, s.edge, s.sigma,
                      s.coeffexp, s.mode, s.levels, s.filtertype);
        return r;
    }
};

}  // namespace

TEST(Batch, EveryPlanGivesTheBytesOfFrameByFrame) {
    struct Case {
        int32_t w, h;
        int64_t count;
        int32_t pitch;
        int64_t gap;
        FilterArgs s;
    };
    const FilterArgs dflt;
    FilterArgs decimated = dflt;
    decimated.mode = 2;
    decimated.levels = 3;
    decimated.filtertype = 2;
    const Case cases[] = {
        {160, 120, 23, 0, 0, dflt},
        {97, 61, 9, 101, 13, decimated},  // padded rows, gaps between frames
        {200, 40, 3, 0, 0, dflt},         // fewer frames than threads
    };
    const StreamPlan plans[] = {{1, 1, 0}, {1, 4, 0}, {3, 1, 0}, {4, 2, 1}, {8, 1, 0}, {30, 1, 0}};
    for (const Case &c : cases) {
        const Stack in(c.w, c.h, c.count, c.pitch, c.gap);
        const Stack ref = in.one_by_one(c.s);
        ASSERT_NE(ref.bytes, in.bytes);
        for (const StreamPlan &p : plans) {
            Stack got = in;
            EXPECT_EQ(calvane::batch::filter_frames(got.frames(), c.s, p), c.count);
            EXPECT_EQ(got.bytes, ref.bytes) << c.w << "x" << c.h << " plan " << p.streams << " x " << p.team;
        }
        for (int threads : {0, 1, 3}) {
            Stack got = in;
            EXPECT_EQ(calvane::batch::filter_frames(got.frames(), c.s, threads), c.count);
            EXPECT_EQ(got.bytes, ref.bytes) << c.w << "x" << c.h << " " << threads << " threads";
        }
    }
}

TEST(Batch, FramesOutsideTheLimitsAndEmptyBatches) {
    FilterArgs s;
    Stack tiny(15, 40, 4);  // W' below 16: untouched, as from spfilter2
    const auto before = tiny.bytes;
    EXPECT_EQ(calvane::batch::filter_frames(tiny.frames(), s, 4), 4);
    EXPECT_EQ(tiny.bytes, before);
    Stack none(64, 64, 0);
    EXPECT_EQ(calvane::batch::filter_frames(none.frames(), s, 4), 0);
}

TEST(Batch, CallbackSeesEveryFrameOnceAndItsExceptionStopsTheBatch) {
    FilterArgs s;
    s.levels = 2;
    Stack st(64, 48, 40);
    std::multiset<int64_t> seen;
    std::atomic<int> inside{0};
    bool overlapped = false;
    calvane::batch::filter_frames(st.frames(), s, StreamPlan{4, 1, 0}, [&](int64_t i) {
        overlapped |= ++inside > 1;
        seen.insert(i);
        --inside;
    });
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(seen.size(), 40u);
    for (int64_t i = 0; i < 40; ++i) EXPECT_EQ(seen.count(i), 1u) << i;

    Stack again(64, 48, 40);
    int calls = 0;
    EXPECT_THROW(calvane::batch::filter_frames(again.frames(), s, StreamPlan{4, 1, 0},
                                               [&](int64_t) {
                                                   if (++calls == 5) throw std::runtime_error("stop");
                                               }),
                 std::runtime_error);
    EXPECT_EQ(calls, 5);  // no callback after the one that threw
}

TEST(Batch, Plans) {
    FilterArgs s;
    struct Case {
        int64_t count;
        int32_t w, h;
        int threads;
        StreamPlan want;
    };
    const Case cases[] = {
        {200, 640, 480, 8, {8, 1, 0}},  // a stream per thread
        {3, 640, 480, 8, {3, 2, 2}},    // a stream per frame, the threads shared out
        {1, 640, 480, 8, {1, 8, 0}},   {200, 640, 480, 1, {1, 1, 0}}, {0, 640, 480, 8, {1, 1, 0}},
    };
    for (const Case &c : cases) {
        const StreamPlan p = calvane::batch::plan_for(c.count, c.w, c.h, s, c.threads);
        EXPECT_EQ(p.streams, c.want.streams) << c.count << " frames, " << c.threads << " threads";
        EXPECT_EQ(p.team, c.want.team) << c.count << " frames, " << c.threads << " threads";
        EXPECT_EQ(p.extra, c.want.extra) << c.count << " frames, " << c.threads << " threads";
    }
    // 3000 x 3000 frames: about 250 MB of buffers a stream, so at most four
    // streams under the 1 GiB cap, and the threads go to their teams.
    const StreamPlan big = calvane::batch::plan_for(200, 3000, 3000, s, 8);
    EXPECT_LE(big.streams, 4);
    EXPECT_EQ(big.streams * big.team + big.extra, 8);
}
