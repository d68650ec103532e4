// Program management, messages and result codes of spfilter2imcl's failure
// paths, the buffer set's reuse key and the argument rules, on PoCL.
#include <cmath>
#include <cstring>

#include <gmock/gmock.h>

#include "clcache.h"
#include "plan_sweep.hpp"
#include "cltest.hpp"
#include "testframes.hpp"

using namespace calvane::opencl;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// A directory of its own for each test, and a program loaded afresh.
class ClProgram : public ::testing::Test {
protected:
    cltest::TempDir dir;
    void SetUp() override {
        set_file_dir_for_testing(dir.path.string());
        reset_program_for_testing();
    }
    void TearDown() override {
        reset_program_for_testing();
        set_file_dir_for_testing("");
    }
    void put_source(const std::string &text) { cltest::write_text(dir / kSourceName, text); }
    std::string cache() const { return cltest::read_text(dir / kCacheName); }
    bool has_cache() const { return cltest::fs::exists(dir / kCacheName); }

    // One small filtered frame; returns the result, the frame in `out`.
    int run(std::vector<uint8_t> *out = nullptr) {
        auto f = calvane_test::speckle_frame(32, 24, 3);
        auto hb = cltest::hostblock(32, 24, 0, 1);
        int r = filter(f.data(), hb.data(), 32, 32, 24, 3, 0.8, 2.0, 0.5, 0, 1, nullptr);
        if (out) *out = f;
        return r;
    }
};

}  // namespace

TEST_F(ClProgram, CacheIsWrittenThenUsedWithoutTheSource) {
    put_source(cltest::kernel_source());
    std::vector<uint8_t> built, cached;
    CaptureStdout();
    EXPECT_EQ(run(&built), 0);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("Number of available platforms: 1\n"));
    ASSERT_TRUE(has_cache());
    EXPECT_GT(cache().size(), 1000u);

    // A valid cache: the source is not needed any more.
    cltest::fs::remove(dir / kSourceName);
    reset_program_for_testing();
    CaptureStderr();
    EXPECT_EQ(run(&cached), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(cached, built);
    EXPECT_NE(built, calvane_test::speckle_frame(32, 24, 3));
}

TEST_F(ClProgram, DamagedForeignOrStaleCacheIsRebuiltAndRewrittenValid) {
    // Every one of these, handed to the runtime, could abort or crash the
    // process inside its binary loader; each must be rebuilt from the source.
    const std::string source = cltest::kernel_source();
    put_source(source);
    std::vector<uint8_t> good;
    ASSERT_EQ(run(&good), 0);
    const std::string valid = cache();
    CallRecord rec;
    ASSERT_EQ(call_setup(rec), CL_SUCCESS);
    const std::string identity = device_identity(rec);
    call_release(rec);
    ASSERT_FALSE(identity.empty());
    const uint64_t source_sum = checksum64(source.data(), source.size());
    auto binary_of = [&](const std::string &file, std::string *binary) {
        size_t off = 0, len = 0;
        if (!cache_binary(reinterpret_cast<const unsigned char *>(file.data()), file.size(), identity,
                          &source_sum, &off, &len))
            return false;
        if (binary) *binary = file.substr(off, len);
        return true;
    };
    std::string binary;
    ASSERT_TRUE(binary_of(valid, &binary));
    auto file_with = [&](const std::string &id, uint64_t sum) {
        const auto *b = reinterpret_cast<const unsigned char *>(binary.data());
        const auto head = cache_header(id, sum, b, binary.size());
        return std::string(head.begin(), head.end()) + binary;
    };
    calvane_test::Rng rng(11);
    auto random_bytes = [&](size_t n) {
        std::string r(n, '\0');
        for (char &c : r) c = char(rng.next() >> 24);
        return r;
    };

    const size_t size = valid.size();
    // Every truncation and every single-byte change is refused by the file
    // check itself (test_opencl_host); here one of each kind goes all the way
    // through a call (each case rebuilds the program, which takes seconds
    // under the sanitizers).
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"16 bytes", valid.substr(0, 16)},
        {"100 bytes", valid.substr(0, 100)},
        {"4096 bytes", valid.substr(0, 4096)},
        {"half", valid.substr(0, size / 2)},
        {"size - 1", valid.substr(0, size - 1)},
        {"first 64 bytes, random rest", valid.substr(0, 64) + random_bytes(size - 64)},
        {"the bare binary, as earlier versions wrote it", binary},
        {"another device", file_with(identity + "another device\n", source_sum)},
        {"another kernel source", file_with(identity, source_sum ^ 1)},
    };
    // Single-byte flips: in the binary length, the identity and the binary.
    for (size_t at : {size_t(20), kCacheFixedBytes + identity.size() - 3, size / 2}) {
        std::string flipped = valid;
        flipped[at] = char(flipped[at] ^ (1 << (at % 8)));
        cases.push_back({"flip at " + std::to_string(at), flipped});
    }

    for (const auto &[what, bytes] : cases) {
        SCOPED_TRACE(what);
        cltest::write_text(dir / kCacheName, bytes);
        reset_program_for_testing();
        CaptureStderr();
        std::vector<uint8_t> out;
        EXPECT_EQ(run(&out), 0);
        EXPECT_THAT(GetCapturedStderr(), HasSubstr("Invalid binary for device. \n"));
        EXPECT_EQ(out, good);
        EXPECT_TRUE(binary_of(cache(), nullptr))
            << "the cache is rewritten, valid for this device and source";
    }

    // The rewritten cache is used as it is.
    reset_program_for_testing();
    CaptureStderr();
    std::vector<uint8_t> out;
    EXPECT_EQ(run(&out), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(out, good);
}

