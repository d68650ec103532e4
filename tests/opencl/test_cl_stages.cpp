// The edge map, shrinkage and the filter-bank passes of the OpenCL kernels
// against the CPU library's kernels on the same input planes, and the
// coverage of every pass: with the kernels built to count their writes,
// every output position is written exactly once and nothing outside it.
#include <cmath>
#include <cstring>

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

TEST_F(ClStages, EdgeMapAgainstCpu) {
    const calvane::core::KernelTable &cpu = calvane::core::kernels_for(calvane::core::Path::SSE);
    for (auto [w, h] :
         {std::pair{107, 103}, {38, 37}, {26, 26}, {15, 15}, {327, 247}, {520, 60}, {17, 100}, {300, 600}}) {
        SCOPED_TRACE(::testing::Message() << w << "x" << h);
        const int p = up32(w);
        // an approximation with structure: the speckle frame scaled as a coarse level would be
        auto bytes = calvane_test::speckle_frame(w, h, 77 + w);
        std::vector<float> xr(size_t(w) * h), xp(size_t(p) * h, 0.0f);
        for (size_t i = 0; i < xr.size(); ++i) xr[i] = 4.0f * bytes[i];
        for (int y = 0; y < h; ++y) std::memcpy(&xp[size_t(y) * p], &xr[size_t(y) * w], 4 * size_t(w));
        const float gradth2 = 60.0f * 60.0f, edge = 0.8f;
        std::vector<float> gx2(xr.size()), gy2(xr.size()), gxy(xr.size()), yr(xr.size());
        std::vector<uint8_t> ne(xr.size(), 1);
        cpu.edge_products(xr.data(), w, h, gx2.data(), gy2.data(), gxy.data(), 0, h);
        cpu.edge_enhance(xr.data(), w, h, gx2.data(), gy2.data(), gxy.data(), gradth2, edge, yr.data(),
                         ne.data(), 0, h);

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
}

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

}  // namespace

