// The edge map, shrinkage and the filter-bank passes of the OpenCL kernels
// against the CPU library's kernels on the same input planes, and the
// coverage of every pass, one test case per pass and size: with the kernels
// built to count their writes, every output position is written exactly once
// and nothing outside it.
#include <cmath>
#include <cstring>
#include <functional>

#include "cltest.hpp"
#include "geometry.hpp"
#include "kernels/kernels.hpp"
#include "testframes.hpp"

using namespace calvane::opencl;

namespace {

struct Device {
    CallRecord rec;
    Device() { EXPECT_EQ(call_setup(rec), CL_SUCCESS); }
    ~Device() { call_release(rec); }
    cl_mem buffer(size_t floats, const float *init = nullptr) {
        std::vector<float> zero;
        if (!init) {
            zero.assign(floats, 0.0f);
            init = zero.data();
        }
        cl_int st;
        cl_mem m = clCreateBuffer(context(), CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, floats * 4,
                                  const_cast<float *>(init), &st);
        EXPECT_EQ(st, CL_SUCCESS);
        mems.push_back(m);
        return m;
    }
    template <typename T>
    std::vector<T> read(cl_mem m, size_t n) {
        std::vector<T> out(n);
        EXPECT_EQ(
            clEnqueueReadBuffer(rec.queue, m, CL_TRUE, 0, n * sizeof(T), out.data(), 0, nullptr, nullptr),
            CL_SUCCESS);
        return out;
    }
    std::vector<cl_mem> mems;
    void release_buffers() {
        for (cl_mem m : mems) clReleaseMemObject(m);
        mems.clear();
    }
};

class ClStages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new cltest::PrivateProgramDir;
        dev_ = new Device;
        ASSERT_EQ(program_setup(dev_->rec), CL_SUCCESS);
        ASSERT_EQ(kernel_table_fill(dev_->rec), CL_SUCCESS);
    }
    static void TearDownTestSuite() {
        delete dev_;
        delete dir_;
    }
    void TearDown() override { dev_->release_buffers(); }
    static cltest::PrivateProgramDir *dir_;
    static Device *dev_;

    // Each test makes its own buffers, so the kernels forget the arguments
    // the previous test set.
    Launcher launcher(const KernelSlots *t = &kernels()) {
        t->forget_args();
        Launcher L;
        L.queue = dev_->rec.queue;
        L.table = t;
        return L;
    }
};
cltest::PrivateProgramDir *ClStages::dir_ = nullptr;
Device *ClStages::dev_ = nullptr;

// Row pitch of a plane of width x.
inline int up32(int x) { return int(calvane::core::gpu_pitch(x)); }

}  // namespace

namespace {
class ClEdgeMap : public ClStages, public ::testing::WithParamInterface<std::pair<int, int>> {};
}  // namespace

// The edge map against the CPU library's on the same approximation: per-row
// and flat forms (pitch either side of 500), with and without interior tiles.
TEST_P(ClEdgeMap, AgainstCpu) {
    const calvane::core::KernelTable &cpu = calvane::core::kernels_for(calvane::core::Path::SSE);
    const auto [w, h] = GetParam();
    const int p = up32(w);
    // an approximation with structure: the speckle frame scaled as a coarse level would be
    auto bytes = calvane_test::speckle_frame(w, h, 77 + w);
    std::vector<float> xr(size_t(w) * h), xp(size_t(p) * h, 0.0f);
    for (size_t i = 0; i < xr.size(); ++i) xr[i] = 4.0f * bytes[i];
    for (int y = 0; y < h; ++y) std::memcpy(&xp[size_t(y) * p], &xr[size_t(y) * w], 4 * size_t(w));
    const float gradth2 = 60.0f * 60.0f, edge = 0.8f;
    std::vector<float> grad_slow2(xr.size()), grad_fast2(xr.size()), grad_slow_fast(xr.size()), yr(xr.size());
    std::vector<uint8_t> ne(xr.size(), 1);
    cpu.edge_products(xr.data(), w, h, grad_slow2.data(), grad_fast2.data(), grad_slow_fast.data(), 0, h);
    cpu.edge_enhance(xr.data(), w, h, grad_slow2.data(), grad_fast2.data(), grad_slow_fast.data(), gradth2,
                     edge, yr.data(), ne.data(), 0, h);

    const size_t n = size_t(p) * h;
    EdgePlanes e{dev_->buffer(n, xp.data()),
                 dev_->buffer(n),
                 dev_->buffer(n),
                 dev_->buffer(n),
                 dev_->buffer(n),
                 dev_->buffer(n),
                 dev_->buffer(n)};
    Launcher L = launcher();
    launch_edge_map(L, e, w, p, h, gradth2, edge);
    ASSERT_EQ(L.status, CL_SUCCESS);
    auto gyr = dev_->read<float>(e.s1, n);
    auto gne = dev_->read<int>(e.noedge, n);
    size_t flips = 0, off = 0;
    float worst = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = size_t(y) * w + x, j = size_t(y) * p + x;
            flips += (gne[j] != 0) != (ne[i] != 0);
            float d = std::fabs(gyr[j] - yr[i]);
            worst = std::fmax(worst, d);
            off += d > 1e-3f * std::fmax(1.0f, std::fabs(yr[i]));
        }
    // the same input gives the same decisions and values up to rounding
    EXPECT_LE(flips, size_t(w) * h / 1000) << "noedge decisions that differ";
    EXPECT_LE(off, size_t(w) * h / 1000) << "yr beyond the relative bound, worst " << worst;
}