TEST_F(ClProgram, MissingSourceFailsWithItsMessages) {
    auto before = calvane_test::speckle_frame(32, 24, 3);
    CaptureStderr();
    std::vector<uint8_t> out;
    EXPECT_EQ(run(&out), -1);
    const std::string path = (dir / kSourceName).string();
    EXPECT_EQ(GetCapturedStderr(), "Error: Couldn't find program source file '" + path +
                                       "'.\nError: ReadSourceFromFile returned CL_INVALID_VALUE.\n");
    EXPECT_EQ(out, before);
    EXPECT_FALSE(has_cache());
}

TEST_F(ClProgram, SourceTooLargeToHoldReportsItsSize) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on an allocation it cannot serve";
#else
    if (cltest::read_text("/proc/sys/vm/overcommit_memory") == "1\n")
        GTEST_SKIP() << "memory is overcommitted: a huge allocation would not fail";
    // A sparse source file of 1 TiB + 1234 bytes; the size goes through %d.
    const auto path = dir / kSourceName;
    put_source("");
    std::error_code ec;
    cltest::fs::resize_file(path, (uintmax_t(1) << 40) + 1234, ec);
    if (ec) GTEST_SKIP() << "no sparse file of that size here";
    CaptureStderr();
    EXPECT_EQ(run(), -1);
    EXPECT_EQ(GetCapturedStderr(), "Error: Couldn't allocate 1234 bytes for program source from file '" +
                                       path.string() +
                                       "'.\nError: ReadSourceFromFile returned CL_OUT_OF_HOST_MEMORY.\n");
#endif
}

TEST_F(ClProgram, SourceThatDoesNotBuildPrintsItsLogOnEveryCall) {
    put_source("__kernel void broken(__global float *x) { x[0] = undefined_name; }\n");
    auto before = calvane_test::speckle_frame(32, 24, 3);
    for (int call = 0; call < 2; ++call) {
        CaptureStderr();
        std::vector<uint8_t> out;
        EXPECT_EQ(run(&out), -1);
        std::string err = GetCapturedStderr();
        EXPECT_THAT(
            err, HasSubstr("Error: clBuildProgram() for source program returned CL_BUILD_PROGRAM_FAILURE.\n"
                           "Error happened during the build of OpenCL program.\nBuild log:"));
        EXPECT_THAT(err, HasSubstr("undefined_name"));
        EXPECT_EQ(out, before);
        EXPECT_FALSE(has_cache());
    }
}

TEST_F(ClProgram, ProgramWithoutAllKernelsIsRefusedBeforeAnyLaunch) {
    put_source("__kernel void databoundGPUkernel(__global float *xr) { xr[get_global_id(0)] = 0.0f; }\n");
    auto before = calvane_test::speckle_frame(32, 24, 3);
    std::vector<uint8_t> out;
    EXPECT_EQ(run(&out), CL_INVALID_KERNEL_NAME);
    EXPECT_EQ(out, before);
}

