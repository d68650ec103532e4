// The launches of the OpenCL filter: each pass's launch plan (gpu/launch_plan.hpp)
// bound to the call's buffers and enqueued on one in-order queue.
#pragma once

#include <initializer_list>
#include <vector>

#include "clruntime.h"
#include "launch_plan.hpp"

namespace calvane::opencl {

// One enqueued kernel, as the tests see it.
struct LaunchRecord {
    int slot;
    size_t global[2];
    size_t local[2];
};

// Binds and enqueues launches; remembers the first failing status and makes
// no further launches after one.
struct Launcher {
    cl_command_queue queue = nullptr;
    const KernelSlots *table = nullptr;
    cl_int status = CL_SUCCESS;
    std::vector<LaunchRecord> *trace = nullptr;  // tests only

    // Every launch of the plan, its planes bound to `planes` in the plan's order.
    void run(const gpu::Plan &plan, std::initializer_list<cl_mem> planes);
    void run(const gpu::Launch &l, std::initializer_list<cl_mem> planes);

private:
    // Sets argument i of the kernel in slot s unless it already holds this value.
    void arg(Slot s, cl_uint i, size_t n, const void *p);
    void enqueue(Slot s, size_t gx, size_t gy, size_t lx, size_t ly);
};

// The sym8 reconstruction low-pass taps in published order, rounded to float:
// the kernels' coef0 .. coef15.
const float *sym8_taps();

// The passes; sizes and planes as in gpu/launch_plan.hpp.
void launch_convert(Launcher &L, cl_mem staging, cl_mem img, int P0, int H);
void launch_analysis_slow(Launcher &L, cl_mem img, cl_mem s1, cl_mem s2, int w, int p, int Y);
void launch_analysis_fast(Launcher &L, cl_mem xr, cl_mem yr1, cl_mem yr2, int w, int p, int N, int p2);
struct EdgePlanes {
    cl_mem img, s1, s2, s3, s4, s5, noedge;
};
void launch_edge_map(Launcher &L, const EdgePlanes &e, int w, int p, int h, float gradth2, float edge);
void launch_shrink(Launcher &L, cl_mem hi_fast, cl_mem hi_slow, cl_mem hi_both, cl_mem noedge, int w, int p,
                   int h, float sigma, float coeff);
void launch_synthesis_fast(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int b, int pb, int N);
// Two planes of (h + 15) / 2 rows, pitch pt, into the w x h output.
void launch_synthesis_slow(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int w, int h, int pt);
void launch_clamp(Launcher &L, cl_mem img, int z0);

}  // namespace calvane::opencl
