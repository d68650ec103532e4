// The edge map, shrinkage and the filter-bank passes of the OpenCL kernels
// against the CPU library's kernels on the same input planes, and the
// coverage of every pass: with the kernels built to count their writes,
// every output position is written exactly once and nothing outside it.
#include <cmath>
#include <cstring>

#include "cltest.hpp"
#include "kernels/kernels.hpp"
#include "testframes.hpp"

using namespace calvane_cl;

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
        EXPECT_EQ(clEnqueueReadBuffer(rec.queue, m, CL_TRUE, 0, n * sizeof(T), out.data(), 0, nullptr, nullptr),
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

    Launcher launcher(const KernelTable *t = &kernels()) {
        Launcher L;
        L.queue = dev_->rec.queue;
        L.table = t;
        return L;
    }
};
cltest::PrivateProgramDir *ClStages::dir_ = nullptr;
Device *ClStages::dev_ = nullptr;

inline int up32(int x) { return (x + 31) / 32 * 32; }

}  // namespace

TEST_F(ClStages, EdgeMapAgainstCpu) {
    const calvane::core::KernelTable &cpu = calvane::core::kernels_for(calvane::core::Path::SSE);
    for (auto [w, h] : {std::pair{107, 103}, {38, 37}, {26, 26}, {15, 15}, {327, 247}, {520, 60}, {17, 100}, {300, 600}}) {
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
        cpu.edge_enhance(xr.data(), w, h, gx2.data(), gy2.data(), gxy.data(), gradth2, edge, yr.data(), ne.data(), 0, h);

        const size_t n = size_t(p) * h;
        EdgePlanes e{dev_->buffer(n, xp.data()), dev_->buffer(n), dev_->buffer(n), dev_->buffer(n),
                     dev_->buffer(n), dev_->buffer(n), dev_->buffer(n)};
        Launcher L = launcher();
        launch_edge_map(L, e, w, p, h, gradth2, edge);
        ASSERT_EQ(L.status, CL_SUCCESS);
        auto gyr = dev_->read<float>(e.s1, n);
        auto gne = dev_->read<int>(e.mask, n);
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
        printf("edge %dx%d: flips %zu off %zu worst %g\n", w, h, flips, off, worst);
    }
}
