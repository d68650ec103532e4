// spfilter2imcuda on the CPU execution layer under adverse conditions: host
// allocations that fail, calls from several threads at once, rows that
// overlap.
#include "at_once.hpp"
#include "cuda_fixtures.hpp"
#include "failing_new.hpp"
#include "restore_reference.hpp"

using namespace cuda_test;

namespace {

// The shape of one spfilter2imcuda call; each field goes straight into the two buffer-size queries
// and into the call itself.
struct Call {
    int w, h, pitch, mode, levels;
};

// One call on `frame` with buffers of its own; returns errflag.
int call(const Call &c, std::vector<uint8_t> &frame, uint8_t *row0 = nullptr) {
    // The byte count is turned into floats, plus one to round up any leftover bytes. Each call
    // gets a fresh device block, so no call can see another call's planes.
    DevBuf dev(calvanecuda_devblock_bytes(c.w, c.h, c.mode, c.levels) / sizeof(float) + 1, 64);
    std::vector<float> host(calvanecuda_hostimage_bytes(c.w, c.h, c.mode) / sizeof(float) + 1);
    // The flag starts at a value that is neither 0 nor 1. A call that never writes it therefore
    // fails the caller's check against 0.
    uint8_t err = 0xAA;
    // A non-null row0 takes the place of the frame's data. The overlapping-rows test relies on
    // this and passes an empty frame.
    spfilter2imcuda(row0 ? row0 : frame.data(), nullptr, dev.get(), nullptr, host.data(), c.w, c.pitch, c.h,
                    3, 0.8, 2.5, 0.3, c.mode, c.levels, 0, &err);
    return err;
}

}  // namespace

// Fails the first, second, third and later host allocations of the call in turn. Each call must
// then either finish with the reference result or report errflag 1 and leave the frame as it was.
// A normal call afterwards must still match the reference.
TEST(CudaReliability, FailedHostAllocationsSetErrflagFrameUntouched) {
    // Only the host code's allocations fail: the execution layer's launches
    // stand for work a GPU does without host memory.
    calvane_test::ignore_allocations_while(&calvane::emu::in_launch);
    const Call cases[] = {
        {200, 150, 200, 1, 2},  // the decimated host copy of mode 1
        {96, 64, 96, 2, 1},     // mode 2
        {80, 40, 60, 0, 1},     // pitch below the width
    };
    for (const Call &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " mode " << c.mode);
        // The unfiltered frame, kept so that a refused call can be checked for leaving every byte
        // alone.
        const auto orig = calvane_test::speckle_frame(c.w, c.h, 9, c.pitch);
        auto ref = orig;
        testing::internal::CaptureStdout();
        // The reference output: the same call with no allocation failing.
        ASSERT_EQ(call(c, ref), 0);
        testing::internal::GetCapturedStdout();
        int refused = 0;
        // n is the number of the host allocation that is made to fail. The loop ends once a call
        // makes fewer than n allocations, because by then every allocation point has been tried.
        // The 5000 cap keeps a call that allocates without end from hanging the test.
        for (long n = 1;; ++n) {
            ASSERT_LT(n, 5000) << "the call never got through";
            auto f = orig;
            DevBuf dev(calvanecuda_devblock_bytes(c.w, c.h, c.mode, c.levels) / sizeof(float) + 1, 64);
            std::vector<float> host(calvanecuda_hostimage_bytes(c.w, c.h, c.mode) / sizeof(float) + 1);
            uint8_t err = 0xAA;
            bool failed;
            testing::internal::CaptureStdout();
            {
                // The failure is only armed inside this scope, so building the buffers above and
                // comparing the results below are never affected.
                calvane_test::FailNth fail(n);
                spfilter2imcuda(f.data(), nullptr, dev.get(), nullptr, host.data(), c.w, c.pitch, c.h, 3, 0.8,
                                2.5, 0.3, c.mode, c.levels, 0, &err);
                // Read before FailNth is destroyed: it tells whether allocation n was reached at
                // all in this call.
                failed = calvane_test::allocation_failed();
            }
            const std::string out = testing::internal::GetCapturedStdout();
            // Any other value means the flag was left at its preset or set to something
            // unexpected.
            ASSERT_TRUE(err == 0 || err == 1) << int(err);
            // A call may survive a failed allocation; if it reports success, its output must be
            // exactly the reference.
            if (err == 0)
                EXPECT_EQ(f, ref) << "allocation " << n;
            else
                EXPECT_EQ(f, orig) << "allocation " << n << "\n" << out;
            // Counts the calls that reported a failure.
            refused += err;
            // Allocation n was never reached, so this call ran with no failure at all. It must
            // have succeeded, and every earlier allocation point has now been covered.
            if (!failed) {
                EXPECT_EQ(err, 0);
                break;
            }
        }
        // At least one injected failure must have been reported, otherwise the injection never
        // touched the call.
        EXPECT_GT(refused, 0);
        // A call made after all the refused ones must still give the reference, so no failed call
        // may leave state behind.
        auto again = orig;
        testing::internal::CaptureStdout();
        EXPECT_EQ(call(c, again), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(again, ref);
    }
}

TEST(CudaReliability, ConcurrentCallsTakeTurns) {
    // The edge map's textures are process-wide: without the call lock two
    // calls at once read each other's planes.
    const Call a{200, 150, 200, 1, 2}, b{96, 80, 100, 0, 3};
    const auto in_a = calvane_test::speckle_frame(a.w, a.h, 7, a.pitch);
    const auto in_b = calvane_test::speckle_frame(b.w, b.h, 8, b.pitch);
    auto ref_a = in_a, ref_b = in_b;
    testing::internal::CaptureStdout();
    ASSERT_EQ(call(a, ref_a), 0);
    ASSERT_EQ(call(b, ref_b), 0);
    // Four threads make two calls each; even-numbered threads run call a and odd-numbered threads
    // run call b.
    const int threads = 4, calls = 2;
    std::vector<std::vector<uint8_t>> results(threads * calls);
    // Preset to 99 so that a slot whose call never ran fails the check for 0.
    std::vector<int> flags(results.size(), 99);
    calvane_test::run_at_once(threads, [&](int t) {
        for (int k = 0; k < calls; ++k) {
            // Slot t * calls + k, so i / calls gives back the thread and, through its parity,
            // whether it ran a or b.
            const size_t i = size_t(t) * calls + k;
            results[i] = t % 2 ? in_b : in_a;
            flags[i] = call(t % 2 ? b : a, results[i]);
        }
    });
    testing::internal::GetCapturedStdout();
    for (size_t i = 0; i < results.size(); ++i) {
        const bool is_b = (i / calls) % 2;
        EXPECT_EQ(flags[i], 0) << i;
        EXPECT_TRUE(results[i] == (is_b ? ref_b : ref_a)) << "call " << i;
    }
}

TEST(CudaReliability, OverlappingRowsAreRestoredInOrder) {
    // The helper supplies row0 and the frame's shape; the lambda reports only whether the call
    // succeeded.
    calvane_test::expect_overlapping_rows_restored([](uint8_t *row0, int w, int pitch, int h, int mode) {
        // Stays empty: row0 is passed as well, so the frame's data is never used.
        std::vector<uint8_t> unused;
        testing::internal::CaptureStdout();
        const int err = call({w, h, pitch, mode, 0}, unused, row0);
        testing::internal::GetCapturedStdout();
        return err == 0;
    });
}