TEST_F(ClProgram, RefusedLaunchForgetsTheBufferSet) {
    // A program with every kernel name but not their arguments: the first
    // launch of a call is refused after its buffer set has been cut.
    std::string stubs;
    for (int s = 0; s < kSlotCount; ++s)
        stubs += std::string("__kernel void ") + slot_name(s) + "(__global float *x) { x[0] = 0.0f; }\n";
    auto hb = cltest::hostblock(32, 24, 0, 1);
    auto go = [&](std::vector<uint8_t> &f) {
        return filter(f.data(), hb.data(), 32, 32, 24, 3, .8, 2., .5, 0, 1, nullptr);
    };
    put_source(cltest::kernel_source());
    auto good = calvane_test::speckle_frame(32, 24, 3);
    ASSERT_EQ(go(good), 0);
    const std::string built = cache();

    put_source(stubs);
    cltest::fs::remove(dir / kCacheName);
    reset_program_for_testing();
    auto small = calvane_test::speckle_frame(20, 16, 5);
    const auto small_in = small;
    auto hb_small = cltest::hostblock(20, 16, 0, 1);
    EXPECT_NE(filter(small.data(), hb_small.data(), 20, 20, 16, 3, .8, 2., .5, 0, 1, nullptr), 0);
    EXPECT_EQ(small, small_in);

    // The first call's key again: its frame needs a set of its own size, not
    // the one cut for the refused call.
    put_source(cltest::kernel_source());
    cltest::write_text(dir / kCacheName, built);
    reset_program_for_testing();
    auto again = calvane_test::speckle_frame(32, 24, 3);
    EXPECT_EQ(go(again), 0);
    EXPECT_EQ(again, good);
}

namespace {

// The rest share one program in one private directory.
class ClEntry : public cltest::WithPrivateProgram<> {};
class ClEntryModes : public ClEntry, public ::testing::WithParamInterface<int> {};

}  // namespace

TEST_F(ClEntry, ArgumentsAndSizesThatAreRefused) {
    auto f = calvane_test::speckle_frame(64, 64, 1);
    const auto orig = f;
    auto hb = cltest::hostblock(64, 64, 0, 4);
    EXPECT_EQ(filter(nullptr, hb.data(), 64, 64, 64, 3, .8, 2, .5, 0, 4, nullptr), -1);
    EXPECT_EQ(filter(f.data(), nullptr, 64, 64, 64, 3, .8, 2, .5, 0, 4, nullptr), -1);
    EXPECT_EQ(filter(f.data(), hb.data(), 0, 64, 64, 3, .8, 2, .5, 0, 4, nullptr), -1);
    EXPECT_EQ(filter(f.data(), hb.data(), 64, 64, -1, 3, .8, 2, .5, 0, 4, nullptr), -1);
    // too small for the decomposition: W' = 15 (mode 1 of 30), H' = 15
    EXPECT_EQ(filter(f.data(), hb.data(), 30, 64, 64, 3, .8, 2, .5, 1, 1, nullptr), -1);
    EXPECT_EQ(filter(f.data(), hb.data(), 64, 64, 15, 3, .8, 2, .5, 0, 1, nullptr), -1);
    EXPECT_EQ(filter(f.data(), hb.data(), 64, 64, 30, 3, .8, 2, .5, 2, 4, nullptr), -1);
    // working width above 3000 (the host block is not even touched)
    EXPECT_EQ(filter(f.data(), hb.data(), 3001, 3001, 1, 3, .8, 2, .5, 0, 0, nullptr), -1);
    EXPECT_EQ(f, orig);
}

TEST_F(ClEntry, NoDecompositionConvertsClampsAndWritesBack) {
    // 1 x 1 and 5 x 7 (z0 = 224 < 256: only the clamp's rest launch)
    for (auto [w, h] : {std::pair{1, 1}, {5, 7}}) {
        auto f = calvane_test::noise_frame(w, h, 9);
        const auto orig = f;
        auto hb = cltest::hostblock(w, h, 0, 0);
        EXPECT_EQ(filter(f.data(), hb.data(), w, w, h, 3, .8, 2, .5, 0, 0, nullptr), 0);
        EXPECT_EQ(f, orig);
        EXPECT_EQ(filter(f.data(), hb.data(), w, w, h, 3, .8, 2, .5, 4, -2, nullptr), 0);
        EXPECT_EQ(f, orig);
    }
}

