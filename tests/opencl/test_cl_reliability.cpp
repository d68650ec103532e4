// spfilter2imcl under adverse conditions: host allocations that fail, calls
// from several threads at once (after a warm-up, and on a cold start, which
// runs as a process of its own), and rows that overlap.
#include <cstring>

#include "at_once.hpp"
#include "cltest.hpp"
#include "failing_new.hpp"
#include "restore_reference.hpp"
#include "testframes.hpp"

using namespace calvane::opencl;

namespace {

struct Call {
    int w, h, pitch, mode, levels;
};

// A frame of `c` in a buffer of its own, with the result of one call.
struct Frame {
    Call c;
    std::vector<uint8_t> bytes;
    std::vector<float> block;
    explicit Frame(const Call &call, uint32_t seed = 5) : c(call) {
        bytes = calvane_test::speckle_frame(c.w, c.h, seed, c.pitch);
        block = cltest::hostblock(c.w, c.h, c.mode, c.levels);
    }
    int run() {
        return filter(bytes.data(), block.data(), c.w, c.pitch, c.h, 3, 0.8, 2.0, 0.5, c.mode, c.levels,
                      nullptr);
    }
};

class ClReliability : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = new cltest::PrivateProgramDir; }
    static void TearDownTestSuite() { delete dir_; }
    static cltest::PrivateProgramDir *dir_;
};
cltest::PrivateProgramDir *ClReliability::dir_ = nullptr;

// Fails each host allocation of one call in turn, on a warm process (with
// `cold`, the program is loaded afresh from its cache before every call):
// a call that fails returns -1 (or the status of an OpenCL call whose
// allocation failed) with the frame untouched, a call that succeeds gives the
// reference, and so does the first call without a failure.
void sweep_allocations(const Call &c, bool cold) {
    Frame ref(c);
    ASSERT_EQ(ref.run(), 0);
    const Frame orig(c);
    int refused = 0;
    long n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 5000) << "the call never got through";
        Frame f(c);
        if (cold) reset_program_for_testing();
        int r;
        bool failed;
        ::testing::internal::CaptureStderr();
        {
            calvane_test::FailNth fail(n);
            r = f.run();
            failed = calvane_test::allocation_failed();
        }
        ::testing::internal::GetCapturedStderr();
        // A failure the runtime absorbs may still let the call succeed.
        if (r == 0)
            EXPECT_EQ(f.bytes, ref.bytes) << "allocation " << n;
        else
            EXPECT_EQ(f.bytes, orig.bytes) << "allocation " << n;
        refused += r == -1;
        if (!failed) {
            EXPECT_EQ(r, 0);
            break;
        }
    }
    EXPECT_GT(refused, 0) << "no failed allocation reached the library's own code";
    std::printf("%ld allocations swept, %d refused\n", n, refused);
    // and the process carries on as before
    Frame again(c);
    EXPECT_EQ(again.run(), 0);
    EXPECT_EQ(again.bytes, ref.bytes);
}

}  // namespace

TEST_F(ClReliability, FailedHostAllocationsReturnMinusOneFrameUntouched) {
    const Call cases[] = {
        {200, 150, 200, 1, 2},  // the packed staging copy of mode 1
        {96, 64, 96, 2, 1},     // mode 2
        {80, 40, 60, 0, 1},     // pitch below the width: staged through the host copy
        {64, 48, 64, 0, 0},     // rows straight from the frame
    };
    for (const Call &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " mode " << c.mode);
        sweep_allocations(c, false);
    }
}

TEST_F(ClReliability, FailedAllocationsWhileLoadingTheProgram) {
    // The OpenCL runtime's compiler does not survive its own failed
    // allocations; the sweep fails only the library's.
    calvane_test::ignore_allocations_from({"libpocl", "libLLVM", "libclang", "libOpenCL"});
    sweep_allocations({200, 150, 200, 1, 2}, true);
    calvane_test::ignore_allocations_from({});
}

// Several threads at once, each with frames of its own; a shared host block
// and geometry for half of them, a private one for the rest.
void concurrent_calls(int threads, int calls) {
    const Call a{200, 150, 200, 1, 2}, b{96, 80, 100, 0, 3};
    Frame ref_a(a, 7), ref_b(b, 8);
    std::vector<uint8_t> in_a = ref_a.bytes, in_b = ref_b.bytes;
    std::vector<float> shared = cltest::hostblock(a.w, a.h, a.mode, a.levels);
    std::vector<std::vector<uint8_t>> results(size_t(threads) * calls);
    std::vector<int> status(results.size(), 99);
    calvane_test::run_at_once(threads, [&](int t) {
        for (int k = 0; k < calls; ++k) {
            const size_t i = size_t(t) * calls + k;
            if (t % 2 == 0) {
                std::vector<uint8_t> f = in_a;
                status[i] = filter(f.data(), shared.data(), a.w, a.pitch, a.h, 3, 0.8, 2.0, 0.5, a.mode,
                                   a.levels, nullptr);
                results[i] = f;
            } else {
                Frame f(b, 8);
                status[i] = f.run();
                results[i] = f.bytes;
            }
        }
    });
    ASSERT_EQ(ref_a.run(), 0);
    ASSERT_EQ(ref_b.run(), 0);
    for (int t = 0; t < threads; ++t)
        for (int k = 0; k < calls; ++k) {
            const size_t i = size_t(t) * calls + k;
            EXPECT_EQ(status[i], 0) << "thread " << t << " call " << k;
            EXPECT_TRUE(results[i] == (t % 2 == 0 ? ref_a.bytes : ref_b.bytes))
                << "thread " << t << " call " << k;
        }
}

TEST_F(ClReliability, ConcurrentCallsAfterAWarmUpTakeTurns) {
    Frame warm({64, 48, 64, 0, 1});
    ASSERT_EQ(warm.run(), 0);
    concurrent_calls(6, 3);
}

// Run by its own CTest entry, as the first calls of a process.
TEST(ClColdStart, ConcurrentFirstCallsTakeTurns) {
    ASSERT_EQ(context(), nullptr) << "run this test in a process of its own";
    cltest::PrivateProgramDir dir;
    concurrent_calls(6, 2);
}

TEST_F(ClReliability, OverlappingRowsAreRestoredInOrder) {
    // |pitch| below the width: each row shares bytes with the next. The
    // result is the documented restoration applied in order (rows written one
    // after another, the last row's copy taken from the row above as it is).
    calvane_test::expect_overlapping_rows_restored([](uint8_t *row0, int w, int pitch, int h, int mode) {
        auto block = cltest::hostblock(w, h, mode, 0);
        return filter(row0, block.data(), w, pitch, h, 3, .8, 2., .5, mode, 0, nullptr) == 0;
    });
}
