// The three variant libraries through their exports: which frames they
// filter, the concrete values of their conversions, the filter choice by
// height, and whole frames against spfilter2 on the SSE path wherever the
// definitions meet.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <thread>
#include <vector>

#include "geometry.hpp"
#include "variant_frames.hpp"

using namespace variants_test;

namespace {

std::vector<uint8_t> fill(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// Packed output of a variant call on a copy of src (w x h, rows back to back).
std::vector<uint8_t> run(Variant v, const std::vector<uint8_t> &src, int w, int h, const Args &a) {
    Frame f(src, w, h);
    f.call(v, a);
    EXPECT_EQ(f.rows(), f.packed) << name(v) << " " << w << "x" << h;
    return f.packed;
}

int8_t s8(uint8_t b) { return int8_t(b); }

}  // namespace

// Which frames each variant filters and which it leaves untouched (frame,
// packed and workarea all as they were).
TEST(Variants, SizeRules) {
    struct Case {
        Variant v;
        int w, h, mode, levels, filtertype;
        bool filtered;
    };
    const Variant P = Variant::pdi, C = Variant::cfm, M = Variant::m;
    const Case cases[] = {
        // 2 rows or fewer: returns at once
        {P, 40, 2, 0, 0, 6, false},
        {C, 40, 1, 0, 0, 6, false},
        {P, 40, 0, 0, 4, 6, false},
        {C, 40, -3, 0, 4, 6, false},
        // below 16 rows the 8-tap filter: rows need 7 samples
        {P, 7, 3, 0, 1, 6, true},
        {C, 6, 3, 0, 1, 6, false},
        {P, 6, 3, 0, 0, 6, true},
        {P, 13, 3, 1, 2, 6, true},
        {C, 12, 5, 1, 2, 6, false},
        // from 16 rows the 16-tap filter unless 2 is asked for: 15 samples
        {P, 14, 16, 0, 1, 6, false},
        {C, 15, 16, 0, 1, 6, true},
        {P, 14, 16, 0, 1, 2, true},
        // line buffers: working width and height up to 3000
        {P, 3001, 3, 0, 1, 6, false},
        {C, 6000, 3, 1, 1, 6, true},
        {P, 6001, 3, 1, 1, 6, false},
        {C, 16, 3001, 0, 0, 6, false},
        // the work-area variant needs L - 1 rows too, and never overrides filtertype
        {M, 64, 6, 0, 1, 2, false},
        {M, 64, 7, 0, 1, 2, true},
        {M, 64, 14, 0, 1, 6, false},
        {M, 64, 15, 0, 1, 6, true},
        {M, 64, 10, 0, 3, 2, true},
        {M, 64, 2, 0, 0, 6, true},
        {M, 64, 1, 2, 0, 6, true},
        {M, 64, 0, 0, 0, 6, false},
        {M, 14, 32, 0, 1, 6, false},
        {M, 29, 32, 1, 1, 6, true},
        {M, 27, 32, 1, 1, 6, false},
        {M, 3001, 16, 0, 1, 6, false},
        {M, 16, 3001, 0, 0, 6, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << name(c.v) << " " << c.w << "x" << c.h << " mode " << c.mode
                                        << " levels " << c.levels << " filtertype " << c.filtertype);
        const int rows = c.h > 0 ? c.h : 1;
        Frame f = speckle(c.w, rows, 11);
        f.h = c.h;
        const auto before = f.bytes;
        Args a;
        a.mode = c.mode;
        a.levels = c.levels;
        a.filtertype = c.filtertype;
        f.call(c.v, a);
        if (c.filtered) {
            EXPECT_EQ(f.rows(), f.packed);
            EXPECT_NE(f.packed, fill(f.packed.size(), kPackedFill));
        } else {
            EXPECT_EQ(f.bytes, before);
            EXPECT_EQ(f.packed, fill(f.packed.size(), kPackedFill));
            for (float x : f.work) ASSERT_EQ(x, kWorkFill);
        }
    }
}

TEST(Variants, NullBuffersAndWildArgumentsTouchNothing) {
    Frame f = speckle(64, 64, 5);
    const auto before = f.bytes;
    std::vector<float> work(spfilter2m_workarea_floats(64, 64, 0, 4, 6), kWorkFill);
    spfilter2pdi(nullptr, f.packed.data(), 64, 64, 64, 4, 0.2, 8, 0.5, 0, 4, 6);
    spfilter2cfm(f.bytes.data(), nullptr, 64, 64, 64, 4, 0.2, 8, 0.5, 0, 4, 6);
    spfilter2m(f.bytes.data(), f.packed.data(), nullptr, 64, 64, 64, 4, 0.2, 8, 0.5, 0, 4, 6);
    spfilter2m(nullptr, f.packed.data(), work.data(), 64, 64, 64, 4, 0.2, 8, 0.5, 0, 4, 6);
    // Sizes no 64 x 64 buffer could hold are all refused before any access.
    const int32_t wild[] = {INT_MIN, -1, 0, 1, INT_MAX};
    for (int32_t w : wild)
        for (int32_t h : wild)
            for (int mode : {0, 1, INT_MIN}) {
                spfilter2pdi(f.bytes.data(), f.packed.data(), w, 64, h, 4, 0.2, 8, 0.5, mode, 4, 6);
                spfilter2cfm(f.bytes.data(), f.packed.data(), w, 64, h, 4, 0.2, 8, 0.5, mode, 4, 6);
                spfilter2m(f.bytes.data(), f.packed.data(), work.data(), w, 64, h, 4, 0.2, 8, 0.5, mode, 4,
                           6);
            }
    EXPECT_EQ(f.bytes, before);
    EXPECT_EQ(f.packed, fill(f.packed.size(), kPackedFill));
    for (float x : work) ASSERT_EQ(x, kWorkFill);
}

TEST(Variants, OutOfRangeSettings) {
    for (Variant v : kAllVariants) {
        Args nine, many, odd;
        nine.levels = 9;
        many.levels = INT_MAX;
        const auto src = calvane_test::speckle_frame(120, 40, 3);
        EXPECT_EQ(run(v, src, 120, 40, many), run(v, src, 120, 40, nine)) << name(v);
        odd.edge = odd.sigma = odd.coeffexp = NAN;
        odd.gradth = INT_MIN;
        run(v, src, 120, 40, odd);  // no crash, rows and packed agree
        Args nan_sigma, one_sigma;
        nan_sigma.sigma = NAN;
        one_sigma.sigma = 1.0;
        EXPECT_EQ(run(v, src, 120, 40, nan_sigma), run(v, src, 120, 40, one_sigma)) << name(v);
    }
}

// The values of the conversions with no filtering in between.
TEST(Variants, ConversionsWithoutLevels) {
    Args a;
    a.levels = 0;
    // power-Doppler: values above 127 come back as 127
    {
        std::vector<uint8_t> src(15, 7);
        const uint8_t row[] = {0, 100, 127, 128, 255};
        std::copy(row, row + 5, src.begin());
        const auto out = run(Variant::pdi, src, 5, 3, a);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 5),
                  (std::vector<uint8_t>{0, 100, 127, 127, 127}));
    }
    // power-Doppler, mode 1: working row 10, 20, 200 -> clamp 10, 20, 127
    {
        std::vector<uint8_t> src(18, 50);
        const uint8_t row[] = {10, 99, 20, 99, 200, 99};
        std::copy(row, row + 6, src.begin());
        a.mode = 1;
        const auto out = run(Variant::pdi, src, 6, 3, a);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 6),
                  (std::vector<uint8_t>{10, 15, 20, 74, 127, 127}));
        a.mode = 0;
    }
    // colour-flow: signed bytes pass unchanged, and mode 1 interpolates
    // with halves rounded up
    {
        const std::vector<uint8_t> src = {0x80, 0xFF, 0x00, 0x7F, 0x80, 0xFF,
                                          0x00, 0x7F, 0x80, 0xFF, 0x00, 0x7F};
        EXPECT_EQ(run(Variant::cfm, src, 4, 3, a), src);
        a.mode = 1;
        struct Pair {
            int a, b, between;
        };
        const Pair pairs[] = {{1, 2, 2},       {-3, -2, -2},   {-2, -2, -2}, {-128, -128, -128},
                              {127, 127, 127}, {-128, 127, 0}, {-1, 0, 0},   {-2, 1, 0}};
        for (const Pair &p : pairs) {
            std::vector<uint8_t> in(12);
            for (int y = 0; y < 3; ++y) {
                in[y * 4 + 0] = uint8_t(int8_t(p.a));
                in[y * 4 + 2] = uint8_t(int8_t(p.b));
            }
            const auto out = run(Variant::cfm, in, 4, 3, a);
            EXPECT_EQ(s8(out[0]), p.a);
            EXPECT_EQ(s8(out[1]), p.between) << p.a << " and " << p.b;
            EXPECT_EQ(s8(out[2]), p.b);
            EXPECT_EQ(s8(out[3]), p.b) << "the last column copies the one before";
        }
        a.mode = 0;
    }
    // work area: bytes unchanged, the working image at the start of the block
    {
        const std::vector<uint8_t> src = {0, 128, 255, 1, 254, 17};
        Frame f(src, 3, 2);
        f.call(Variant::m, a);
        EXPECT_EQ(f.packed, src);
        EXPECT_EQ(f.bytes, src);
        for (size_t i = 0; i < src.size(); ++i) EXPECT_EQ(f.work[i], float(src[i]));
        EXPECT_EQ(f.work.size(), spfilter2m_workarea_floats(3, 2, 0, 0, 6));
    }
}

