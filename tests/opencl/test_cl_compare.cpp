// spfilter2imcl on PoCL against the CPU reference spfilter2, on frames whose
// sizes drive every launch branch of the kernel set.
#include <cmath>
#include <cstring>

#include "cltest.hpp"
#include "cpufeatures.hpp"
#include "geometry.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::opencl;

namespace {

struct Case {
    int w, h, pitch, mode, levels;
    uint32_t seed;
};

// Floats and bytes of the CPU reference for the same call.
struct Reference {
    std::vector<uint8_t> frame;
    std::vector<float> work;  // W' x H', row stride W'
};

Reference cpu_reference(const std::vector<uint8_t> &in, const Case &c, int gradth, double edge, double sigma,
                        double coeffexp) {
    Reference r;
    r.frame = in;
    std::vector<uint8_t> packed(size_t(c.w) * c.h);
    calvane::cpu::HeldBuffers held;
    calvane::cpu::CallArgs a{r.frame.data(), packed.data(), c.w,      c.pitch, c.h,      gradth,
                             edge,           sigma,         coeffexp, c.mode,  c.levels, 6};
    calvane::cpu::filter_frame(held, calvane::core::path_from_flags(calvane::core::detect_cpu_flags()), a);
    const calvane::core::GpuLayout g = calvane::core::gpu_layout(c.w, c.h, c.mode, c.levels);
    r.work.assign(held.block, held.block + size_t(g.wp * g.hp));
    // the public export gives the same bytes
    std::vector<uint8_t> viaexport = in;
    spfilter2(viaexport.data(), packed.data(), c.w, c.pitch, c.h, gradth, edge, sigma, coeffexp, c.mode,
              c.levels, 6);
    EXPECT_EQ(viaexport, r.frame);
    return r;
}

class ClCompare : public cltest::WithPrivateProgram<> {
protected:
    // Runs both and compares floats (before restoration) and bytes. The host
    // block is NaN: a kernel that reads a position nothing wrote spreads NaN
    // into the result. Without the edge map the two differ by rounding only;
    // the edge map's decisions (mu1 against gradth2, the signs of the
    // eigenvector) can flip at single positions under rounding, as they do
    // between the CPU library's own code paths, so with it the floats may
    // differ at a few positions by more than the relative bound.
    void compare(const Case &c, int gradth, double edge, double sigma, double coeffexp,
                 bool edge_map = false) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " mode " << c.mode
                                          << " levels " << c.levels << " edge " << edge);
        auto in = calvane_test::speckle_frame(c.w, c.h, c.seed, c.pitch);
        Reference ref = cpu_reference(in, c, gradth, edge, sigma, coeffexp);
        auto hb = cltest::hostblock(c.w, c.h, c.mode, c.levels, std::nanf(""));
        std::vector<uint8_t> out = in;
        Probe probe;
        ASSERT_EQ(filter(out.data(), hb.data(), c.w, c.pitch, c.h, gradth, edge, sigma, coeffexp, c.mode,
                         c.levels, &probe),
                  0);
        const calvane::core::GpuLayout g = calvane::core::gpu_layout(c.w, c.h, c.mode, c.levels);
        std::vector<float> work(size_t(g.wp * g.hp));
        for (int64_t y = 0; y < g.hp; ++y)
            std::memcpy(&work[size_t(y * g.wp)], &probe.floats[size_t(y * g.pitch[0])], sizeof(float) * g.wp);
        if (!edge_map) {
            EXPECT_TRUE(calvane_test::floats_close(work.data(), ref.work.data(), work.size()));
        } else {
            size_t off = 0;
            for (size_t i = 0; i < work.size(); ++i) {
                float d = std::fabs(work[i] - ref.work[i]);
                if (!(d <= 1e-3f * std::fmax(1.0f, std::fabs(ref.work[i])))) ++off;
            }
            EXPECT_LE(off, work.size() / 100) << "positions beyond the relative bound";
        }
        // bytes: the first width bytes of every row
        std::vector<uint8_t> a, b;
        for (int y = 0; y < c.h; ++y) {
            a.insert(a.end(), &out[size_t(y) * c.pitch], &out[size_t(y) * c.pitch] + c.w);
            b.insert(b.end(), &ref.frame[size_t(y) * c.pitch], &ref.frame[size_t(y) * c.pitch] + c.w);
        }
        EXPECT_TRUE(calvane_test::bytes_close(a.data(), b.data(), a.size()));
    }
};

}  // namespace