INSTANTIATE_TEST_SUITE_P(Sizes, ClEdgeMap,
                         ::testing::Values(std::pair{107, 103}, std::pair{38, 37}, std::pair{26, 26},
                                           std::pair{15, 15}, std::pair{327, 247}, std::pair{520, 60},
                                           std::pair{17, 100}, std::pair{300, 600}),
                         [](const ::testing::TestParamInfo<std::pair<int, int>> &i) {
                             return std::to_string(i.param.first) + "x" + std::to_string(i.param.second);
                         });

namespace {

// The kernels built to count their writes per element instead of writing.
struct CountingProgram {
    cl_program program = nullptr;
    KernelSlots table;
    cl_int status;
    explicit CountingProgram(const CallRecord &rec) {
        status = build_program_for_testing(rec, cltest::kernel_source(), "-DCALVANE_COUNT_WRITES", &program,
                                           &table);
    }
    ~CountingProgram() {
        for (cl_kernel k : table.k)
            if (k) clReleaseKernel(k);
        if (program) clReleaseProgram(program);
    }
};

// Expects count 1 inside the w x h region of a plane of pitch p (and `rows`
// rows), 0 everywhere else.
::testing::AssertionResult once_in(const std::vector<int> &c, int p, int rows, int w, int h) {
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < p; ++x) {
            int want = (x < w && y < h) ? 1 : 0;
            if (c[size_t(y) * p + x] != want)
                return ::testing::AssertionFailure()
                       << "(" << x << ", " << y << ") written " << c[size_t(y) * p + x] << " times, region "
                       << w << "x" << h << " pitch " << p;
        }
    return ::testing::AssertionSuccess();
}

enum class Pass { AnalysisSlow, AnalysisFast, SynthesisFast, SynthesisSlow, ConvertClamp, Shrink, EdgeMap };

struct Coverage {
    Pass pass;
    int w, h;
};

std::string coverage_name(const ::testing::TestParamInfo<Coverage> &i) {
    static const char *const names[] = {"AnalysisSlow", "AnalysisFast", "SynthesisFast", "SynthesisSlow",
                                        "ConvertClamp", "Shrink",       "EdgeMap"};
    return std::string(names[int(i.param.pass)]) + "_" + std::to_string(i.param.w) + "x" +
           std::to_string(i.param.h);
}