// Below 16 rows the power-Doppler and colour-flow variants use the 8-tap
// filter whatever filtertype says; the work-area variant never overrides it.
TEST(Variants, FilterChoiceByHeight) {
    Args six, two;
    six.filtertype = 6;
    two.filtertype = 2;
    for (Variant v : {Variant::pdi, Variant::cfm}) {
        const auto small = calvane_test::speckle_frame(90, 10, 21);
        EXPECT_EQ(run(v, small, 90, 10, six), run(v, small, 90, 10, two)) << name(v);
        const auto tall = calvane_test::speckle_frame(90, 16, 21);
        EXPECT_NE(run(v, tall, 90, 16, six), run(v, tall, 90, 16, two)) << name(v);
    }
    const auto f = calvane_test::speckle_frame(90, 15, 21);
    EXPECT_NE(run(Variant::m, f, 90, 15, six), run(Variant::m, f, 90, 15, two));
}

struct WholeCase {
    int w, h, mode, levels, filtertype, pitch;
};
const WholeCase kWholeCases[] = {
    {640, 480, 0, 4, 6, 0}, {333, 101, 1, 5, 2, 0}, {257, 97, 3, 9, 6, 260},
    {2000, 16, 0, 3, 6, 0}, {16, 16, 0, 9, 6, 0},   {120, 40, 1, 4, 6, 125},
};