TEST_F(ClEntry, ModesThreeAndFourAreFullResolutionAndSigmaRules) {
    const auto in = calvane_test::speckle_frame(80, 60, 4);
    auto hb = cltest::hostblock(80, 60, 0, 3);
    auto go = [&](int mode, double sigma) {
        auto f = in;
        EXPECT_EQ(filter(f.data(), hb.data(), 80, 80, 60, 3, .8, sigma, .5, mode, 3, nullptr), 0);
        return f;
    };
    const auto m0 = go(0, 2.0);
    EXPECT_EQ(go(3, 2.0), m0);
    EXPECT_EQ(go(4, 2.0), m0);
    EXPECT_EQ(go(0, 0.5), go(0, 1.0));
    // NaN stays NaN: no coefficient passes the threshold, as with an infinite sigma
    const auto nan = go(0, std::nan(""));
    EXPECT_EQ(nan, go(0, INFINITY));
    EXPECT_NE(nan, go(0, 1.0));
}

// Each decimation mode's restoration with the rows stored last row first.
TEST_P(ClEntryModes, BottomUpRowsWithANegativePitch) {
    const int w = 80, h = 60, mode = GetParam();
    const auto in = calvane_test::speckle_frame(w, h, 4);
    auto hb = cltest::hostblock(w, h, 0, 3);
    auto top_down = in;
    ASSERT_EQ(filter(top_down.data(), hb.data(), w, w, h, 3, .8, 2, .5, mode, 3, nullptr), 0);
    // the same rows stored last row first; frame points at the first row
    std::vector<uint8_t> flipped(in.size());
    for (int y = 0; y < h; ++y) std::memcpy(&flipped[size_t(h - 1 - y) * w], &in[size_t(y) * w], w);
    ASSERT_EQ(filter(flipped.data() + size_t(h - 1) * w, hb.data(), w, -w, h, 3, .8, 2, .5, mode, 3, nullptr),
              0);
    for (int y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(&flipped[size_t(h - 1 - y) * w], &top_down[size_t(y) * w], w))
            << "row " << y;
}

INSTANTIATE_TEST_SUITE_P(Modes, ClEntryModes, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return "mode" + std::to_string(i.param);
                         });

TEST_F(ClEntry, ReuseKeyAndHostBlockContents) {
    // Without decimation and with pitch = P0 = 64, the padding bytes of each
    // row come back as the staging bytes beyond W' = 50, which nothing writes:
    // they show the host block the buffer set was created from.
    const int w = 50, h = 20, pitch = 64;
    const size_t bytes = spfilter2imcl_hostblock_size(w, h, 0, 0);
    std::vector<uint8_t> a(bytes), b(bytes);
    auto padding_after = [&](std::vector<uint8_t> &block, int levels, Probe *probe) {
        std::vector<uint8_t> f(size_t(pitch) * h, 7);
        EXPECT_EQ(filter(f.data(), block.data(), w, pitch, h, 3, .8, 2, .5, 0, levels, probe), 0);
        for (int y = 0; y < h; ++y)
            for (int x = w + 1; x < pitch; ++x) EXPECT_EQ(f[size_t(y) * pitch + x], f[w]) << x << "," << y;
        EXPECT_EQ(f[0], 7);
        return int(f[w]);
    };
    Probe p;
    std::memset(a.data(), 42, bytes);
    std::memset(b.data(), 17, bytes);
    EXPECT_EQ(padding_after(a, 0, &p), 42);
    EXPECT_EQ(padding_after(b, 0, &p), 17) << "a new host block address recreates the set";
    std::memset(a.data(), 51, bytes);
    EXPECT_EQ(padding_after(a, 0, &p), 51);
    std::memset(a.data(), 60, bytes);
    EXPECT_EQ(padding_after(a, 0, &p), 51) << "same key: the set is reused, the block not read again";
    EXPECT_EQ(p.buffer_sets_created, 3);

    // a new level count recreates the set (the host block of 1 level is larger)
    std::vector<uint8_t> c(spfilter2imcl_hostblock_size(w, h, 0, 1), 99);
    std::vector<uint8_t> f(size_t(pitch) * h, 7);
    EXPECT_EQ(filter(f.data(), c.data(), w, pitch, h, 3, .8, 2, .5, 0, 1, &p), 0);
    EXPECT_EQ(filter(f.data(), c.data(), w, pitch, h, 3, .8, 2, .5, 0, 0, &p), 0);
    EXPECT_EQ(filter(f.data(), c.data(), w, pitch, h, 3, .8, 2, .5, 3, 0, &p), 0) << "mode alone is no key";
    EXPECT_EQ(p.buffer_sets_created, 5);
    // with pitch 60 the bytes beyond the width stay
    std::vector<uint8_t> g(size_t(60) * h, 0xEE);
    EXPECT_EQ(filter(g.data(), c.data(), w, 60, h, 3, .8, 2, .5, 0, 0, &p), 0);
    for (int y = 0; y < h; ++y)
        for (int x = w; x < 60; ++x) EXPECT_EQ(g[size_t(y) * 60 + x], 0xEE);
}