// The counting program, built once per suite.
class ClCounting : public ClStages {
protected:
    static void SetUpTestSuite() {
        ClStages::SetUpTestSuite();
        counting_ = new CountingProgram(dev_->rec);
    }
    static void TearDownTestSuite() {
        delete counting_;
        counting_ = nullptr;
        ClStages::TearDownTestSuite();
    }
    // Runs one pass of a w x h plane with the counting kernels and expects
    // every output position written exactly once and nothing outside it.
    void expect_covered(Pass pass, int w, int h) {
        ASSERT_EQ(counting_->status, CL_SUCCESS);
        Launcher L = launcher(&counting_->table);
        auto run_ok = [&] {
            ASSERT_EQ(L.status, CL_SUCCESS);
            ASSERT_EQ(clFinish(dev_->rec.queue), CL_SUCCESS);
        };
        switch (pass) {
            case Pass::AnalysisSlow: {  // w x h -> w x N2
                const int p = up32(w), N2 = (h + 15) / 2, rows = N2 + 4;
                cl_mem in = dev_->buffer(size_t(p) * h), lo = dev_->buffer(size_t(p) * rows),
                       hi = dev_->buffer(size_t(p) * rows);
                launch_analysis_slow(L, in, lo, hi, w, p, h);
                run_ok();
                EXPECT_TRUE(once_in(dev_->read<int>(lo, size_t(p) * rows), p, rows, w, N2));
                EXPECT_TRUE(once_in(dev_->read<int>(hi, size_t(p) * rows), p, rows, w, N2));
                break;
            }
            case Pass::AnalysisFast: {  // w x h -> M2 x h
                const int p = up32(w), M2 = (w + 15) / 2, p2 = up32(M2);
                cl_mem in = dev_->buffer(size_t(p) * h), lo = dev_->buffer(size_t(p2) * (h + 1)),
                       hi = dev_->buffer(size_t(p2) * (h + 1));
                launch_analysis_fast(L, in, lo, hi, w, p, h, p2);
                run_ok();
                EXPECT_TRUE(once_in(dev_->read<int>(lo, size_t(p2) * (h + 1)), p2, h + 1, M2, h));
                EXPECT_TRUE(once_in(dev_->read<int>(hi, size_t(p2) * (h + 1)), p2, h + 1, M2, h));
                break;
            }
            case Pass::SynthesisFast: {  // band width w: pairs 0 .. w - 8 of every row
                const int pb = up32(w), pt = up32(2 * w + 14);
                cl_mem a = dev_->buffer(size_t(pb) * h), d = dev_->buffer(size_t(pb) * h),
                       t = dev_->buffer(size_t(pt) * (h + 1));
                launch_synthesis_fast(L, a, d, t, w, pb, h);
                run_ok();
                EXPECT_TRUE(once_in(dev_->read<int>(t, size_t(pt) * (h + 1)), pt, h + 1, 2 * w - 14, h));
                break;
            }
            case Pass::SynthesisSlow: {  // exactly the w x h output, odd heights included
                const int N = (h + 15) / 2, b = (w + 15) / 2, pt = up32(2 * b + 14), pL = up32(w),
                          rows = h + 2;
                cl_mem t1 = dev_->buffer(size_t(pt) * N), t2 = dev_->buffer(size_t(pt) * N),
                       out = dev_->buffer(size_t(pL) * rows);
                launch_synthesis_slow(L, t1, t2, out, w, h, pt);
                run_ok();
                EXPECT_TRUE(once_in(dev_->read<int>(out, size_t(pL) * rows), pL, rows, w, h));
                break;
            }
            case Pass::ConvertClamp: {  // all P0 x H' elements
                cl_mem bytes = dev_->buffer(size_t(w) * h / 4), img = dev_->buffer(size_t(w) * (h + 1)),
                       img2 = dev_->buffer(size_t(w) * (h + 1));
                launch_convert(L, bytes, img, w, h);
                launch_clamp(L, img2, w * h);
                run_ok();
                EXPECT_TRUE(once_in(dev_->read<int>(img, size_t(w) * (h + 1)), w, h + 1, w, h));
                EXPECT_TRUE(once_in(dev_->read<int>(img2, size_t(w) * (h + 1)), w, h + 1, w, h));
                break;
            }
            case Pass::Shrink: {  // the band (pitch below 500) or every element of the rows (from 500)
                const int p = up32(w), rows = h + 1;
                cl_mem hf = dev_->buffer(size_t(p) * rows), hs = dev_->buffer(size_t(p) * rows),
                       hb = dev_->buffer(size_t(p) * rows), noedge = dev_->buffer(size_t(p) * rows);
                launch_shrink(L, hf, hs, hb, noedge, w, p, h, 1.0f, 1.0f);
                run_ok();
                const int ww = p < 500 ? w : p;
                for (cl_mem m : {hf, hs, hb})
                    EXPECT_TRUE(once_in(dev_->read<int>(m, size_t(p) * rows), p, rows, ww, h));
                break;
            }
            case Pass::EdgeMap: {  // noedge of every position once (the four corners
                                   // twice, by the row and the column border kernels), padding never
                const int p = up32(w), rows = h + 1;
                const size_t n = size_t(p) * rows;
                EdgePlanes e{dev_->buffer(n), dev_->buffer(n), dev_->buffer(n), dev_->buffer(n),
                             dev_->buffer(n), dev_->buffer(n), dev_->buffer(n)};
                launch_edge_map(L, e, w, p, h, 1.0f, 0.5f);
                run_ok();
                auto c = dev_->read<int>(e.noedge, n);
                for (int y = 0; y < rows; ++y)
                    for (int x = 0; x < p; ++x) {
                        int want = (x < w && y < h) ? 1 : 0;
                        if (want && (x == 0 || x == w - 1) && (y == 0 || y == h - 1)) want = 2;
                        ASSERT_EQ(c[size_t(y) * p + x], want) << "(" << x << ", " << y << ")";
                    }
                break;
            }
        }

        dev_->release_buffers();
    }
    static CountingProgram *counting_;
};
CountingProgram *ClCounting::counting_ = nullptr;

