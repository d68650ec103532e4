// Every pass's launch plan for one plane size, for the tests that check all
// of them (the plans' invariants and the kernels' contracts).
#pragma once

#include "geometry.hpp"
#include "launch_plan.hpp"

namespace calvane_test {

// Calls f(plan, planes) for the plan of every pass of a w x h plane (the
// pitches as the hosts give them; planes: how many planes the pass binds).
template <class F>
void for_each_plan(calvane::gpu::Backend be, int w, int h, F &&f) {
    namespace gpu = calvane::gpu;
    auto pitch = [](int n) { return int(calvane::core::gpu_pitch(n)); };
    const int p = pitch(w);
    static const int texture_offsets[3] = {1, 2, 3};
    f(gpu::convert(p, h), 2);
    f(gpu::clamp(p * h), 1);
    f(gpu::analysis_slow(w, h, p), 3);
    f(gpu::analysis_fast(w, h, p, pitch((w + 15) / 2)), 3);
    f(gpu::synthesis_fast(w, h, p), 3);
    f(gpu::synthesis_slow(w, h, pitch(2 * ((w + 15) / 2) + 14)), 3);
    f(gpu::edge_tensor(be, w, h, p, 0.5f), 7);
    f(gpu::edge_enhance(be, w, h, p, 1.0f, 1.0f, texture_offsets), 7);
    f(gpu::shrink(w, h, p, 1.0f, 1.0f), 4);
}

}  // namespace calvane_test