// The work-area variant is spfilter2 on the SSE path whenever spfilter2
// filters the frame (modes 2 to 4 being full resolution for the variant).
TEST(WholeFrames, WorkAreaVariantEqualsSpfilter2) {
    for (const WholeCase &c : kWholeCases) {
        Args a;
        a.levels = c.levels;
        a.filtertype = c.filtertype;
        a.mode = c.mode;
        Frame f = speckle(c.w, c.h, 31u + c.w, c.pitch);
        const auto src = calvane_test::speckle_frame(c.w, c.h, 31u + c.w);
        const auto ref = reference(src, c.w, c.h, a, c.mode == 1 ? 1 : 0);
        f.call(Variant::m, a);
        EXPECT_EQ(f.packed, ref) << c.w << "x" << c.h << " mode " << c.mode;
        EXPECT_EQ(f.rows(), ref);
        for (int y = 0; y < c.h; ++y)
            for (int x = c.w; x < f.pitch; ++x)
                ASSERT_EQ(f.bytes[size_t(y) * f.pitch + x], 0xEE) << "padding of row " << y;
        // the first W' x H floats of the work area hold the working image
        const int wp = c.mode == 1 ? (c.w + 1) / 2 : c.w;
        for (int i = 0; i < wp; ++i) ASSERT_EQ(ref[i * (c.mode == 1 ? 2 : 1)], int(f.work[i]));
    }
}