TEST_F(ClStages, EveryOutputWrittenExactlyOnce) {
    CountingProgram cp(dev_->rec);
    ASSERT_EQ(cp.status, CL_SUCCESS);
    Launcher L = launcher(&cp.table);
    auto run_ok = [&] {
        ASSERT_EQ(L.status, CL_SUCCESS);
        ASSERT_EQ(clFinish(dev_->rec.queue), CL_SUCCESS);
    };

    // analysis, slow axis: w x Y -> w x N2 (no, one and several interior tiles)
    for (auto [w, Y] :
         {std::pair{15, 15}, {16, 16}, {17, 64}, {31, 63}, {46, 95}, {100, 96}, {300, 191}, {33, 1040}}) {
        SCOPED_TRACE(::testing::Message() << "analysis slow " << w << "x" << Y);
        const int p = up32(w), N2 = (Y + 15) / 2, rows = N2 + 4;
        cl_mem in = dev_->buffer(size_t(p) * Y), lo = dev_->buffer(size_t(p) * rows),
               hi = dev_->buffer(size_t(p) * rows);
        launch_analysis_slow(L, in, lo, hi, w, p, Y);
        run_ok();
        EXPECT_TRUE(once_in(dev_->read<int>(lo, size_t(p) * rows), p, rows, w, N2));
        EXPECT_TRUE(once_in(dev_->read<int>(hi, size_t(p) * rows), p, rows, w, N2));
    }
    // analysis, fast axis: every row of the tile table's kinds
    for (int w : {15, 16, 46, 47, 78, 300, 320, 600, 1039}) {
        SCOPED_TRACE(::testing::Message() << "analysis fast " << w);
        const int N = 3, p = up32(w), M2 = (w + 15) / 2, p2 = up32(M2);
        cl_mem in = dev_->buffer(size_t(p) * N), lo = dev_->buffer(size_t(p2) * (N + 1)),
               hi = dev_->buffer(size_t(p2) * (N + 1));
        launch_analysis_fast(L, in, lo, hi, w, p, N, p2);
        run_ok();
        EXPECT_TRUE(once_in(dev_->read<int>(lo, size_t(p2) * (N + 1)), p2, N + 1, M2, N));
        EXPECT_TRUE(once_in(dev_->read<int>(hi, size_t(p2) * (N + 1)), p2, N + 1, M2, N));
    }
    // synthesis, fast axis: pairs 0 .. b - 8 of every row
    for (int b : {15, 16, 30, 38, 39, 102, 326, 519, 600}) {
        SCOPED_TRACE(::testing::Message() << "synthesis fast " << b);
        const int N = 3, pb = up32(b), pt = up32(2 * b + 14);
        cl_mem a = dev_->buffer(size_t(pb) * N), d = dev_->buffer(size_t(pb) * N),
               t = dev_->buffer(size_t(pt) * (N + 1));
        launch_synthesis_fast(L, a, d, t, b, pb, N);
        run_ok();
        EXPECT_TRUE(once_in(dev_->read<int>(t, size_t(pt) * (N + 1)), pt, N + 1, 2 * b - 14, N));
    }
    // synthesis, slow axis: exactly the wL x hL output, odd heights included
    for (auto [wL, hL] :
         {std::pair{15, 15}, {16, 16}, {65, 93}, {40, 95}, {33, 191}, {100, 287}, {20, 96}, {17, 31}}) {
        SCOPED_TRACE(::testing::Message() << "synthesis slow " << wL << "x" << hL);
        const int N = (hL + 15) / 2, b = (wL + 15) / 2, M1 = 2 * b + 14, pt = up32(M1), pL = up32(wL),
                  rows = hL + 2;
        cl_mem t1 = dev_->buffer(size_t(pt) * N), t2 = dev_->buffer(size_t(pt) * N),
               out = dev_->buffer(size_t(pL) * rows);
        launch_synthesis_slow(L, t1, t2, out, wL, hL, pt);
        run_ok();
        EXPECT_TRUE(once_in(dev_->read<int>(out, size_t(pL) * rows), pL, rows, wL, hL));
    }
    // conversion and clamp: all P0 x H' elements, the clamp's rest launch alone when z0 < 256
    for (auto [P0, H] : {std::pair{32, 7}, {64, 50}, {1024, 3}}) {
        SCOPED_TRACE(::testing::Message() << "convert/clamp " << P0 << "x" << H);
        cl_mem bytes = dev_->buffer(size_t(P0) * H / 4), img = dev_->buffer(size_t(P0) * (H + 1)),
               img2 = dev_->buffer(size_t(P0) * (H + 1));
        launch_convert(L, bytes, img, P0, H);
        launch_clamp(L, img2, P0 * H);
        run_ok();
        EXPECT_TRUE(once_in(dev_->read<int>(img, size_t(P0) * (H + 1)), P0, H + 1, P0, H));
        EXPECT_TRUE(once_in(dev_->read<int>(img2, size_t(P0) * (H + 1)), P0, H + 1, P0, H));
    }
    // shrinkage: the band (pitch below 500) or every element of the rows (from 500)
    for (auto [w, h] : {std::pair{15, 15}, {300, 20}, {507, 17}}) {
        SCOPED_TRACE(::testing::Message() << "shrink " << w << "x" << h);
        const int p = up32(w), rows = h + 1;
        cl_mem hb = dev_->buffer(size_t(p) * rows), vb = dev_->buffer(size_t(p) * rows),
               db = dev_->buffer(size_t(p) * rows), noedge = dev_->buffer(size_t(p) * rows);
        launch_shrink(L, hb, vb, db, noedge, w, p, h, 1.0f, 1.0f);
        run_ok();
        const int ww = p < 500 ? w : p;
        for (cl_mem m : {hb, vb, db})
            EXPECT_TRUE(once_in(dev_->read<int>(m, size_t(p) * rows), p, rows, ww, h));
    }
    // edge map: the mask of every position once (the four corners twice, by
    // the row and the column border kernels), padding never
    for (auto [w, h] :
         {std::pair{15, 15}, {16, 16}, {17, 100}, {38, 37}, {107, 103}, {256, 20}, {300, 600}, {520, 60}}) {
        SCOPED_TRACE(::testing::Message() << "edge map " << w << "x" << h);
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
    }
}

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
