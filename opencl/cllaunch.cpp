/*
 * Binds launch plans to OpenCL buffers and enqueues them. run(Plan) walks each launch, and
 * run(Launch) turns the launch's argument list into kernel arguments through arg, which skips
 * clSetKernelArg when the slot already holds the same value; enqueue then submits the kernel.
 * Every step shares the Launcher's status: once one fails, each later call returns at once, so a
 * chain of launch_* calls reports its first failure.
 */
#include "cllaunch.h"

#include "filterbank.hpp"

#include <cmath>
#include <cstring>

namespace calvane::opencl {

void Launcher::arg(Slot s, cl_uint i, size_t n, const void *p) {
    if (status != CL_SUCCESS) return;
    // Keeps i within the per-slot record of last values and its bitmask of known arguments.
    if (i >= cl_uint(KernelSlots::kMaxArgs)) {  // beyond the record of set values
        status = CL_INVALID_KERNEL_ARGS;
        return;
    }
    // The value is kept as raw bytes, so a cl_mem, int or float counts as unchanged only when it
    // is bit-identical.
    uint64_t v = 0;
    std::memcpy(&v, p, n);
    const uint64_t bit = uint64_t(1) << i;
    if ((table->known[s] & bit) && table->last[s][i] == v) return;
    // The bit is cleared before the set, so a failing clSetKernelArg leaves the argument unknown
    // and it is set again next time.
    table->known[s] &= ~bit;
    status = clSetKernelArg(table->k[s], i, n, p);
    if (status == CL_SUCCESS) {
        table->last[s][i] = v;
        table->known[s] |= bit;
    }
}

void Launcher::enqueue(Slot s, size_t gx, size_t gy, size_t lx, size_t ly) {
    if (status != CL_SUCCESS) return;
    // Recorded before enqueueing, so the trace also holds a launch the runtime refuses.
    if (trace) trace->push_back(LaunchRecord{int(s), {gx, gy}, {lx, ly}});
    size_t global[2] = {gx, gy}, local[2] = {lx, ly};
    status = clEnqueueNDRangeKernel(queue, table->k[s], 2, nullptr, global, local, 0, nullptr, nullptr);
}

void Launcher::run(const gpu::Launch &l, std::initializer_list<cl_mem> planes) {
    if (status != CL_SUCCESS) return;
    const Slot s = l.kernel;
    // A plan this host cannot bind is refused, not guessed at: more
    // arguments than the launch or the kernel record holds, a plane it was
    // not given, or a shifted plane (the OpenCL kernels take offsets as
    // arguments).
    if (l.nargs > gpu::Launch::kMaxArgs) status = CL_INVALID_KERNEL_ARGS;
    // i counts kernel arguments and runs ahead of a, because one Taps entry takes sixteen. Plane,
    // Taps, Int therefore bind to arguments 0, 1 .. 16 and 17.
    cl_uint i = 0;
    for (int a = 0; a < l.nargs && status == CL_SUCCESS; ++a) {
        const gpu::Arg &x = l.args[a];
        switch (x.kind) {
            case gpu::Arg::Plane:
                // x.value indexes `planes` in the order the launch_* helper listed them.
                if (x.value < 0 || size_t(x.value) >= planes.size() || x.shift != 0) {
                    status = CL_INVALID_KERNEL_ARGS;
                    break;
                }
                arg(s, i++, sizeof(cl_mem), planes.begin() + x.value);
                break;
            case gpu::Arg::Taps:
                for (int k = 0; k < 16; ++k) arg(s, i++, sizeof(float), sym8_taps() + k);
                break;
            case gpu::Arg::Int: arg(s, i++, sizeof(int), &x.value); break;
            case gpu::Arg::Float: arg(s, i++, sizeof(float), &x.real); break;
        }
    }
    // Global size is grid times block in each dimension: a grid of 10 x 4 with blocks of 16 x 16
    // gives 160 x 64 work items.
    enqueue(s, size_t(l.grid[0]) * size_t(l.block[0]), size_t(l.grid[1]) * size_t(l.block[1]),
            size_t(l.block[0]), size_t(l.block[1]));
}

void Launcher::run(const gpu::Plan &plan, std::initializer_list<cl_mem> planes) {
    // An incomplete plan sets a failing status first, so each launch below returns without
    // enqueueing.
    if (!plan.complete() && status == CL_SUCCESS) status = CL_OUT_OF_RESOURCES;
    for (const gpu::Launch &l : plan) run(l, planes);
}

const float *sym8_taps() { return calvane::core::kSym8Single.c; }

void launch_convert(Launcher &L, cl_mem staging, cl_mem img, int P0, int H) {
    L.run(gpu::convert(P0, H), {staging, img});
}

void launch_analysis_slow(Launcher &L, cl_mem img, cl_mem s1, cl_mem s2, int w, int p, int Y) {
    L.run(gpu::analysis_slow(w, Y, p), {img, s1, s2});
}

void launch_analysis_fast(Launcher &L, cl_mem xr, cl_mem yr1, cl_mem yr2, int w, int p, int N, int p2) {
    L.run(gpu::analysis_fast(w, N, p, p2), {xr, yr1, yr2});
}

void launch_edge_map(Launcher &L, const EdgePlanes &e, int w, int p, int h, float gradth2, float edge) {
    // Both edge passes receive the same seven planes in this order, and plane indices in either
    // plan refer to it.
    const std::initializer_list<cl_mem> planes = {e.img, e.s1, e.s2, e.s3, e.s4, e.s5, e.noedge};
    L.run(gpu::edge_tensor(gpu::Backend::OpenCL, w, h, p, std::exp(-0.5f)), planes);
    L.run(gpu::edge_enhance(gpu::Backend::OpenCL, w, h, p, gradth2, edge), planes);
}

void launch_shrink(Launcher &L, cl_mem hi_fast, cl_mem hi_slow, cl_mem hi_both, cl_mem noedge, int w, int p,
                   int h, float sigma, float coeff) {
    L.run(gpu::shrink(w, h, p, sigma, coeff), {hi_fast, hi_slow, hi_both, noedge});
}

void launch_synthesis_fast(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int b, int pb, int N) {
    L.run(gpu::synthesis_fast(b, N, pb), {xr, xr1, yr});
}

void launch_synthesis_slow(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int w, int h, int pt) {
    L.run(gpu::synthesis_slow(w, h, pt), {xr, xr1, yr});
}

void launch_clamp(Launcher &L, cl_mem img, int z0) { L.run(gpu::clamp(z0), {img}); }

}  // namespace calvane::opencl
