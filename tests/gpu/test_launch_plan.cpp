// Invariants of the GPU launch plan over sweeps of sizes, without a device:
// every launch is one that both runtimes accept and that its back-end can
// bind, and the fast-axis tiles cover every output of a line exactly once,
// reading only inside the line and the kernels' shared lines. (The slow-axis
// tiles are checked with the kernels themselves, in the back-ends' tests.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch_plan.hpp"
#include "plan_sweep.hpp"

using namespace calvane::gpu;

namespace {

// The widths and heights a level can have: 15 (the smallest band) to beyond
// the largest working size (3000 plus the filter's margin).
std::vector<int> sweep(int from = 15, int to = 3100) {
    std::vector<int> v;
    for (int n = from; n <= to; n += n < 700 ? 1 : 7) v.push_back(n);
    return v;
}

int pitch(int w) { return int(calvane::core::gpu_pitch(w)); }

// The i-th int argument of a launch.
int int_arg(const Launch &l, int i) {
    for (int a = 0; a < l.nargs; ++a)
        if (l.args[a].kind == Arg::Int && i-- == 0) return l.args[a].value;
    ADD_FAILURE() << kernel_name(l.kernel) << " has no int argument " << i;
    return 0;
}

// Every launch: a grid and block that both runtimes accept (CUDA: at most
// 1024 threads a block), arguments within the record, planes from the pass's
// list, shifted planes and OpenCL-only kernels only in an OpenCL-less plan
// where they are meant.
::testing::AssertionResult well_formed(const Plan &plan, Backend be, int planes) {
    if (!plan.complete())
        return ::testing::AssertionFailure() << plan.wanted << " launches do not fit a plan";
    for (const Launch &l : plan) {
        const std::string k = kernel_name(l.kernel);
        if (l.grid[0] < 1 || l.grid[1] < 1 || l.block[0] < 1 || l.block[1] < 1)
            return ::testing::AssertionFailure() << k << ": an empty grid or block";
        if (l.block[0] * l.block[1] > 1024) return ::testing::AssertionFailure() << k << ": block above 1024";
        if (l.nargs > Launch::kMaxArgs) return ::testing::AssertionFailure() << k << ": too many arguments";
        if (be == Backend::Cuda && l.kernel == k_edgesenhanc1startendrestGPUkernel)
            return ::testing::AssertionFailure() << k << ": no such CUDA kernel";
        for (int a = 0; a < l.nargs; ++a) {
            const Arg &x = l.args[a];
            if (x.kind != Arg::Plane) continue;
            if (x.value < 0 || x.value >= planes)
                return ::testing::AssertionFailure() << k << ": plane " << x.value;
            if (x.shift < 0 || (be == Backend::OpenCL && x.shift != 0))
                return ::testing::AssertionFailure() << k << ": plane shifted by " << x.shift;
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(LaunchPlan, EveryLaunchWellFormed) {
    for (int w : sweep(15, 1200)) {
        SCOPED_TRACE("w = " + std::to_string(w));
        // A few heights per width: no interior tile, one, several, a partial one.
        for (int h : {15, 16, 17, 62, 64, 95, 96, 300, 257})
            for (Backend be : {Backend::OpenCL, Backend::Cuda})
                calvane_test::for_each_plan(be, w, h, [&](const Plan &plan, int planes) {
                    EXPECT_TRUE(well_formed(plan, be, planes));
                });
    }
}

// The back-ends differ only where their kernels' argument lists do: the
// CUDA interior edge kernel's texture offsets, the shifted planes of the
// flat CUDA kernels and the OpenCL-only border kernel. Grid and block are
// the same launch by launch.
TEST(LaunchPlan, BackendsShareEveryGridAndBlock) {
    for (int w : {15, 17, 34, 256, 300, 512, 520, 1000}) {
        for (int h : {15, 50, 255, 256, 300, 600}) {
            const int p = pitch(w);
            const int off[3] = {5, 6, 7};
            for (bool tensor : {true, false}) {
                const Plan a = tensor ? edge_tensor(Backend::OpenCL, w, h, p, 0.5f)
                                      : edge_enhance(Backend::OpenCL, w, h, p, 1.0f, 2.0f, off);
                const Plan b = tensor ? edge_tensor(Backend::Cuda, w, h, p, 0.5f)
                                      : edge_enhance(Backend::Cuda, w, h, p, 1.0f, 2.0f, off);
                ASSERT_EQ(a.n, b.n);
                for (int i = 0; i < a.n; ++i) {
                    const Launch &x = a.l[i], &y = b.l[i];
                    SCOPED_TRACE(std::string(kernel_name(x.kernel)) + " " + std::to_string(w) + "x" +
                                 std::to_string(h));
                    EXPECT_EQ(x.grid[0], y.grid[0]);
                    EXPECT_EQ(x.grid[1], y.grid[1]);
                    EXPECT_EQ(x.block[0], y.block[0]);
                    EXPECT_EQ(x.block[1], y.block[1]);
                    if (x.kernel == k_edgesenhanc1startendrestGPUkernel)
                        EXPECT_EQ(y.kernel, k_edgesenhanc1startendGPUkernel);
                    else
                        EXPECT_EQ(x.kernel, y.kernel);
                }
            }
        }
    }
}

// Column tiles: a multiple of 16 from 16 to 48, never longer than the
// column rounded up to 16.
TEST(LaunchPlan, ColumnTileWithinTheKernelsTiles) {
    for (int rows = 1; rows < 4000; ++rows) {
        const int t = column_tile(rows);
        ASSERT_EQ(t % 16, 0) << rows;
        ASSERT_GE(t, 16) << rows;
        ASSERT_LE(t, 48) << rows;
        ASSERT_LE(t, round_up(rows, 16)) << rows;
    }
}

// Fast-axis analysis of a line of w samples into (w + 15) / 2 outputs: the
// start kernel takes outputs 0 .. 6; interior block bx outputs bx * rowtile +
// t for 7 <= t < rowtile + 7, staging `smemlength` sample pairs from pair
// bx * rowtile; the end kernel stages samples apronStart + t (t <
// smemlength, mirrored past the line) and outputs (apronStart + 14 + t) / 2
// for t < rowtile with tileStart + t odd.
TEST(LaunchPlan, FastAnalysisTilesCoverEveryOutputOnce) {
    for (int w : sweep()) {
        SCOPED_TRACE("w = " + std::to_string(w));
        const int w2 = (w + 15) / 2;
        const Plan plan = analysis_fast(w, 1, pitch(w), pitch(w2));
        std::vector<int> count(w2 + 64, 0);
        for (int o = 0; o < 7; ++o) ++count[o];
        for (const Launch &l : plan) {
            if (l.kernel == k_conv21norm2column1center2gpukernel) {
                const int rowtile = int_arg(l, 4), smem = int_arg(l, 5);
                ASSERT_LE(smem, 271) << "shared lines of 271";
                ASSERT_GE(l.block[0], smem) << "a thread for every staged pair";
                ASSERT_LE(rowtile + 7, smem) << "the halo of the last output is staged";
                for (int bx = 0; bx < l.grid[0]; ++bx) {
                    ASSERT_LE(2 * (bx * rowtile + smem), w) << "staged past the line";
                    for (int t = 7; t < rowtile + 7 && t < l.block[0]; ++t) ++count[bx * rowtile + t];
                }
            } else if (l.kernel == k_conv21norm2column1end1gpukernel) {
                const int rowtile = int_arg(l, 5), apron = int_arg(l, 7), tile = int_arg(l, 8),
                          smem = int_arg(l, 9), dpos = int_arg(l, 10), shift = int_arg(l, 11);
                ASSERT_LE(smem, 303) << "shared line of 303";
                ASSERT_GE(l.block[0], smem);
                for (int t = 0; t < smem; ++t) {
                    const int u = apron + t;
                    if (u < w) continue;
                    // Slot dPos - u gets x[u - shift]: it must stand for an
                    // extended position past the line, whose mirror that is.
                    const int slot = dpos - u, at = apron + slot;
                    ASSERT_GE(slot, 0);
                    ASSERT_LT(slot, smem);
                    ASSERT_GE(at, w);
                    ASSERT_EQ(u - shift, 2 * w - 1 - at) << "mirror of extended position " << at;
                }
                for (int t = 0; t < rowtile; ++t)
                    if ((tile + t) & 1) {
                        ASSERT_LE(t + 15, smem) << "the halo of output t is staged";
                        ++count[(apron + 14 + t) / 2];
                    }
            }
        }
        for (int o = 0; o < int(count.size()); ++o) ASSERT_EQ(count[o], o < w2 ? 1 : 0) << "output " << o;
    }
}

// Fast-axis synthesis of a band of b values into pairs 0 .. b - 8: interior
// block bx writes pairs bx * rowtile + t (t < rowtile), the end kernel pairs
// apronStart + t (t < rowtile); each stages `smemlength` values from its
// first pair on and reads eight of them per pair.
TEST(LaunchPlan, FastSynthesisTilesCoverEveryPairOnce) {
    for (int b : sweep(15, 1600)) {
        SCOPED_TRACE("b = " + std::to_string(b));
        const int pairs = b - 7;
        std::vector<int> count(pairs + 64, 0);
        for (const Launch &l : synthesis_fast(b, 1, pitch(b))) {
            const bool centre = l.kernel == k_conv21fullcolumn1center1gpukernel;
            const int rowtile = int_arg(l, 4), smem = int_arg(l, 5);
            ASSERT_LE(smem, centre ? 263 : 295) << "shared lines";
            ASSERT_GE(l.block[0], smem);
            ASSERT_LE(rowtile + 7, smem) << "the halo of the last pair is staged";
            for (int bx = 0; bx < l.grid[0]; ++bx) {
                const int first = centre ? bx * rowtile : int_arg(l, 9);
                ASSERT_LE(first + smem, b) << "staged past the band";
                for (int t = 0; t < rowtile; ++t) ++count[first + t];
            }
        }
        for (int j = 0; j < int(count.size()); ++j) ASSERT_EQ(count[j], j < pairs ? 1 : 0) << "pair " << j;
    }
}

// Fast-axis tiles: multiples of 32 up to 256 (the shared lines), inside the
// part of the line that needs no mirroring.
TEST(LaunchPlan, FastTilesWithinTheInterior) {
    for (int n = 0; n < 3200; ++n) {
        const FastTiles t = fast_tiles(n);
        ASSERT_GE(t.count, 0) << n;
        ASSERT_EQ(t.width % 32, 0) << n;
        ASSERT_GE(t.width, 32) << n;
        ASSERT_LE(t.width, 256) << n;
        ASSERT_LE(t.count * t.width, n) << n;
        ASSERT_LT(n - t.count * t.width, 256) << n << ": the end kernel's share stays within its line";
    }
}
