// spfilter2imcuda end to end on the CPU execution layer, against the CPU
// reference spfilter2 on the same frames.
#include "cuda_fixtures.hpp"

#include <cstdlib>
#include <tuple>

using namespace cuda_test;
using calvane_test::bytes_close;

namespace {

struct Case {
    int w, h, mode, levels;
};

std::string name(const Case &c) {
    return std::to_string(c.w) + "x" + std::to_string(c.h) + " mode " + std::to_string(c.mode) + " levels " +
           std::to_string(c.levels);
}

// Frame sizes chosen so that the levels meet every branch of the launch
// tables: band heights 15 and 64, widths 46, 320 and 600, band pitches 480
// and 512, heights of 600 and odd heights for the slow-axis synthesis.
const Case kCases[] = {
    // Every mode at every level count the back-end distinguishes.
    {640, 480, 0, 0},
    {640, 480, 0, 1},
    {640, 480, 0, 4},
    {640, 480, 0, 10},
    {640, 480, 1, 0},
    {640, 480, 1, 1},
    {640, 480, 1, 4},
    {640, 480, 1, 10},
    {640, 480, 2, 0},
    {640, 480, 2, 1},
    {640, 480, 2, 4},
    {640, 480, 2, 10},
    // Sizes whose levels drive the other branches of the launch tables.
    {1000, 600, 0, 1},  // band 507 x 307, pitch 512: the flat forms
    {600, 1185, 0, 1},  // band height 600 in the edge map: two blocks of border rows
    {1185, 61, 0, 1},   // fast analysis of a 1185-wide plane, band width 600
    {961, 77, 0, 2},    // band pitch 512 then 256 (remainder 0 in the edge map), odd height 77
    {625, 40, 0, 1},    // fast analysis B = 625 (K = 4 of 128), band width 320
    {640, 17, 0, 1},    // slow analysis D = 17, band height 16
    {65, 95, 0, 4},     // odd heights 95, 55: synthesis centre tiles reaching the end
    {77, 64, 0, 10},    // D = 64 in the slow analysis, deep levels of width and height 15
    {17, 100, 0, 1},    // W = 17: the edge map's interior kernel is not launched
    {16, 16, 0, 10},    // the smallest frame: every level 15 x 15
    {101, 50, 2, 1},    // mode 2: W' = 51, H' = 25, odd width
    {960, 33, 2, 0},    // mode 2 without levels
    {50, 40, 0, 0},     // no levels
};

class FilterVsReference : public ::testing::TestWithParam<Case> {};

TEST_P(FilterVsReference, MatchesCpuReference) {
    const Case c = GetParam();
    Settings s;
    s.mode = c.mode;
    s.levels = c.levels;
    const int pitch = c.w + 3;
    const auto frame = calvane_test::speckle_frame(c.w, c.h, 1234 + c.w, pitch);
    const CudaRun r = run_cuda(frame, c.w, c.h, pitch, s);
    EXPECT_EQ(r.errflag, 0) << r.out;
    // The edge map's interior launch prints its marker line; nothing else.
    EXPECT_EQ(r.out.find("Error"), std::string::npos) << name(c) << "\n" << r.out;
    EXPECT_TRUE(r.devblock_guard_intact) << "wrote past the documented devblock size";
    // The frame and the working image against the CPU reference, where it
    // runs as many levels (it stops at kMaxLevels; the back-end goes to 10).
    if (c.levels <= calvane::core::kMaxLevels) {
        const auto cpu = run_cpu(frame, c.w, c.h, pitch, s);
        EXPECT_TRUE(bytes_close(rows(r.frame, c.w, c.h, pitch).data(), rows(cpu, c.w, c.h, pitch).data(),
                                size_t(c.w) * c.h))
            << name(c);
        const calvane::core::GpuLayout g = calvane::core::gpu_layout(c.w, c.h, c.mode, c.levels);
        const int W = int(g.wp), H = int(g.hp);
        const auto ref = reference_working(frame, c.w, c.h, pitch, s);
        EXPECT_TRUE(bytes_close(truncated(r.hostimage.data(), W, H, int(g.pitch[0])).data(),
                                truncated(ref.data(), W, H, W).data(), size_t(W) * H))
            << name(c);
    }
    // Bytes beyond the width of every row are never written.
    for (int y = 0; y < c.h; ++y)
        for (int x = c.w; x < pitch; ++x) ASSERT_EQ(r.frame[size_t(y) * pitch + x], 0xEE) << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FilterVsReference, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             const Case &c = i.param;
                             return std::to_string(c.w) + "x" + std::to_string(c.h) + "_mode" +
                                    std::to_string(c.mode) + "_levels" + std::to_string(c.levels);
                         });