// Power-Doppler clamps to 127 at the end of the same pipeline: at full
// resolution every byte is spfilter2's limited to 127; in mode 1 so is every
// sampled column, and every interpolated one whose neighbours are below 127.
TEST(WholeFrames, PowerDopplerIsSpfilter2LimitedTo127) {
    for (const WholeCase &c : kWholeCases) {
        Args a;
        a.levels = c.levels;
        a.filtertype = c.filtertype;
        const auto src = calvane_test::speckle_frame(c.w, c.h, 7u + c.h);
        const auto ref0 = reference(src, c.w, c.h, a, 0);
        for (int mode : {0, 2, 4}) {
            a.mode = mode;
            const auto out = run(Variant::pdi, src, c.w, c.h, a);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], std::min<int>(ref0[i], 127)) << c.w << "x" << c.h << " at " << i;
        }
        if ((c.w + 1) / 2 < 15) continue;  // mode 1 leaves too few columns for sym8
        a.mode = 1;
        const auto ref1 = reference(src, c.w, c.h, a, 1);
        const auto out = run(Variant::pdi, src, c.w, c.h, a);
        size_t checked = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const size_t i = size_t(y) * c.w + x;
                const bool sampled = x % 2 == 0 || x == c.w - 1;
                if (sampled || (ref1[i - 1] < 127 && ref1[i + 1] < 127)) {
                    ASSERT_EQ(out[i], std::min<int>(ref1[i], 127)) << "column " << x << " row " << y;
                    ++checked;
                }
                ASSERT_LE(out[i], 127);
            }
        EXPECT_GT(checked, out.size() / 2);
    }
}

// Colour-flow frames whose values are all 0..127 have spfilter2's working
// image; only the clamp differs: below 0 the variant keeps negative values.
TEST(WholeFrames, ColourFlowMeetsSpfilter2OnNonNegativeFrames) {
    size_t negatives = 0;
    for (const WholeCase &c : kWholeCases) {
        Args a;
        a.levels = c.levels;
        a.filtertype = c.filtertype;
        auto src = calvane_test::speckle_frame(c.w, c.h, 3u + c.w);
        for (auto &b : src) b = uint8_t(b / 2);
        for (int mode : {0, 1}) {
            if (mode == 1 && (c.w + 1) / 2 < 15) continue;  // too few columns for sym8
            a.mode = mode;
            const auto ref = reference(src, c.w, c.h, a, mode);
            const auto out = run(Variant::cfm, src, c.w, c.h, a);
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    const size_t i = size_t(y) * c.w + x;
                    const bool sampled = mode == 0 || x % 2 == 0 || x == c.w - 1;
                    const auto inner = [](uint8_t r) { return r >= 1 && r <= 126; };
                    if (sampled) {
                        if (ref[i] == 0) {
                            ASSERT_LE(s8(out[i]), 0);
                            negatives += s8(out[i]) < 0;
                        } else {
                            ASSERT_EQ(s8(out[i]), std::min<int>(ref[i], 127)) << x << "," << y;
                        }
                    } else if (inner(ref[i - 1]) && inner(ref[i + 1])) {
                        ASSERT_EQ(s8(out[i]), ref[i]) << "column " << x << " row " << y;
                    }
                }
        }
    }
    EXPECT_GT(negatives, 0u) << "the frames should reach below 0 somewhere";
}

// The filter is odd: negating a colour-flow frame negates the result,
// wherever neither clamp bound was reached.
TEST(WholeFrames, ColourFlowIsOdd) {
    for (const WholeCase &c : kWholeCases) {
        Args a;
        a.levels = c.levels;
        a.filtertype = c.filtertype;
        auto src = calvane_test::speckle_frame(c.w, c.h, 5u + c.h);
        auto neg = src;
        for (size_t i = 0; i < src.size(); ++i) {
            const int v = int(src[i]) - 128 < -127 ? -127 : int(src[i]) - 128;
            src[i] = uint8_t(int8_t(v));
            neg[i] = uint8_t(int8_t(-v));
        }
        const auto out = run(Variant::cfm, src, c.w, c.h, a);
        const auto out_neg = run(Variant::cfm, neg, c.w, c.h, a);
        size_t compared = 0;
        for (size_t i = 0; i < out.size(); ++i)
            if (std::abs(s8(out[i])) < 127) {
                ASSERT_EQ(s8(out_neg[i]), -s8(out[i])) << c.w << "x" << c.h << " at " << i;
                ++compared;
            }
        EXPECT_GT(compared, out.size() / 2);
    }
}

