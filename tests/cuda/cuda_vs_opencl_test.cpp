// The CUDA back-end at the level count the CPU reference does not run (10
// levels; the CPU filter stops at 9): against the OpenCL back-end on PoCL,
// whose kernels are written apart from the CUDA ones, on the same frames.
// Both back-ends run the same launch plan, whose tiles test_launch_plan and
// the coverage tests check; this compares what the kernels compute.
#include "cltest.hpp"
#include "cuda_fixtures.hpp"

using namespace cuda_test;

namespace {

struct Deep {
    int w, h, mode;
};

class CudaVsOpencl : public cltest::WithPrivateProgram<::testing::TestWithParam<Deep>> {};

}  // namespace

TEST_P(CudaVsOpencl, TenLevelsAgree) {
    const auto [w, h, mode] = GetParam();
    Settings s;
    s.mode = mode;
    s.levels = 10;
    const int pitch = w + 3;
    const auto frame = calvane_test::speckle_frame(w, h, 4321 + w, pitch);
    const CudaRun r = run_cuda(frame, w, h, pitch, s);
    ASSERT_EQ(r.errflag, 0) << r.out;

    std::vector<uint8_t> out = frame;
    auto hb = cltest::hostblock(w, h, mode, s.levels, std::nanf(""));
    calvane::opencl::Probe probe;
    testing::internal::CaptureStdout();
    const int32_t st = calvane::opencl::filter(out.data(), hb.data(), w, pitch, h, s.gradth, s.edge, s.sigma,
                                               s.coeffexp, mode, s.levels, &probe);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(st, 0);

    // The working images (both of pitch P) and the frames.
    const calvane::core::GpuLayout g = calvane::core::gpu_layout(w, h, mode, s.levels);
    const int W = int(g.wp), H = int(g.hp), P = int(g.pitch[0]);
    EXPECT_TRUE(calvane_test::bytes_close(truncated(r.hostimage.data(), W, H, P).data(),
                                          truncated(probe.floats.data(), W, H, P).data(), size_t(W) * H));
    EXPECT_TRUE(calvane_test::bytes_close(rows(r.frame, w, h, pitch).data(), rows(out, w, h, pitch).data(),
                                          size_t(w) * h));
}

INSTANTIATE_TEST_SUITE_P(Sizes, CudaVsOpencl,
                         ::testing::Values(Deep{640, 480, 0}, Deep{640, 480, 1}, Deep{640, 480, 2},
                                           Deep{77, 64,
                                                0},  // D = 64 in the slow analysis, deep 15 x 15 levels
                                           Deep{16, 16, 0}),  // every level 15 x 15
                         [](const ::testing::TestParamInfo<Deep> &i) {
                             return std::to_string(i.param.w) + "x" + std::to_string(i.param.h) + "_mode" +
                                    std::to_string(i.param.mode);
                         });
