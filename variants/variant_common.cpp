#include "variant_common.hpp"

#include <atomic>
#include <mutex>

#include "kernels/kernels.hpp"
#include "memory.hpp"
#include "parallel.hpp"

namespace calvane::variants {

using namespace calvane::core;

namespace {

std::atomic<bool> g_fail_next{false};

// The library's team, started by its first call. A call that finds it busy
// (another thread's call) runs on its own thread alone: the same bytes.
std::mutex g_team_lock;

}  // namespace

void fail_next_allocation() { g_fail_next = true; }

namespace {

// The block of a power-Doppler or colour-flow call. Columns shorter than the
// filter grow at each analysis step (3 rows give 5, then 6), so the
// approximation of a level of a narrow frame of 3 to 5 rows holds more
// values than W' x H: the working image is made large enough for every
// level, and the planes after it move up by the difference.
PlaneLayout own_layout(int wp, int hp, int levels, int L) {
    PlaneLayout l = plane_layout(wp, hp, levels);
    const LevelSizes sz = level_sizes(wp, hp, levels, L);
    size_t work = 0;
    for (int i = 0; i <= levels; ++i) {
        const size_t n = size_t(sz.w[i]) * size_t(sz.h[i]);
        if (n > work) work = n;
    }
    const size_t extra = work - size_t(wp) * size_t(hp);
    for (int i = 0; i < levels; ++i) {
        l.hi_fast[i] += extra;
        l.hi_slow[i] += extra;
        l.hi_both[i] += extra;
    }
    for (size_t &s : l.s) s += extra;
    l.total += extra;
    return l;
}

}  // namespace

bool filter_call(const Traits &t, const Call &c) {
    const CallPlan p = plan_call(t, c);
    if (!p.filters) return false;
    const int levels = p.params.levels;
    // The caller's work area has the fixed layout; there every line has at
    // least L - 1 samples, so no level outgrows W' x H.
    const PlaneLayout layout = t.caller_workarea ? plane_layout(p.wp, p.hp, levels)
                                                 : own_layout(p.wp, p.hp, levels, p.filters_bank.L);

    Owned<float> own_block;
    float *block = c.workarea;
    if (!t.caller_workarea) {
        own_block.reset(alloc_aligned<float>(layout.total));
        block = own_block.get();
    }
    Owned<uint8_t> noedge(g_fail_next.exchange(false) ? nullptr : alloc_aligned<uint8_t>(layout.plane));
    if (!block || !noedge) return false;  // whatever was allocated is released

    const Planes planes = planes_in_block(block, layout, levels, noedge.get());
    FrameJob job{{c.frame, c.pitch, c.width, c.height}, c.packed, p.dec};
    job.coding = t.coding;
    std::unique_lock<std::mutex> team(g_team_lock, std::try_to_lock);
    Team *shared = team ? &process_wide<Team>() : nullptr;
    if (shared) shared->resize(default_team_size());
    filter_frame_planes(shared, kernels_for(Path::SSE), p.filters_bank, planes, p.wp, p.hp, p.params, job);
    return true;
}

}  // namespace calvane::variants
