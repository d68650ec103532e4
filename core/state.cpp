/*
 * Filters one frame in place on the CPU. It takes the working size from the mode's decimation and
 * stops on null pointers or sizes outside the limits. It then builds filters and settings from the
 * call's arguments, reuses or reallocates the held buffers, and runs decimation, the pipeline,
 * restoring and copy-out inside one OpenMP region. The held buffers persist between calls and are
 * rebuilt only when the working width, working height or levels change.
 */
#include "state.hpp"

#include <omp.h>

#include <cmath>
#include <cstdlib>

#include "convert.hpp"
#include "filterbank.hpp"
#include "geometry.hpp"
#include "kernels/kernels.hpp"
#include "parallel.hpp"
#include "pipeline.hpp"

namespace calvane::core {

const KernelTable &kernels_for(Path p) {
    switch (p) {
        case Path::FMA: return kKernelsFma;
        case Path::AVX: return kKernelsAvx;
        default: return kKernelsSse;
    }
}

// Zeroing the geometry along with the pointers makes the next filter_frame see a mismatch and
// allocate again.
void HeldBuffers::release() {
    std::free(block);
    std::free(mask);
    block = nullptr;
    mask = nullptr;
    wp = hp = levels = 0;
}

namespace {

void *alloc_aligned(size_t bytes) {
    // aligned_alloc takes a size that is a multiple of the alignment: 100 bytes become 128, and a
    // request of 0 becomes 64 so that it still returns a block.
    const size_t rounded = (bytes + 63) / 64 * 64;
    return std::aligned_alloc(64, rounded ? rounded : 64);
}

// Replaces the held buffers for a new geometry. On failure nothing stays
// held, so the next call starts from scratch.
bool reallocate(HeldBuffers &held, int wp, int hp, int levels) {
    held.release();
    // The flag is cleared here, so it makes exactly one reallocation fail.
    if (held.fail_next_allocation) {
        held.fail_next_allocation = false;
        return false;
    }
    const PlaneLayout layout = plane_layout(wp, hp, levels);
    held.block = static_cast<float *>(alloc_aligned(layout.total * sizeof(float)));
    held.mask = static_cast<uint8_t *>(alloc_aligned(layout.plane));
    if (!held.block || !held.mask) {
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

int32_t filter_frame(HeldBuffers &held, Path path, const CallArgs &a) {
    const Decimation dec = decimation_for_mode(a.mode);
    const int64_t wp64 = working_extent(a.width, dec.fx);
    const int64_t hp64 = working_extent(a.height, dec.fy);
    // The working width is returned on every path, refused or filtered, so the caller cannot tell
    // the two apart from this value.
    const int32_t result = int32_t(wp64);
    if (!a.frame || !a.packed) return result;
    if (wp64 < kMinWorkSize || wp64 > kMaxWorkSize || a.height < kMinWorkSize ||
        a.height > kMaxWorkSize || hp64 < kMinWorkSize)
        return result;
    const int wp = int(wp64), hp = int(hp64);
    const int levels = a.levels < 0 ? 0 : (a.levels > kMaxLevels ? kMaxLevels : a.levels);

    Filters f;
    build_filters(effective_selector(a.filtertype), f);
    Settings s;
    s.levels = levels;
    const float sigma = float(a.sigma);
    s.sigma = sigma >= 1.0f ? sigma : 1.0f;  // NaN too
    s.gradth5 = 5.0f * float(a.gradth);
    s.edge = float(a.edge);
    s.coeffexp = float(a.coeffexp);

    // A failed reallocation leaves block null, so the next call tries again even at the same
    // geometry.
    if (held.wp != wp || held.hp != hp || held.levels != levels || !held.block) {
        if (!reallocate(held, wp, hp, levels)) return result;
    }
    const PlaneLayout layout = plane_layout(wp, hp, levels);
    const Planes planes = planes_in_block(held.block, layout, levels, held.mask);
    const KernelTable &k = kernels_for(path);
    const FrameView frame{a.frame, a.pitch, a.width, a.height};
    uint8_t *packed = a.packed;
    const ByteCoding coding{};

    // One parallel region for the whole frame; every step splits its lines
    // over the team and ends with a barrier.
#pragma omp parallel
    {
        split_lines(hp, [&](long y0, long y1) {
            decimate_rows(frame, dec, false, wp, planes.work, int(y0), int(y1));
        });
        run_pipeline(k, f, planes, wp, hp, s);
        split_lines(hp, [&](long y0, long y1) {
            restore_rows(planes.work, wp, dec, coding, packed, a.width, int(y0), int(y1));
        });
        if (dec.fy > 1) {
            split_lines(hp - 1, [&](long j0, long j1) {
                restore_between_rows(packed, a.width, dec.fy, int(j0), int(j1));
            });
#pragma omp single
            fill_bottom(packed, a.width, a.height, dec.fy, hp);
        }
        split_lines(a.height, [&](long y0, long y1) { copy_rows_out(packed, frame, int(y0), int(y1)); });
    }
    return result;
}

}  // namespace calvane::core