// Settings whose effect the back-end defines on its own, one case each:
// edge 0 and below take the noedge-fill path on every level; a sigma that is
// not a number zeroes every detail coefficient (the CPU library would raise
// it to 1, so only the CPU pipeline with that sigma compares).
struct OwnSettings {
    const char *name;
    double edge, sigma;
};

class FilterSettings : public ::testing::TestWithParam<OwnSettings> {};

TEST_P(FilterSettings, MatchCpuPipeline) {
    const int w = 300, h = 200;
    const auto frame = calvane_test::speckle_frame(w, h, 77);
    Settings s;
    s.edge = GetParam().edge;
    s.sigma = GetParam().sigma;
    const CudaRun r = run_cuda(frame, w, h, w, s);
    EXPECT_EQ(r.errflag, 0);
    const auto ref = reference_working(frame, w, h, w, s);
    EXPECT_TRUE(bytes_close(truncated(r.hostimage.data(), w, h, 320).data(),
                            truncated(ref.data(), w, h, w).data(), size_t(w) * h));
    if (std::isnan(s.sigma)) return;
    const auto cpu = run_cpu(frame, w, h, w, s);
    EXPECT_TRUE(bytes_close(r.frame.data(), cpu.data(), frame.size()));
}

INSTANTIATE_TEST_SUITE_P(Own, FilterSettings,
                         ::testing::Values(OwnSettings{"edge_off", 0.0, 2.5},
                                           OwnSettings{"edge_negative", -1.0, 2.5},
                                           OwnSettings{"sigma_nan", 0.8, double(NAN)}),
                         [](const ::testing::TestParamInfo<OwnSettings> &i) {
                             return std::string(i.param.name);
                         });

// Values the back-end treats alike give the same bytes exactly.
TEST(FilterEquivalentSettings, GiveIdenticalFrames) {
    const int w = 120, h = 90;
    const auto frame = calvane_test::speckle_frame(w, h, 5, w + 8);
    Settings base;
    const auto ref = run_cuda(frame, w, h, w + 8, base).frame;
    Settings s;
    for (int mode : {3, 4, -1, 7}) {
        s = base;
        s.mode = mode;
        EXPECT_EQ(run_cuda(frame, w, h, w + 8, s).frame, ref) << "mode " << mode;
    }
    s = base;
    s.sigma = 0.5;
    Settings one = base;
    one.sigma = 1.0;
    EXPECT_EQ(run_cuda(frame, w, h, w + 8, s).frame, run_cuda(frame, w, h, w + 8, one).frame);
    s = base;
    s.levels = 12;
    Settings ten = base;
    ten.levels = 10;
    EXPECT_EQ(run_cuda(frame, w, h, w + 8, s).frame, run_cuda(frame, w, h, w + 8, ten).frame);
}