namespace {

// Kind of every argument of a kernel as the program declares it: 'p' for a
// __global pointer, 'i' for an int, 'f' for a float, '?' for anything else.
std::string declared_kinds(cl_kernel k) {
    cl_uint n = 0;
    EXPECT_EQ(clGetKernelInfo(k, CL_KERNEL_NUM_ARGS, sizeof n, &n, nullptr), CL_SUCCESS);
    std::string kinds;
    for (cl_uint i = 0; i < n; ++i) {
        cl_kernel_arg_address_qualifier q = 0;
        char type[64] = {};
        EXPECT_EQ(clGetKernelArgInfo(k, i, CL_KERNEL_ARG_ADDRESS_QUALIFIER, sizeof q, &q, nullptr),
                  CL_SUCCESS);
        EXPECT_EQ(clGetKernelArgInfo(k, i, CL_KERNEL_ARG_TYPE_NAME, sizeof type - 1, type, nullptr),
                  CL_SUCCESS);
        const std::string t = type;
        kinds += q == CL_KERNEL_ARG_ADDRESS_GLOBAL && t.find('*') != std::string::npos ? 'p'
                 : t == "int"                                                          ? 'i'
                 : t == "float"                                                        ? 'f'
                                                                                       : '?';
    }
    return kinds;
}

// The kinds the launch plan binds, in order.
std::string bound_kinds(const calvane::gpu::Launch &l) {
    using calvane::gpu::Arg;
    std::string kinds;
    for (int a = 0; a < l.nargs; ++a) switch (l.args[a].kind) {
            case Arg::Plane: kinds += 'p'; break;
            case Arg::Taps: kinds += std::string(16, 'f'); break;
            case Arg::Int: kinds += 'i'; break;
            case Arg::Float: kinds += 'f'; break;
        }
    return kinds;
}

}  // namespace

// The kernel file against the launch plan: every launch that the plans of
// the passes make over a sweep of sizes binds as many arguments, of the same
// kinds and in the same order, as its kernel declares.
TEST(ClKernelContract, EveryPlannedLaunchFitsItsKernel) {
    namespace gpu = calvane::gpu;
    CallRecord rec;
    ASSERT_EQ(call_setup(rec), CL_SUCCESS);
    cl_program program = nullptr;
    KernelSlots slots;
    ASSERT_EQ(
        build_program_for_testing(rec, cltest::kernel_source(), "-cl-kernel-arg-info", &program, &slots),
        CL_SUCCESS);
    std::string declared[kSlotCount];
    for (int s = 0; s < kSlotCount; ++s) declared[s] = declared_kinds(slots.k[s]);
    bool seen[kSlotCount] = {};
    auto check = [&](const gpu::Plan &plan) {
        for (const gpu::Launch &l : plan) {
            seen[l.kernel] = true;
            ASSERT_EQ(bound_kinds(l), declared[l.kernel]) << slot_name(l.kernel);
        }
    };
    for (int w : {15, 16, 17, 31, 46, 100, 256, 300, 320, 500, 520, 1039})
        for (int h : {15, 16, 64, 95, 257, 600}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            calvane_test::for_each_plan(gpu::Backend::OpenCL, w, h,
                                        [&](const gpu::Plan &plan, int) { check(plan); });
        }
    for (int s = 0; s < kSlotCount; ++s) EXPECT_TRUE(seen[s]) << slot_name(s) << " never planned";
    for (cl_kernel k : slots.k)
        if (k) clReleaseKernel(k);
    clReleaseProgram(program);
    call_release(rec);
}