class ClCoverage : public ClCounting, public ::testing::WithParamInterface<Coverage> {};
class ClSlowAxisSweep : public ClCounting, public ::testing::WithParamInterface<Pass> {};

}  // namespace

TEST_P(ClCoverage, EveryOutputWrittenExactlyOnce) {
    const auto [pass, w, h] = GetParam();
    expect_covered(pass, w, h);
}

// Sizes that reach every branch of each pass: no, one and several interior
// tiles, remainder columns or none, every row of the fast-axis tiles, odd
// heights whose last synthesis pair ends past the output, pitches either
// side of 500, remainders of 0.
INSTANTIATE_TEST_SUITE_P(
    Passes, ClCoverage,
    ::testing::Values(Coverage{Pass::AnalysisSlow, 15, 15}, Coverage{Pass::AnalysisSlow, 16, 16},
                      Coverage{Pass::AnalysisSlow, 17, 64}, Coverage{Pass::AnalysisSlow, 31, 63},
                      Coverage{Pass::AnalysisSlow, 46, 95}, Coverage{Pass::AnalysisSlow, 100, 96},
                      Coverage{Pass::AnalysisSlow, 300, 191}, Coverage{Pass::AnalysisSlow, 33, 1040},
                      Coverage{Pass::AnalysisFast, 15, 3}, Coverage{Pass::AnalysisFast, 16, 3},
                      Coverage{Pass::AnalysisFast, 46, 3}, Coverage{Pass::AnalysisFast, 47, 3},
                      Coverage{Pass::AnalysisFast, 78, 3}, Coverage{Pass::AnalysisFast, 300, 3},
                      Coverage{Pass::AnalysisFast, 320, 3}, Coverage{Pass::AnalysisFast, 600, 3},
                      Coverage{Pass::AnalysisFast, 1039, 3}, Coverage{Pass::SynthesisFast, 15, 3},
                      Coverage{Pass::SynthesisFast, 16, 3}, Coverage{Pass::SynthesisFast, 30, 3},
                      Coverage{Pass::SynthesisFast, 38, 3}, Coverage{Pass::SynthesisFast, 39, 3},
                      Coverage{Pass::SynthesisFast, 102, 3}, Coverage{Pass::SynthesisFast, 326, 3},
                      Coverage{Pass::SynthesisFast, 519, 3}, Coverage{Pass::SynthesisFast, 600, 3},
                      Coverage{Pass::SynthesisSlow, 15, 15}, Coverage{Pass::SynthesisSlow, 16, 16},
                      Coverage{Pass::SynthesisSlow, 65, 93}, Coverage{Pass::SynthesisSlow, 40, 95},
                      Coverage{Pass::SynthesisSlow, 33, 191}, Coverage{Pass::SynthesisSlow, 100, 287},
                      Coverage{Pass::SynthesisSlow, 20, 96}, Coverage{Pass::SynthesisSlow, 17, 31},
                      Coverage{Pass::ConvertClamp, 32, 7}, Coverage{Pass::ConvertClamp, 64, 50},
                      Coverage{Pass::ConvertClamp, 1024, 3}, Coverage{Pass::Shrink, 15, 15},
                      Coverage{Pass::Shrink, 300, 20}, Coverage{Pass::Shrink, 507, 17},
                      Coverage{Pass::EdgeMap, 15, 15}, Coverage{Pass::EdgeMap, 16, 16},
                      Coverage{Pass::EdgeMap, 17, 100}, Coverage{Pass::EdgeMap, 38, 37},
                      Coverage{Pass::EdgeMap, 107, 103}, Coverage{Pass::EdgeMap, 256, 20},
                      Coverage{Pass::EdgeMap, 300, 600}, Coverage{Pass::EdgeMap, 520, 60}),
    coverage_name);