// A pitch equal to the working pitch is uploaded with one contiguous copy,
// any other pitch with a two-dimensional copy, and a pitch below the width
// through the host buffer: the same result each time.
TEST(FilterUpload, EveryPitchGivesTheSameResult) {
    const int w = 64, h = 40;
    const auto packed = calvane_test::speckle_frame(w, h, 9);
    std::vector<uint8_t> ref;
    for (int pitch : {64, 70, 200}) {
        std::vector<uint8_t> frame(size_t(pitch) * h, 0xEE);
        for (int y = 0; y < h; ++y) std::memcpy(&frame[size_t(y) * pitch], &packed[size_t(y) * w], w);
        const CudaRun r = run_cuda(frame, w, h, pitch, Settings{});
        EXPECT_EQ(r.errflag, 0);
        const auto out = rows(r.frame, w, h, pitch);
        if (ref.empty()) ref = out;
        EXPECT_EQ(out, ref) << "pitch " << pitch;
    }
    // Negative pitch: the frame stored bottom-up.
    std::vector<uint8_t> flipped(packed.size());
    for (int y = 0; y < h; ++y) std::memcpy(&flipped[size_t(h - 1 - y) * w], &packed[size_t(y) * w], w);
    std::vector<float> host(calvanecuda_hostimage_bytes(w, h, 0) / 4);
    DevBuf dev(calvanecuda_devblock_bytes(w, h, 0, 4) / 4 + 1);
    uint8_t err = 0xAA;
    testing::internal::CaptureStdout();
    spfilter2imcuda(flipped.data() + size_t(h - 1) * w, nullptr, dev.get(), nullptr, host.data(), w, -w, h, 3,
                    0.8, 2.5, 0.3, 0, 4, 0, &err);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(err, 0);
    for (int y = 0; y < h; ++y)
        EXPECT_EQ(0, std::memcmp(&flipped[size_t(h - 1 - y) * w], &ref[size_t(y) * w], w)) << y;
    // Rows already at the staging pitch (50 wide, pitch 64) in a buffer that
    // ends with the last row's 50 bytes: the upload reads nothing beyond it
    // (the sanitizer build checks), and the result equals a padded frame's.
    const int w2 = 50, p2 = 64;
    const auto packed2 = calvane_test::speckle_frame(w2, h, 10);
    std::vector<uint8_t> tight(size_t(p2) * (h - 1) + w2, 0xEE), padded(size_t(p2 + 8) * h, 0xEE);
    for (int y = 0; y < h; ++y) {
        std::memcpy(&tight[size_t(y) * p2], &packed2[size_t(y) * w2], w2);
        std::memcpy(&padded[size_t(y) * (p2 + 8)], &packed2[size_t(y) * w2], w2);
    }
    const CudaRun a = run_cuda(tight, w2, h, p2, Settings{});
    const CudaRun b = run_cuda(padded, w2, h, p2 + 8, Settings{});
    EXPECT_EQ(a.errflag, 0);
    for (int y = 0; y < h; ++y)
        EXPECT_EQ(0, std::memcmp(&a.frame[size_t(y) * p2], &b.frame[size_t(y) * (p2 + 8)], w2)) << y;
}

