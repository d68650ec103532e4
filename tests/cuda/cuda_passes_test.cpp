// The passes of the CUDA back-end one by one on the CPU execution layer,
// against the core's kernels on the same inputs. Outputs start as NaN, so a
// position that no kernel writes shows; for the filter-bank passes every
// launch's writes are also counted, so a position written twice or outside
// its output shows too.
#include "cuda_fixtures.hpp"
#include "launch.cuh"
#include "plan_sweep.hpp"

#include <algorithm>
#include <set>

using namespace cuda_test;
using calvane_test::Rng;

namespace {

// Row pitch of a plane of width x.
int align32(int x) { return int(calvane::core::gpu_pitch(x)); }

// A device plane of `rows` x `pitch` floats: random values in the first
// `cols` columns of the first `fill_rows` rows, NaN elsewhere.
void fill_random(DevBuf &b, int cols, int fill_rows, int pitch, uint32_t seed, float scale = 255.0f) {
    Rng r(seed);
    b.fill(kNaN);
    for (int y = 0; y < fill_rows; ++y)
        for (int x = 0; x < cols; ++x) b.get()[size_t(y) * pitch + x] = scale * r.uniform();
}

// Host copy of cols x rows from a plane of pitch `pitch`, packed.
std::vector<float> packed(const float *p, int cols, int rows, int pitch, int first_col = 0) {
    std::vector<float> o(size_t(cols) * rows);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) o[size_t(y) * cols + x] = p[size_t(y) * pitch + first_col + x];
    return o;
}

// Counts, launch by launch, which positions of the output planes were
// written: the planes start out holding a NaN whose bits no kernel computes
// (a NaN computed from the NaN around the inputs has other bits), and after
// each launch whose kernel name starts with `prefix` every position that
// holds anything else is taken out (and the mark put back), so a position
// written by two launches counts twice, even when a launch wrote a NaN. Only
// for kernels that never read what another counted kernel wrote.
class WriteCounter {
public:
    explicit WriteCounter(std::vector<DevBuf *> outs, std::string prefix = "")
        : outs_(std::move(outs)), prefix_(std::move(prefix)) {
        for (DevBuf *b : outs_) {
            counts_.emplace_back(b->size(), 0);
            values_.emplace_back(b->size(), kNaN);
            for (size_t i = 0; i < b->size(); ++i) b->get()[i] = unwritten();
        }
        calvane::emu::set_launch_callback(&WriteCounter::hook, this);
    }
    ~WriteCounter() { calvane::emu::set_launch_callback(nullptr, nullptr); }
    int count(int plane, size_t i) const { return counts_[plane][i]; }
    const float *values(int plane) const { return values_[plane].data(); }
    const std::vector<std::string> &kernels() const { return kernels_; }
    bool launched(const std::string &k) const {
        return std::find(kernels_.begin(), kernels_.end(), k) != kernels_.end();
    }

    // Every position of the cols x rows region (pitch) written once, every
    // other position of the plane never.
    ::testing::AssertionResult exactly_once(int plane, int cols, int rows, int pitch) const {
        const auto &c = counts_[plane];
        for (size_t i = 0; i < c.size(); ++i) {
            const int y = int(i / pitch), x = int(i % pitch);
            const int want = (y < rows && x < cols) ? 1 : 0;
            if (c[i] != want)
                return ::testing::AssertionFailure() << "plane " << plane << " (" << x << ", " << y
                                                     << ") written " << c[i] << " times, expected " << want;
        }
        return ::testing::AssertionSuccess();
    }

private:
    static constexpr int kUnwrittenBits = 0x7fc0dead;
    static float unwritten() { return __int_as_float(kUnwrittenBits); }
    static bool is_unwritten(float v) { return __float_as_int(v) == kUnwrittenBits; }
    static void hook(const char *k, void *ctx) {
        auto *self = static_cast<WriteCounter *>(ctx);
        self->kernels_.push_back(k);
        if (std::string(k).rfind(self->prefix_, 0) != 0) return;
        for (size_t p = 0; p < self->outs_.size(); ++p) {
            float *d = self->outs_[p]->get();
            for (size_t i = 0; i < self->outs_[p]->size(); ++i)
                if (!is_unwritten(d[i])) {
                    ++self->counts_[p][i];
                    self->values_[p][i] = d[i];
                    d[i] = unwritten();
                }
        }
    }
    std::vector<DevBuf *> outs_;
    std::string prefix_;
    std::vector<std::vector<int>> counts_;
    std::vector<std::vector<float>> values_;
    std::vector<std::string> kernels_;
};