// The slow-axis tiles (interior, top, bottom and apron rows) over every
// height from the smallest band to several interior tiles, in planes with
// 16-column groups and a remainder column.
TEST_P(ClSlowAxisSweep, EveryHeightCoveredExactlyOnce) {
    for (int h = 15; h <= 220; ++h) {
        SCOPED_TRACE("h = " + std::to_string(h));
        expect_covered(GetParam(), 33, h);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Passes, ClSlowAxisSweep,
                         ::testing::Values(Pass::AnalysisSlow, Pass::SynthesisSlow, Pass::EdgeMap),
                         [](const ::testing::TestParamInfo<Pass> &i) {
                             return i.param == Pass::AnalysisSlow    ? std::string("AnalysisSlow")
                                    : i.param == Pass::SynthesisSlow ? std::string("SynthesisSlow")
                                                                     : std::string("EdgeMap");
                         });

// The launch conditions: no launch of global size 0, every global size a
// multiple of its local size, and the bottom analysis kernel in one row of
// work-groups, over the launches of whole calls on sizes that reach w < 16,
// w - 2 < 16 (also in bands tall enough for interior tiles) and remainders
// of 0.
TEST_F(ClStages, LaunchesAreWellFormed) {
    for (auto [w, h, lv] :
         {std::tuple{16, 16, 10}, {16, 600, 2}, {256, 40, 2}, {512, 20, 1}, {600, 600, 3}}) {
        std::vector<LaunchRecord> trace;
        Probe probe;
        probe.trace = &trace;
        auto in = calvane_test::speckle_frame(w, h, 5);
        auto hb = cltest::hostblock(w, h, 0, lv);
        ASSERT_EQ(filter(in.data(), hb.data(), w, w, h, 3, 0.8, 2.0, 0.5, 0, lv, &probe), 0);
        ASSERT_FALSE(trace.empty());
        for (const LaunchRecord &r : trace) {
            SCOPED_TRACE(slot_name(r.slot));
            for (int d = 0; d < 2; ++d) {
                EXPECT_GT(r.global[d], 0u);
                EXPECT_GT(r.local[d], 0u);
                EXPECT_EQ(r.global[d] % r.local[d], 0u);
            }
            if (r.slot == k_conv21norm2rowbottom4gpukernel) {
                EXPECT_EQ(r.global[1], 1u);
            }
        }
    }
}

// A launch this host cannot bind is refused with a status before anything
// is enqueued, never run with arguments guessed at: a shifted plane (the
// OpenCL kernels take offsets as arguments instead), a plane the pass was
// not given, more arguments than a launch holds, a plan cut short.
TEST_F(ClStages, LaunchesTheHostCannotBindAreRefused) {
    namespace gpu = calvane::gpu;
    cl_mem img = dev_->buffer(256);
    gpu::Launch too_many = gpu::launch(gpu::k_databoundGPUkernel, 1, 1, 256, 1).plane(0);
    for (int a = 0; a < gpu::Launch::kMaxArgs; ++a) too_many.ints(a);
    gpu::Plan overfull;
    for (int k = 0; k <= gpu::Plan::kMaxLaunches; ++k)
        overfull.add(gpu::launch(gpu::k_databoundGPUkernel, 1, 1, 256, 1).plane(0));
    struct Refused {
        const char *what;
        std::function<void(Launcher &)> run;
        cl_int status;
    } cases[] = {
        {"shifted plane",
         [&](Launcher &L) {
             L.run(gpu::launch(gpu::k_databoundGPUkernel, 1, 1, 256, 1).plane(0, 64), {img});
         },
         CL_INVALID_KERNEL_ARGS},
        {"plane not given",
         [&](Launcher &L) { L.run(gpu::launch(gpu::k_databoundGPUkernel, 1, 1, 256, 1).plane(1), {img}); },
         CL_INVALID_KERNEL_ARGS},
        {"too many arguments", [&](Launcher &L) { L.run(too_many, {img}); }, CL_INVALID_KERNEL_ARGS},
        {"plan cut short", [&](Launcher &L) { L.run(overfull, {img}); }, CL_OUT_OF_RESOURCES},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LaunchRecord> trace;
        Launcher L = launcher();
        L.trace = &trace;
        c.run(L);
        EXPECT_EQ(L.status, c.status);
        EXPECT_TRUE(trace.empty()) << "enqueued anyway";
    }
}
