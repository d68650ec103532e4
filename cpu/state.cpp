#include "state.hpp"

#include <sys/mman.h>

#include <cstdlib>

#include "convert.hpp"
#include "filterbank.hpp"
#include "geometry.hpp"
#include "kernels/kernels.hpp"
#include "memory.hpp"
#include "pipeline.hpp"

namespace calvane::cpu {

using namespace calvane::core;

void HeldBuffers::release() {
    team.set_warm_ranges(nullptr, 0);  // no worker reads the planes any more
    std::free(block);
    std::free(noedge);
    block = nullptr;
    noedge = nullptr;
    wp = hp = levels = 0;
}

namespace {

// The planes in one block on 2 MiB boundaries, marked for transparent huge
// pages: a frame touches a few thousand 4 KiB pages, and at a scanner's
// pace their translations (and the page tables) have left every cache by
// the next frame; a handful of huge pages take that walk out of the frame
// time. Where the kernel gives no huge pages the block is an ordinary one.
float *alloc_held_block(size_t floats) {
    constexpr size_t kHuge = size_t(2) << 20;
    const size_t bytes = (floats * sizeof(float) + kHuge - 1) / kHuge * kHuge;
    void *p = std::aligned_alloc(kHuge, bytes);
    if (p) madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<float *>(p);
}

// Replaces the held buffers for a new geometry. On failure nothing stays
// held, so the next call starts from scratch.
bool reallocate(HeldBuffers &held, int wp, int hp, int levels) {
    held.release();
    if (held.fail_next_allocation) {
        held.fail_next_allocation = false;
        return false;
    }
    const PlaneLayout layout = plane_layout(wp, hp, levels);
    held.block = alloc_held_block(layout.total);
    held.noedge = alloc_aligned<uint8_t>(layout.plane);
    if (!held.block || !held.noedge) {
        held.release();
        return false;
    }
    held.wp = wp;
    held.hp = hp;
    held.levels = levels;
    ++held.allocations;
    return true;
}

}  // namespace

int32_t filter_frame(HeldBuffers &held, Path path, const CallArgs &a, int threads) {
    const Decimation dec = decimation_for_mode(a.mode);
    const int64_t wp64 = working_extent(a.width, dec.fx);
    const int64_t hp64 = working_extent(a.height, dec.fy);
    const int32_t result = int32_t(wp64);
    if (!a.frame || !a.packed) return result;
    if (!working_size_filtered(wp64, a.height, hp64)) return result;
    const int wp = int(wp64), hp = int(hp64);
    const FilterParams s = filter_params_from_call(a.gradth, a.edge, a.sigma, a.coeffexp, a.levels);
    Filters f;
    build_filters(effective_selector(a.filtertype), f);

    if (held.wp != wp || held.hp != hp || held.levels != s.levels || !held.block) {
        if (!reallocate(held, wp, hp, s.levels)) return result;
    }
    const PlaneLayout layout = plane_layout(wp, hp, s.levels);
    const Planes planes = planes_in_block(held.block, layout, s.levels, held.noedge);
    FrameJob job{{a.frame, a.pitch, a.width, a.height}, a.packed, dec, {}, a.source, a.source_pitch};
    // The default team adjusts to the machine's load; a team of a size asked
    // for is used as asked.
    held.team.resize(threads > 0 ? threads : default_team_size());
    held.team.set_dynamic(threads <= 0);
    core::MemoryRange used[core::kMaxWarmRanges];
    held.team.set_warm_ranges(used, core::frame_memory(planes, wp, hp, s.levels, f.L, used));
    filter_frame_planes(&held.team, kernels_for(path), f, planes, wp, hp, s, job);
    return result;
}

}  // namespace calvane::cpu
