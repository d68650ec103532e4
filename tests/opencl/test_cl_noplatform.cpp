// Run with the ICD loader pointed at an empty vendor directory: no OpenCL
// platform at all. The call fails with -1 and its messages, frame untouched.
#include "cltest.hpp"
#include "testframes.hpp"

using namespace calvane::opencl;

TEST(ClNoPlatform, FailsWithItsMessageAndLeavesTheFrame) {
    auto f = calvane_test::speckle_frame(32, 24, 3);
    const auto orig = f;
    auto hb = cltest::hostblock(32, 24, 0, 1);
    for (int call = 0; call < 2; ++call) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(filter(f.data(), hb.data(), 32, 32, 24, 3, 0.8, 2.0, 0.5, 0, 1, nullptr), -1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string tail = "Error: Failed to find OpenCL platform.\n";
        ASSERT_GE(err.size(), tail.size());
        EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
        // the ICD loader's "no platform" by its name
        EXPECT_EQ(err.find("UNKNOWN ERROR CODE"), std::string::npos) << err;
        EXPECT_EQ(f, orig);
    }
    EXPECT_EQ(context(), nullptr);
}