// Frames the back-end cannot filter: one line, errflag 1, frame untouched.
TEST(FilterRejects, OutOfRangeFramesAndNullPointers) {
    struct Reject {
        int w, h, mode, levels;
    } const cases[] = {
        {3001, 20, 0, 1}, {20, 3001, 0, 1}, {6002, 20, 1, 0},  // W' or H' above 3000
        {15, 100, 0, 1},  {100, 15, 0, 1},  {29, 100, 2, 4},   // below 16 with levels >= 1
        {100, 30, 2, 1},  {0, 10, 0, 0},    {10, -1, 0, 0},    // H' 15; empty frames
    };
    for (const Reject &c : cases) {
        const int w = c.w > 0 ? c.w : 1, h = c.h > 0 ? c.h : 1;
        const auto frame = calvane_test::noise_frame(w, h, 3);
        Settings s;
        s.mode = c.mode;
        s.levels = c.levels;
        const CudaRun r = run_cuda(frame, c.w, c.h, w, s);
        EXPECT_EQ(r.out, "Error: frame size out of range\n") << c.w << "x" << c.h;
        EXPECT_EQ(r.errflag, 1);
        EXPECT_EQ(r.frame, frame);
    }
    // Sizes near the top of the integer range are rejected like any other
    // (the sanitizer build stops on an overflow in the size arithmetic).
    {
        const int big = std::numeric_limits<int32_t>::max();
        std::vector<uint8_t> frame(64, 9);
        std::vector<float> host(64), dev(64);
        for (const auto &[w, h, mode] :
             {std::tuple{big, 20, 0}, std::tuple{big, 20, 1}, std::tuple{big - 20, 20, 2},
              std::tuple{20, big, 0}, std::tuple{20, big, 2}}) {
            uint8_t err = 0xAA;
            testing::internal::CaptureStdout();
            spfilter2imcuda(frame.data(), nullptr, dev.data(), nullptr, host.data(), w, 1, h, 3, 0.8, 2.5,
                            0.3, mode, 4, 0, &err);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: frame size out of range\n")
                << w << "x" << h << " mode " << mode;
            EXPECT_EQ(err, 1);
        }
        EXPECT_EQ(frame, std::vector<uint8_t>(64, 9));
    }
    // levels <= 0: small frames are still converted, clamped and restored.
    {
        const auto frame = calvane_test::noise_frame(5, 3, 4);
        Settings s;
        s.levels = 0;
        const CudaRun r = run_cuda(frame, 5, 3, 5, s);
        EXPECT_EQ(r.errflag, 0);
        EXPECT_EQ(r.frame, frame);
    }
    std::vector<uint8_t> frame(64 * 64, 7);
    std::vector<float> host(calvanecuda_hostimage_bytes(64, 64, 0) / 4);
    DevBuf dev(calvanecuda_devblock_bytes(64, 64, 0, 1) / 4 + 1);
    uint8_t err = 0xAA;
    const auto call = [&](uint8_t *f, float *d, float *hi, uint8_t *e) {
        testing::internal::CaptureStdout();
        spfilter2imcuda(f, nullptr, d, nullptr, hi, 64, 64, 64, 3, 0.8, 2.5, 0.3, 0, 1, 0, e);
        return testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(call(nullptr, dev.get(), host.data(), &err), "Error: frame size out of range\n");
    EXPECT_EQ(err, 1);
    err = 0xAA;
    EXPECT_EQ(call(frame.data(), nullptr, host.data(), &err), "Error: frame size out of range\n");
    EXPECT_EQ(err, 1);
    err = 0xAA;
    EXPECT_EQ(call(frame.data(), dev.get(), nullptr, &err), "Error: frame size out of range\n");
    EXPECT_EQ(err, 1);
    EXPECT_EQ(call(frame.data(), dev.get(), host.data(), nullptr), "Error: frame size out of range\n");
    EXPECT_EQ(frame, std::vector<uint8_t>(64 * 64, 7));
}

// An error raised in the level-0 shrinkage is found by no check of its own:
// it shows only in errflag. An error raised one level earlier is printed by
// the next level's edge map; it still counts for errflag. Either way the frame
// is not overwritten with a result that is not complete.
TEST(FilterErrors, InjectedShrinkageErrorsSetErrflag) {
    const int w = 640, h = 480;  // four levels, every band below pitch 500
    const auto frame = calvane_test::speckle_frame(w, h, 11);
    for (int occurrence : {4, 3}) {
        calvane::emu::inject_error("detailcoeffshrink1gpukernel", occurrence, cudaErrorLaunchFailure);
        const CudaRun r = run_cuda(frame, w, h, w, Settings{});
        calvane::emu::clear_injected_errors();
        EXPECT_EQ(r.errflag, 1) << "shrinkage call " << occurrence;
        EXPECT_EQ(r.frame, frame);
        const bool printed = r.out.find("Error: ") != std::string::npos;
        EXPECT_EQ(printed, occurrence == 3) << r.out;
    }
    const CudaRun ok = run_cuda(frame, w, h, w, Settings{});
    EXPECT_EQ(ok.errflag, 0);
}

}  // namespace
