// The launch groups of the OpenCL filter: argument lists, work sizes and
// launch conditions of every kernel, enqueued on one in-order queue.
#pragma once

#include <vector>

#include "clruntime.h"

namespace calvane::opencl {

// One enqueued kernel, as the tests see it.
struct LaunchRecord {
    int slot;
    size_t global[2];
    size_t local[2];
};

// Sets the arguments of a kernel and enqueues it; remembers the first
// failing status and makes no further launches after one.
struct Launcher {
    cl_command_queue queue = nullptr;
    const KernelTable *table = nullptr;
    cl_int status = CL_SUCCESS;
    std::vector<LaunchRecord> *trace = nullptr;  // tests only

    template <typename... A>
    void operator()(Slot s, size_t gx, size_t gy, size_t lx, size_t ly, const A &...args) {
        static_assert(sizeof...(A) + 15 <= KernelTable::kMaxArgs, "the argument record holds every argument");
        static_assert(((sizeof(A) <= sizeof(uint64_t) || sizeof(A) == sizeof(Taps)) && ...),
                      "every argument fits its record");
        if (status != CL_SUCCESS) return;
        cl_uint i = 0;
        (set(s, i, args), ...);
        if (status != CL_SUCCESS) return;
        enqueue(s, table->k[s], gx, gy, lx, ly);
    }

    // The 16 filter taps, passed as coef0 .. coef15.
    struct Taps {
        float c[16];
    };

private:
    void set(Slot s, cl_uint &i, const cl_mem &m) { arg(s, i++, sizeof m, &m); }
    void set(Slot s, cl_uint &i, const int &v) { arg(s, i++, sizeof v, &v); }
    void set(Slot s, cl_uint &i, const float &v) { arg(s, i++, sizeof v, &v); }
    void set(Slot s, cl_uint &i, const Taps &t) {
        for (float c : t.c) arg(s, i++, sizeof c, &c);
    }
    // Sets argument i of the kernel in slot s unless it already holds this value.
    void arg(Slot s, cl_uint i, size_t n, const void *p);
    void enqueue(Slot s, cl_kernel k, size_t gx, size_t gy, size_t lx, size_t ly);
};

// The sym8 reconstruction low-pass taps in published order, rounded to float.
const Launcher::Taps &sym8_taps();

// Centre tiles E and tile width D of the fast-axis passes, from the input
// width less the filter margin (w - 15 for the analysis, b - 7 for the synthesis).
void tile_table(int x, int *E, int *D);

// Launch groups.
void launch_convert(Launcher &L, cl_mem staging, cl_mem img, int P0, int H);
void launch_analysis_slow(Launcher &L, cl_mem img, cl_mem s1, cl_mem s2, int w, int p, int Y);
void launch_analysis_fast(Launcher &L, cl_mem xr, cl_mem yr1, cl_mem yr2, int w, int p, int N, int p2);
struct EdgePlanes {
    cl_mem img, s1, s2, s3, s4, s5, mask;
};
void launch_edge_map(Launcher &L, const EdgePlanes &e, int w, int p, int h, float gradth2, float edge);
void launch_shrink(Launcher &L, cl_mem hb, cl_mem vb, cl_mem db, cl_mem mask, int w, int p, int h,
                   float sigma, float coeff);
void launch_synthesis_fast(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int b, int pb, int N);
void launch_synthesis_slow(Launcher &L, cl_mem xr, cl_mem xr1, cl_mem yr, int N, int M1, int wL, int pL,
                           int hL);
void launch_clamp(Launcher &L, cl_mem img, int z0);

}  // namespace calvane::opencl
