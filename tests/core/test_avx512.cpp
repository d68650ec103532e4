// The AVX-512 path is the FMA path on 16 lanes: every kernel and every whole
// frame must give exactly the FMA path's bits, at line ends and borders too.
// Skipped, with the reason printed, on processors without AVX-512F.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "kernel_steps.hpp"
#include "parallel.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::core;
using namespace calvane::cpu;

namespace {

bool skip_reason(std::string &why) {
    if (path_runs_here(Path::AVX512)) return false;
    why = "this processor (or its OS) offers no AVX-512F: the AVX-512 path cannot run here";
    return true;
}

#define SKIP_WITHOUT_AVX512()                      \
    do {                                           \
        std::string why;                           \
        if (skip_reason(why)) GTEST_SKIP() << why; \
    } while (0)

std::vector<float> random_plane(size_t n, uint32_t seed, float scale = 255.0f) {
    calvane_test::Rng r(seed);
    std::vector<float> v(n);
    for (float &x : v) x = (r.uniform() - 0.25f) * scale;
    return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

const KernelTable &fma() { return kernels_for(Path::FMA); }
const KernelTable &wide() { return kernels_for(Path::AVX512); }

// Widths that leave every tail length of 16 lanes (and of 4 x 16 blocks),
// from the shortest line the filter meets up to long ones.
std::vector<int> widths() {
    std::vector<int> v;
    for (int w = 15; w <= 100; ++w) v.push_back(w);
    for (int w : {127, 128, 129, 191, 255, 333, 641, 1507}) v.push_back(w);
    return v;
}

}  // namespace

TEST(Avx512, FilterBankKernelsGiveTheFmaBits) {
    SKIP_WITHOUT_AVX512();
    for (int ft : {2, 6}) {
        Filters f;
        build_filters(ft, f);
        const int L = f.L;
        for (int w : widths()) {
            // slow-axis analysis, short and ordinary columns
            for (int n : {3, L - 1, 40}) {
                const auto in = random_plane(size_t(w) * n, uint32_t(w * 31 + n));
                const int m = next_level_size(n, L);
                std::vector<float> lo1(size_t(w) * m), hi1(lo1.size()), lo2(lo1.size()), hi2(lo1.size());
                fma().analysis_slow(in.data(), w, n, f, lo1.data(), hi1.data(), 0, m);
                wide().analysis_slow(in.data(), w, n, f, lo2.data(), hi2.data(), 0, m);
                ASSERT_TRUE(same_bits(lo1, lo2) && same_bits(hi1, hi2))
                    << "analysis_slow w " << w << " n " << n << " L " << L;
            }
            if (w < L - 1) continue;
            // fast-axis analysis
            const int rows = 5, m = next_level_size(w, L);
            const auto in = random_plane(size_t(w) * rows, uint32_t(w));
            std::vector<float> lo1(size_t(m) * rows), hi1(lo1.size()), lo2(lo1.size()), hi2(lo1.size());
            fma().analysis_fast(in.data(), w, f, lo1.data(), hi1.data(), m, 0, rows);
            wide().analysis_fast(in.data(), w, f, lo2.data(), hi2.data(), m, 0, rows);
            ASSERT_TRUE(same_bits(lo1, lo2) && same_bits(hi1, hi2)) << "analysis_fast w " << w << " L " << L;
            // fast-axis synthesis of bands wb = w wide
            const int wb = w, p = L + 2 * wb - 2, hb = L / 2 + 6;
            const auto a = random_plane(size_t(wb) * hb, uint32_t(w + 1));
            const auto b = random_plane(size_t(wb) * hb, uint32_t(w + 2), 20.0f);
            std::vector<float> t1(size_t(p) * hb, 0.0f), t2(t1.size(), 0.0f);
            fma().synthesis_fast(a.data(), b.data(), wb, f, t1.data(), p, 0, hb);
            wide().synthesis_fast(a.data(), b.data(), wb, f, t2.data(), p, 0, hb);
            ASSERT_TRUE(same_bits(t1, t2)) << "synthesis_fast wb " << wb << " L " << L;
            // slow-axis synthesis, even and odd output heights, from two
            // different intermediate planes
            std::vector<float> t3(t1.size(), 0.0f);
            fma().synthesis_fast(b.data(), a.data(), wb, f, t3.data(), p, 0, hb);
            for (int ho : {11, 12}) {
                const int wo = 2 * wb - L + 2;
                std::vector<float> o1(size_t(wo) * ho), o2(o1.size());
                fma().synthesis_slow(t1.data(), t3.data(), p, f, o1.data(), wo, ho, 0, (ho + 1) / 2);
                wide().synthesis_slow(t1.data(), t3.data(), p, f, o2.data(), wo, ho, 0, (ho + 1) / 2);
                ASSERT_TRUE(same_bits(o1, o2)) << "synthesis_slow wo " << wo << " ho " << ho;
            }
        }
    }
}

TEST(Avx512, EdgeMapShrinkAndClampGiveTheFmaBits) {
    SKIP_WITHOUT_AVX512();
    for (int w : widths()) {
        for (int h : {2, 3, 9}) {
            const size_t n = size_t(w) * h;
            const auto xr = random_plane(n, uint32_t(w * 7 + h));
            std::vector<float> p1(3 * n), p2(3 * n);
            fma().edge_products(xr.data(), w, h, &p1[0], &p1[n], &p1[2 * n], 0, h);
            wide().edge_products(xr.data(), w, h, &p2[0], &p2[n], &p2[2 * n], 0, h);
            ASSERT_TRUE(same_bits(p1, p2)) << "edge_products " << w << "x" << h;
            // a threshold that marks part of the positions as edges
            for (float gradth2 : {400.0f, 40000.0f}) {
                std::vector<float> y1(n), y2(n);
                std::vector<uint8_t> m1(n, 1), m2(n, 1);
                fma().edge_enhance(xr.data(), w, h, &p1[0], &p1[n], &p1[2 * n], gradth2, 0.3f, y1.data(),
                                   m1.data(), 0, h);
                wide().edge_enhance(xr.data(), w, h, &p1[0], &p1[n], &p1[2 * n], gradth2, 0.3f, y2.data(),
                                    m2.data(), 0, h);
                ASSERT_TRUE(same_bits(y1, y2)) << "edge_enhance " << w << "x" << h;
                ASSERT_EQ(m1, m2) << "edge_enhance noedge " << w << "x" << h;
            }
        }
        // shrinkage over a range starting off the vector grid, and the clamp
        // with NaN and infinities in it
        const size_t n = size_t(w) * 3;
        std::vector<uint8_t> noedge(n);
        calvane_test::Rng r{uint32_t(w)};
        for (auto &b : noedge) b = uint8_t(r.next() % 3 == 0 ? 0 : 1 + r.next() % 200);
        std::vector<float> b1 = random_plane(3 * n, uint32_t(w + 5), 80.0f), b2 = b1;
        fma().shrink(&b1[0], &b1[n], &b1[2 * n], noedge.data(), 3, n, 9.5f, 0.8f);
        wide().shrink(&b2[0], &b2[n], &b2[2 * n], noedge.data(), 3, n, 9.5f, 0.8f);
        ASSERT_TRUE(same_bits(b1, b2)) << "shrink " << w;
        std::vector<float> c1 = random_plane(n, uint32_t(w + 9), 600.0f);
        c1[n / 2] = std::numeric_limits<float>::quiet_NaN();
        c1[n / 3] = std::numeric_limits<float>::infinity();
        c1[n - 1] = -std::numeric_limits<float>::infinity();
        std::vector<float> c2 = c1;
        fma().clamp(c1.data(), 1, n, 0.0f, 255.0f);
        wide().clamp(c2.data(), 1, n, 0.0f, 255.0f);
        ASSERT_TRUE(same_bits(c1, c2)) << "clamp " << w;
    }
}

// Whole frames over every mode, both filters, several level counts, edge
// map on and off, on one thread and on a team.
TEST(Avx512, WholeFramesGiveTheFmaBytes) {
    SKIP_WITHOUT_AVX512();
    const int w = 301, h = 187;
    const auto src = calvane_test::speckle_frame(w, h, 11);
    const int all = default_team_size();
    HeldBuffers h1, h2;
    for (int mode = 0; mode <= 4; ++mode)
        for (int ft : {2, 6})
            for (int levels : {1, 4, 9})
                for (double edge : {0.0, 0.3}) {
                    std::vector<uint8_t> f1 = src, f2 = src, k1(src.size()), k2(src.size());
                    filter_frame(h1, Path::FMA,
                                 {f1.data(), k1.data(), w, w, h, 6, edge, 10, 0.5, mode, levels, ft}, 1);
                    filter_frame(h2, Path::AVX512,
                                 {f2.data(), k2.data(), w, w, h, 6, edge, 10, 0.5, mode, levels, ft},
                                 all > 1 ? all : 4);
                    ASSERT_NE(f1, src);
                    ASSERT_EQ(f1, f2)
                        << "mode " << mode << " filter " << ft << " levels " << levels << " edge " << edge;
                    ASSERT_EQ(k1, k2);
                }
}

// Which path each combination of processor features dispatches to.
TEST(Dispatch, PathFromFlags) {
    struct Case {
        bool avx, fma, avx512, full_speed;
        Path path;
    };
    const Case cases[] = {
        {false, false, false, false, Path::SSE},
        {true, false, false, false, Path::AVX},
        {true, true, false, false, Path::FMA},
        {true, true, true, false, Path::FMA},    // AVX-512 that slows the core: FMA
        {true, true, true, true, Path::AVX512},  // Ice Lake and later
    };
    for (const Case &c : cases) {
        CpuFlags f;
        f.avx = c.avx;
        f.fma = c.fma;
        f.avx512 = c.avx512;
        f.avx512_full_speed = c.full_speed;
        EXPECT_EQ(path_from_flags(f), c.path) << path_name(c.path);
        EXPECT_EQ(widest_path(f), c.avx512 ? Path::AVX512 : c.path);
    }
}

// The flags kept for the process are the ones the processor reports.
TEST(Dispatch, KeptFlagsAreTheProcessors) {
    const CpuFlags kept = detect_cpu_flags(), now = read_cpu_flags();
    EXPECT_EQ(kept.avx, now.avx);
    EXPECT_EQ(kept.fma, now.fma);
    EXPECT_EQ(kept.avx512, now.avx512);
    EXPECT_EQ(kept.avx512_full_speed, now.avx512_full_speed);
}