// Sizes chosen so that, across the levels of these frames, the fast-axis
// passes meet every row of the tile table, the edge map and the shrinkage
// meet band pitches below and above 500 and band heights above 256 and 512,
// and the slow-axis passes meet no and several interior tiles and odd output
// heights (H' = 93 with P0 = 96, H' = 191).
const Case kCases[] = {
    {640, 480, 640, 0, 4, 1},    {1000, 64, 1000, 0, 4, 2}, {40, 1040, 40, 0, 4, 3},
    {766, 50, 800, 1, 4, 4},     {1566, 40, 1566, 2, 4, 5}, {1039, 33, 1039, 0, 9, 6},
    {911, 70, 911, 0, 1, 7},     {575, 96, 640, 0, 4, 8},   {1280, 960, 1280, 2, 9, 9},
    {1280, 480, 1280, 1, 1, 10}, {65, 93, 65, 0, 4, 11},    {200, 191, 256, 0, 4, 12},
    {100, 50, 100, 2, 0, 13},    {33, 20, 40, 1, 0, 14},    {640, 480, 640, 0, 0, 15},
};

namespace {
class ClCompareFrames : public ClCompare, public ::testing::WithParamInterface<Case> {};
}  // namespace

// The CPU library stops at 9 levels, so the level counts 0, 1, 4 and 9 are
// compared with it; level 10 is checked below.
TEST_P(ClCompareFrames, EdgeMapOffFloatsAndBytes) { compare(GetParam(), 3, 0.0, 2.0, 0.5); }

// With the edge map on, a mask decision flipped by rounding moves a detail
// coefficient below sigma between "scaled" and "zero": a jump of up to
// sigma*coeff of that level. sigma 1 and unit gains keep such jumps within
// the byte tolerance up to 4 levels (deeper levels double sigma again and
// again; they are compared with the edge map off above). The edge map itself
// is compared position by position in test_cl_stages.
TEST_P(ClCompareFrames, EdgeMapOnBytes) {
    const Case &c = GetParam();
    if (c.levels > 4) GTEST_SKIP() << "compared with the edge map off only (deep levels double sigma)";
    compare(c, 3, 0.8, 1.0, 0.0, true);
}

INSTANTIATE_TEST_SUITE_P(Frames, ClCompareFrames, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             const Case &c = i.param;
                             return std::to_string(c.w) + "x" + std::to_string(c.h) + "_pitch" +
                                    std::to_string(c.pitch) + "_mode" + std::to_string(c.mode) + "_levels" +
                                    std::to_string(c.levels);
                         });

// Ten levels: the tenth runs (the result differs from nine levels), 14 is
// lowered to 10, and nothing unwritten is read (NaN host block, finite result).
TEST_F(ClCompare, TenLevelsIsTheCap) {
    for (const Case &c : {Case{1039, 33, 1039, 0, 10, 6}, Case{1280, 960, 1280, 2, 10, 9}}) {
        auto in = calvane_test::speckle_frame(c.w, c.h, c.seed, c.pitch);
        std::vector<uint8_t> out[3];
        Probe probe[3];
        const int lv[3] = {9, 10, 14};
        for (int i = 0; i < 3; ++i) {
            auto hb = cltest::hostblock(c.w, c.h, c.mode, lv[i], std::nanf(""));
            out[i] = in;
            ASSERT_EQ(filter(out[i].data(), hb.data(), c.w, c.pitch, c.h, 3, 0.8, 2.0, 0.5, c.mode, lv[i],
                             &probe[i]),
                      0);
        }
        EXPECT_NE(out[0], out[1]);
        EXPECT_EQ(out[1], out[2]);
        const calvane::core::GpuLayout g = calvane::core::gpu_layout(c.w, c.h, c.mode, 10);
        for (int64_t y = 0; y < g.hp; ++y)
            for (int64_t x = 0; x < g.wp; ++x)
                ASSERT_TRUE(std::isfinite(probe[1].floats[size_t(y * g.pitch[0] + x)]));
    }
}