// Frames of 3 to 15 rows (columns shorter than the filter at 3 to 6 rows):
// a constant frame stays constant through every level, up to the
// truncation of a value a rounding step below it. Narrow frames of 3 to 5
// rows have level approximations larger than the frame itself.
TEST(WholeFrames, ShortFramesKeepConstants) {
    for (int w : {7, 12, 37})
        for (int h = 3; h <= 15; ++h)
            for (int levels : {1, 2, 9}) {
                Args a;
                a.levels = levels;
                for (Variant v : {Variant::pdi, Variant::cfm}) {
                    const int c = v == Variant::pdi ? 90 : -70;
                    const auto src = std::vector<uint8_t>(size_t(w) * h, uint8_t(int8_t(c)));
                    const auto out = run(v, src, w, h, a);
                    for (uint8_t b : out) {
                        const int got = v == Variant::pdi ? int(b) : int(s8(b));
                        ASSERT_LE(std::abs(got - c), 1)
                            << name(v) << " " << w << "x" << h << " levels " << levels;
                    }
                }
            }
}

// Short, wide frames (sanitizers watch these): 3 rows and 2000 columns.
TEST(WholeFrames, ShortAndWide) {
    Args a;
    a.levels = 9;
    const auto src = calvane_test::speckle_frame(2000, 3, 77);
    const auto pdi = run(Variant::pdi, src, 2000, 3, a);
    for (uint8_t b : pdi) ASSERT_LE(b, 127);
    run(Variant::cfm, src, 2000, 3, a);
    a.mode = 1;
    run(Variant::pdi, src, 2000, 3, a);
    a.filtertype = 2;
    run(Variant::m, calvane_test::speckle_frame(2000, 7, 78), 2000, 7, a);
}

// spfilter2m keeps every plane inside the block the size function asks for,
// and does use the block for its scratch planes (the last five planes).
TEST(WorkArea, CallStaysWithinTheBlock) {
    struct Case {
        int w, h, mode, levels, filtertype;
    };
    const Case cases[] = {{64, 32, 0, 2, 6}, {127, 32, 1, 2, 6}, {50, 15, 0, 9, 6}, {33, 7, 3, 4, 2}};
    for (const Case &c : cases) {
        const size_t n = spfilter2m_workarea_floats(c.w, c.h, c.mode, c.levels, c.filtertype);
        const size_t guard = 256;
        std::vector<float> work(n + guard, kWorkFill);
        Frame f = speckle(c.w, c.h, 2);
        spfilter2m(f.bytes.data(), f.packed.data(), work.data(), c.w, c.w, c.h, 4, 0.2, 8, 0.5, c.mode,
                   c.levels, c.filtertype);
        EXPECT_EQ(f.rows(), f.packed);
        for (size_t i = n; i < n + guard; ++i) ASSERT_EQ(work[i], kWorkFill) << c.w << "x" << c.h;
        const int wp = c.mode == 1 ? (c.w + 1) / 2 : c.w;
        const size_t plane = calvane::core::padded_plane_size(wp, c.h);
        size_t scratch_written = 0;
        for (size_t i = n - 5 * plane; i < n; ++i) scratch_written += work[i] != kWorkFill;
        EXPECT_GT(scratch_written, 0u) << c.w << "x" << c.h;
    }
}

// Calls from several threads at once: one gets the library's team, the
// others run alone; every frame gets the bytes of a call on its own.
TEST(WholeFrames, ConcurrentCallsGiveTheBytesOfCallsOneAtATime) {
    const int w = 211, h = 97;
    for (Variant v : kAllVariants) {
        std::vector<std::vector<uint8_t>> src, ref;
        for (uint32_t i = 0; i < 4; ++i) {
            src.push_back(calvane_test::speckle_frame(w, h, 60 + i));
            ref.push_back(run(v, src.back(), w, h, Args{}));
        }
        std::vector<std::vector<uint8_t>> got(4 * 5);
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int k = 0; k < 5; ++k) {
                    Frame f(src[size_t(t)], w, h);
                    f.call(v, Args{});
                    got[size_t(t * 5 + k)] = f.packed;
                }
            });
        for (auto &th : threads) th.join();
        for (int t = 0; t < 4; ++t)
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(got[size_t(t * 5 + k)], ref[size_t(t)]) << name(v) << " thread " << t;
    }
}