// |a - b| <= rel * max(1, |a|, |b|) element by element.
::testing::AssertionResult near(const std::vector<float> &a, const std::vector<float> &b, float rel) {
    calvane_test::Tolerance t;
    t.float_rel = rel;
    return calvane_test::floats_close(a.data(), b.data(), a.size(), t);
}

// No runtime error pending and none printed by the pass.
void expect_no_error(const std::string &out) {
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

// ---------------------------------------------------------------------------
// Filter bank.

// Plane sizes as test parameters, named WxH.
struct Size {
    int w, h;
};
std::string size_name(const ::testing::TestParamInfo<Size> &i) {
    return std::to_string(i.param.w) + "x" + std::to_string(i.param.h);
}
std::string width_name(const ::testing::TestParamInfo<int> &i) { return "w" + std::to_string(i.param); }

// Slow-axis analysis: D = 15 (top and apron only), 16, 17, 64 (one interior
// tile, one bottom output, seven apron outputs), tall and odd columns; B with
// and without remainder columns.
class AnalysisSlow : public ::testing::TestWithParam<Size> {};

TEST_P(AnalysisSlow, EveryOutputOnceAndEqualToReference) {
    const calvane::core::Filters f = gpu_filters();
    const auto [B, D] = GetParam();
    const int Pi = align32(B), D2 = (D + 15) / 2;
    DevBuf X(size_t(Pi) * D), lo(size_t(Pi) * (D2 + 2)), hi(size_t(Pi) * (D2 + 2));
    fill_random(X, B, D, Pi, B * 7 + D);
    WriteCounter wc({&lo, &hi});
    testing::internal::CaptureStdout();
    calvane::cuda::analysis_slow(X.get(), B, D, Pi, lo.get(), hi.get());
    expect_no_error(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(wc.exactly_once(0, B, D2, Pi));
    EXPECT_TRUE(wc.exactly_once(1, B, D2, Pi));
    const auto in = packed(X.get(), B, D, Pi);
    std::vector<float> rlo(size_t(B) * D2), rhi(size_t(B) * D2);
    reference_kernels().analysis_slow(in.data(), B, D, f, rlo.data(), rhi.data(), 0, D2);
    EXPECT_TRUE(near(packed(wc.values(0), B, D2, Pi), rlo, 1e-6f));
    EXPECT_TRUE(near(packed(wc.values(1), B, D2, Pi), rhi, 1e-6f));
    EXPECT_TRUE(lo.guard_intact() && hi.guard_intact());
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnalysisSlow,
                         ::testing::Values(Size{16, 15}, Size{46, 16}, Size{17, 17}, Size{33, 64},
                                           Size{320, 95}, Size{15, 600}, Size{600, 113}),
                         size_name);

// Fast-axis analysis: every row of the interior-block table (B - 15 below
// 32, in the single-block range, at 288, 320, 384, 448, 480 and from 512).
class AnalysisFast : public ::testing::TestWithParam<int> {};

TEST_P(AnalysisFast, EveryOutputOnceAndEqualToReference) {
    const calvane::core::Filters f = gpu_filters();
    const int B = GetParam();
    const int D = 3, Pi = align32(B), B2 = (B + 15) / 2, Po = align32(B2);
    DevBuf X(size_t(Pi) * D), lo(size_t(Po) * D), hi(size_t(Po) * D);
    fill_random(X, B, D, Pi, B);
    WriteCounter wc({&lo, &hi});
    testing::internal::CaptureStdout();
    calvane::cuda::analysis_fast(X.get(), B, D, Pi, lo.get(), hi.get());
    expect_no_error(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(wc.exactly_once(0, B2, D, Po));
    EXPECT_TRUE(wc.exactly_once(1, B2, D, Po));
    EXPECT_EQ(wc.launched("conv21norm2column1center2gpukernel"), B - 15 >= 32);
    const auto in = packed(X.get(), B, D, Pi);
    std::vector<float> rlo(size_t(B2) * D), rhi(size_t(B2) * D);
    reference_kernels().analysis_fast(in.data(), B, f, rlo.data(), rhi.data(), B2, 0, D);
    EXPECT_TRUE(near(packed(wc.values(0), B2, D, Po), rlo, 1e-6f));
    EXPECT_TRUE(near(packed(wc.values(1), B2, D, Po), rhi, 1e-6f));
}

INSTANTIATE_TEST_SUITE_P(Sizes, AnalysisFast,
                         ::testing::Values(15, 16, 46, 47, 78, 290, 300, 320, 335, 400, 470, 500, 600, 1100),
                         width_name);

// Fast-axis synthesis: Wb = 30 (end kernel only, pairs 0..22) and widths in
// each interior-block range.
class SynthesisFast : public ::testing::TestWithParam<int> {};

TEST_P(SynthesisFast, EveryPairOnceAndEqualToReference) {
    const calvane::core::Filters f = gpu_filters();
    const int Wb = GetParam();
    const int Nb = 3, Pb = align32(Wb), Pt = align32(2 * Wb + 14), cols = 2 * Wb - 14;
    DevBuf a(size_t(Pb) * Nb), b(size_t(Pb) * Nb), T(size_t(Pt) * Nb);
    fill_random(a, Wb, Nb, Pb, Wb, 400.0f);
    fill_random(b, Wb, Nb, Pb, Wb + 1, 40.0f);
    WriteCounter wc({&T});
    calvane::cuda::synthesis_fast(a.get(), b.get(), Wb, Nb, Pb, T.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(wc.exactly_once(0, cols, Nb, Pt));
    const int p = 2 * Wb + 14;  // the core's intermediate stride
    std::vector<float> t(size_t(p) * Nb, kNaN);
    const auto pa = packed(a.get(), Wb, Nb, Pb), pb = packed(b.get(), Wb, Nb, Pb);
    reference_kernels().synthesis_fast(pa.data(), pb.data(), Wb, f, t.data(), p, 0, Nb);
    EXPECT_TRUE(near(packed(wc.values(0), cols, Nb, Pt), packed(t.data(), cols, Nb, p, 14), 2e-6f));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SynthesisFast,
                         ::testing::Values(15, 16, 30, 39, 71, 300, 330, 400, 460, 500, 560), width_name);

// Slow-axis synthesis: odd heights whose last pair ends one row past the
// output, in the bottom kernel (H = 31) and in the centre kernel (H = 95,
// 191); that row must never be written.
class SynthesisSlow : public ::testing::TestWithParam<Size> {};

TEST_P(SynthesisSlow, EveryRowOnceNothingPastTheOutput) {
    const calvane::core::Filters f = gpu_filters();
    const auto [W, H] = GetParam();
    const int Wb = (W + 15) / 2, Nb = (H + 15) / 2, Pt = align32(2 * Wb + 14);
    const int Pw = align32(W), cols = 2 * Wb - 14;
    DevBuf T1(size_t(Pt) * Nb), T2(size_t(Pt) * Nb), out(size_t(Pw) * (H + 2));
    fill_random(T1, cols, Nb, Pt, W * H, 400.0f);
    fill_random(T2, cols, Nb, Pt, W * H + 1, 40.0f);
    WriteCounter wc({&out});
    calvane::cuda::synthesis_slow(T1.get(), T2.get(), Pt, W, H, out.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_TRUE(wc.exactly_once(0, W, H, Pw));
    // The core reads columns 14 .. 14 + W - 1 of a stride of 2Wb + 14.
    const int p = 2 * Wb + 14;
    std::vector<float> t1(size_t(p) * Nb, kNaN), t2(size_t(p) * Nb, kNaN), ref(size_t(W) * H);
    for (int y = 0; y < Nb; ++y)
        for (int x = 0; x < cols; ++x) {
            t1[size_t(y) * p + 14 + x] = T1.get()[size_t(y) * Pt + x];
            t2[size_t(y) * p + 14 + x] = T2.get()[size_t(y) * Pt + x];
        }
    reference_kernels().synthesis_slow(t1.data(), t2.data(), p, f, ref.data(), W, H, 0, (H + 1) / 2);
    EXPECT_TRUE(near(packed(wc.values(0), W, H, Pw), ref, 2e-6f));
}

INSTANTIATE_TEST_SUITE_P(Sizes, SynthesisSlow,
                         ::testing::Values(Size{15, 15}, Size{17, 16}, Size{40, 31}, Size{16, 95},
                                           Size{33, 96}, Size{20, 191}, Size{24, 600}),
                         size_name);

// ---------------------------------------------------------------------------
// Edge map.

struct EdgeCase {
    int W, H;
};

class EdgeMap : public ::testing::TestWithParam<EdgeCase> {};

// A level approximation with edges: smooth ramps, a disc and noise, at the
// magnitudes of an approximation a few levels down.
void fill_approximation(DevBuf &b, int W, int H, int P, uint32_t seed) {
    Rng r(seed);
    b.fill(kNaN);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float dx = x - W * 0.4f, dy = y - H * 0.5f;
            float v = 200.0f + 3.0f * x + (dx * dx + dy * dy < W * H * 0.04f ? 300.0f : 0.0f);
            b.get()[size_t(y) * P + x] = v + 40.0f * r.uniform();
        }
}

TEST_P(EdgeMap, MatchesReferenceEverywhere) {
    const auto [W, H] = GetParam();
    const int P = align32(W);
    const size_t n = size_t(P) * H;
    // The tensor planes start 64 floats (256 bytes) into their blocks, off the
    // texture alignment, as the scratch planes of a device block may.
    DevBuf xr(n), S1(n), S2(n), S3(n + 64), S4(n + 64), S5(n + 64), noedge(n);
    fill_approximation(xr, W, H, P, W * 31 + H);
    // noedge is written only by the test-and-enhance kernels, which read
    // neither it nor yr: count their writes there, launch by launch.
    WriteCounter wc({&noedge}, "edgesenhanc1");
    auto *m = reinterpret_cast<int32_t *>(noedge.get());
    const float gradth = 40.0f, edge = 0.8f;
    calvane::emu::clear_recorded_launches();
    calvane::emu::record_launches(true);
    testing::internal::CaptureStdout();
    calvane::cuda::edge_map(xr.get(), S1.get(), S2.get(), S3.get() + 64, S4.get() + 64, S5.get() + 64, m, W,
                            H, P, gradth, edge, 512);
    m = reinterpret_cast<int32_t *>(const_cast<float *>(wc.values(0)));
    const std::string out = testing::internal::GetCapturedStdout();
    calvane::emu::record_launches(false);
    // Every launch was accepted (no empty remainder block), nothing printed
    // but the interior kernel's marker.
    for (const auto &l : calvane::emu::recorded_launches())
        EXPECT_EQ(l.status, cudaSuccess) << l.kernel << " block " << l.block.x;
    const bool interior = W - 2 >= 16 && H - 2 >= 48;
    EXPECT_EQ(out, interior ? "After Texture \n" : "");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    const auto x = packed(xr.get(), W, H, P);
    std::vector<float> gx2(size_t(W) * H), gy2(gx2.size()), gxy(gx2.size()), yr(gx2.size());
    std::vector<uint8_t> ref_mask(gx2.size(), 1);
    const auto &k = reference_kernels();
    k.edge_products(x.data(), W, H, gx2.data(), gy2.data(), gxy.data(), 0, H);
    k.edge_enhance(x.data(), W, H, gx2.data(), gy2.data(), gxy.data(), gradth * gradth, edge, yr.data(),
                   ref_mask.data(), 0, H);
    size_t edges = 0;
    for (int y = 0; y < H; ++y)
        for (int xx = 0; xx < W; ++xx) {
            const size_t i = size_t(y) * P + xx, j = size_t(y) * W + xx;
            ASSERT_TRUE(m[i] == 0 || m[i] == 1) << "noedge (" << xx << ", " << y << ") = " << m[i];
            ASSERT_EQ(m[i], ref_mask[j]) << "(" << xx << ", " << y << ")";
            edges += m[i] == 0;
            // Interior positions once; the border twice at the four corners
            // (by the column and the row kernels, with the same value).
            const bool first = xx == 0 || xx == W - 1, edge_row = y == 0 || y == H - 1;
            ASSERT_EQ(wc.count(0, i), first && edge_row ? 2 : 1) << "(" << xx << ", " << y << ")";
        }
    EXPECT_GT(edges, 0u);
    EXPECT_LT(edges, size_t(W - 2) * (H - 2));
    EXPECT_TRUE(near(packed(S1.get(), W, H, P), yr, 1e-5f));
    for (DevBuf *b : {&S1, &S2, &S3, &S4, &S5, &noedge}) EXPECT_TRUE(b->guard_intact());
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EdgeMap,
    ::testing::Values(EdgeCase{17, 100},   // no interior kernel: centre-end and bottom-end only
                      EdgeCase{15, 15},    // the smallest band: remainder kernels only
                      EdgeCase{300, 600},  // per-row forms, border rows in two blocks of 256
                      EdgeCase{470, 60},   // pitch 480: per-row forms
                      EdgeCase{500, 60},   // pitch 512: flat forms
                      EdgeCase{256, 53},   // 256 columns: no top/bottom remainder block
                      EdgeCase{512, 20},   // flat, 512 columns, short
                      EdgeCase{34, 50}),   // one interior tile, remainder column, bottom rows
    [](const ::testing::TestParamInfo<EdgeCase> &i) {
        return std::to_string(i.param.W) + "x" + std::to_string(i.param.H);
    });

TEST(EdgeMapConstant, NoEdgesAndOutputEqualsInput) {
    const int W = 90, H = 70, P = 96;
    const size_t n = size_t(P) * H;
    DevBuf xr(n), S1(n), S2(n), S3(n), S4(n), S5(n), noedge(n);
    for (size_t i = 0; i < n; ++i) xr.get()[i] = 123.5f;
    auto *m = reinterpret_cast<int32_t *>(noedge.get());
    testing::internal::CaptureStdout();
    calvane::cuda::edge_map(xr.get(), S1.get(), S2.get(), S3.get(), S4.get(), S5.get(), m, W, H, P, 0.0f,
                            0.8f, 512);
    testing::internal::GetCapturedStdout();
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            ASSERT_EQ(S1.get()[size_t(y) * P + x], 123.5f);
            ASSERT_EQ(m[size_t(y) * P + x], 1);
        }
}

// ---------------------------------------------------------------------------
// Shrinkage, conversion, clamp.

// The per-row form (pitch below 500) and the flat form of the shrinkage.
class Shrink : public ::testing::TestWithParam<int> {};

TEST_P(Shrink, MatchesReference) {
    const int W = GetParam();
    const int H = 7, P = align32(W);
    const size_t n = size_t(P) * H;
    const float sigma = 4.0f, coeff = 0.75f;
    DevBuf h(n), v(n), d(n), noedge(n);
    auto *m = reinterpret_cast<int32_t *>(noedge.get());
    Rng r(W);
    std::vector<uint8_t> rm(size_t(W) * H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < P; ++x) {
            const size_t i = size_t(y) * P + x;
            for (DevBuf *b : {&h, &v, &d}) b->get()[i] = 40.0f * r.uniform() - 20.0f;
            m[i] = (r.next() & 3) == 0 ? 0 : 1;
            if (x < W) rm[size_t(y) * W + x] = uint8_t(m[i]);
        }
    // A threshold value, a zero and a NaN outside edges all become 0.
    h.get()[1] = sigma;
    v.get()[1] = -sigma;
    d.get()[1] = kNaN;
    h.get()[2] = 0.0f;
    m[1] = m[2] = 1;
    rm[1] = rm[2] = 1;
    std::vector<float> rh = packed(h.get(), W, H, P), rv = packed(v.get(), W, H, P),
                       rd = packed(d.get(), W, H, P);
    reference_kernels().shrink(rh.data(), rv.data(), rd.data(), rm.data(), 0, rh.size(), sigma, coeff);
    calvane::cuda::shrink(h.get(), v.get(), d.get(), m, W, H, P, sigma, coeff);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(h.get()[1], 0.0f);
    EXPECT_EQ(v.get()[1], 0.0f);
    EXPECT_EQ(d.get()[1], 0.0f);
    EXPECT_EQ(h.get()[2], 0.0f);
    EXPECT_TRUE(near(packed(h.get(), W, H, P), rh, 1e-5f));
    EXPECT_TRUE(near(packed(v.get(), W, H, P), rv, 1e-5f));
    EXPECT_TRUE(near(packed(d.get(), W, H, P), rd, 1e-5f));
}

INSTANTIATE_TEST_SUITE_P(Forms, Shrink, ::testing::Values(470, 500),  // pitch 480 and 512
                         [](const ::testing::TestParamInfo<int> &i) {
                             return i.param < 480 ? std::string("per_row") : std::string("flat");
                         });

TEST(ConvertAndClamp, ExactOverTheWholePitch) {
    const int P = 96, H = 5;  // 480 values: one flat block of 256 and a remainder
    std::vector<uint8_t> hostbytes(size_t(P) * H);
    for (size_t i = 0; i < hostbytes.size(); ++i) hostbytes[i] = uint8_t(i * 13);
    DevBuf img(size_t(P) * H);
    uint8_t *bytes = nullptr;
    ASSERT_EQ(cudaMalloc(&bytes, hostbytes.size()), cudaSuccess);
    std::memcpy(bytes, hostbytes.data(), hostbytes.size());
    calvane::cuda::convert(bytes, img.get(), P, H);
    for (size_t i = 0; i < hostbytes.size(); ++i) ASSERT_EQ(img.get()[i], float(hostbytes[i])) << i;
    cudaFree(bytes);

    const float in[] = {-3.0f, 300.0f, 254.7f, 255.0f, 0.0f, -0.0f, kNaN, 1e30f};
    const float want[] = {0.0f, 255.0f, 254.7f, 255.0f, 0.0f, -0.0f, kNaN, 255.0f};
    for (size_t i = 0; i < img.size(); ++i) img.get()[i] = in[i % 8];
    calvane::cuda::clamp(img.get(), P, H);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    for (size_t i = 0; i < img.size(); ++i) {
        const float w = want[i % 8], g = img.get()[i];
        ASSERT_TRUE(std::isnan(w) ? std::isnan(g) : g == w) << i << ": " << g;
    }
}

}  // namespace

// The CUDA kernels against the launch plan: every launch that the plans of
// the passes make for this back-end over a sweep of sizes binds to its
// kernel (as many arguments, of the same kinds, in the same order), and every
// kernel is planned somewhere.
TEST(KernelContract, EveryPlannedLaunchFitsItsKernel) {
    namespace gpu = calvane::gpu;
    const calvane::cuda::PlaneList planes = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::set<int> seen;
    auto check = [&](const gpu::Plan &plan) {
        for (const gpu::Launch &l : plan) {
            seen.insert(l.kernel);
            ASSERT_TRUE(calvane::cuda::fits(l, planes)) << gpu::kernel_name(l.kernel);
        }
    };
    for (int w : {15, 16, 17, 31, 46, 100, 256, 300, 320, 500, 520, 1039})
        for (int h : {15, 16, 64, 95, 257, 600}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            calvane_test::for_each_plan(gpu::Backend::Cuda, w, h,
                                        [&](const gpu::Plan &plan, int) { check(plan); });
        }
    EXPECT_EQ(seen.size(), size_t(gpu::kKernelCount - 1)) << "every CUDA kernel planned";
}

// A launch that does not fit its kernel, a kernel this back-end lacks and a
// plan cut short are refused the way the runtime refuses a configuration:
// nothing runs and the error is left pending for the host's checks.
TEST(KernelContract, UnfitLaunchesAreRefusedWithAPendingError) {
    namespace gpu = calvane::gpu;
    DevBuf img(256);
    img.fill(-1.0f);
    gpu::Plan overfull;
    for (int k = 0; k <= gpu::Plan::kMaxLaunches; ++k)
        overfull.add(gpu::launch(gpu::k_databoundGPUkernel, 1, 1, 256, 1).plane(0));
    const struct {
        const char *what;
        gpu::Plan plan;
    } cases[] = {
        {"an int where the kernel takes none",
         [] {
             gpu::Plan p;
             p.add(gpu::launch(gpu::k_databoundGPUkernel, 1, 1, 256, 1).plane(0).ints(7));
             return p;
         }()},
        {"a kernel only OpenCL has",
         [] {
             gpu::Plan p;
             p.add(gpu::launch(gpu::k_edgesenhanc1startendrestGPUkernel, 1, 1, 1, 1)
                       .plane(0)
                       .plane(0)
                       .plane(0)
                       .ints(1, 1, 0));
             return p;
         }()},
        {"a plan cut short", overfull},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        calvane::cuda::enqueue(c.plan, {img.get()});
        EXPECT_EQ(img.get()[0], -1.0f) << "a launch ran";
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    }
}

// The slow-axis tiles (interior, top, bottom and apron rows) over every
// height from the smallest band to several interior tiles, in planes with
// 16-column groups and a remainder column: every output written exactly once.
TEST(SlowAxisSweep, AnalysisEveryHeight) {
    const int B = 33, Pi = align32(B);
    for (int D = 15; D <= 220; ++D) {
        SCOPED_TRACE("D = " + std::to_string(D));
        const int D2 = (D + 15) / 2;
        DevBuf X(size_t(Pi) * D), lo(size_t(Pi) * (D2 + 2)), hi(size_t(Pi) * (D2 + 2));
        fill_random(X, B, D, Pi, D);
        WriteCounter wc({&lo, &hi});
        testing::internal::CaptureStdout();
        calvane::cuda::analysis_slow(X.get(), B, D, Pi, lo.get(), hi.get());
        expect_no_error(testing::internal::GetCapturedStdout());
        ASSERT_TRUE(wc.exactly_once(0, B, D2, Pi));
        ASSERT_TRUE(wc.exactly_once(1, B, D2, Pi));
    }
}

TEST(SlowAxisSweep, SynthesisEveryHeight) {
    const int W = 33, Wb = (W + 15) / 2, Pt = align32(2 * Wb + 14), Pw = align32(W), cols = 2 * Wb - 14;
    for (int H = 15; H <= 220; ++H) {
        SCOPED_TRACE("H = " + std::to_string(H));
        const int Nb = (H + 15) / 2;
        DevBuf T1(size_t(Pt) * Nb), T2(size_t(Pt) * Nb), out(size_t(Pw) * (H + 2));
        fill_random(T1, cols, Nb, Pt, H, 400.0f);
        fill_random(T2, cols, Nb, Pt, H + 1, 40.0f);
        WriteCounter wc({&out});
        calvane::cuda::synthesis_slow(T1.get(), T2.get(), Pt, W, H, out.get());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_TRUE(wc.exactly_once(0, W, H, Pw));
    }
}

TEST(SlowAxisSweep, EdgeMapEveryHeight) {
    const int W = 33, P = align32(W);
    for (int H = 15; H <= 220; ++H) {
        SCOPED_TRACE("H = " + std::to_string(H));
        const size_t n = size_t(P) * H;
        DevBuf xr(n), S1(n), S2(n), S3(n), S4(n), S5(n), noedge(n);
        fill_approximation(xr, W, H, P, H);
        WriteCounter wc({&noedge}, "edgesenhanc1");
        testing::internal::CaptureStdout();
        calvane::cuda::edge_map(xr.get(), S1.get(), S2.get(), S3.get(), S4.get(), S5.get(),
                                reinterpret_cast<int32_t *>(noedge.get()), W, H, P, 40.0f, 0.8f, 512);
        expect_no_error(testing::internal::GetCapturedStdout());
        // Interior positions once; the four corners twice (by the column and
        // the row border kernels, with the same value).
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool corner = (x == 0 || x == W - 1) && (y == 0 || y == H - 1);
                ASSERT_EQ(wc.count(0, size_t(y) * P + x), corner ? 2 : 1) << "(" << x << ", " << y << ")";
            }
    }
}
