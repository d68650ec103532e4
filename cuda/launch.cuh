// Binding of the launch plan (gpu/launch_plan.hpp) to the CUDA kernels: the
// plan's arguments are matched to the kernel's parameters in order (planes to
// pointers, the taps to the 16 coef parameters, ints and floats to theirs)
// and the kernel is launched on the default stream.
#ifndef CALVANECUDA_LAUNCH_CUH
#define CALVANECUDA_LAUNCH_CUH

#include "kernels.cuh"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <type_traits>
#include <utility>

namespace calvane::cuda {

// The planes of a pass, in the plan's order.
using PlaneList = std::initializer_list<const void *>;

namespace detail {

// Walks the plan's arguments while the kernel's parameters are filled in.
struct ArgCursor {
    const gpu::Launch &l;
    PlaneList planes;
    int a = 0, tap = 0;
    bool ok = true;

    const gpu::Arg *take(gpu::Arg::Kind kind) {
        if (a >= l.nargs || a >= gpu::Launch::kMaxArgs || l.args[a].kind != kind) {
            ok = false;
            return nullptr;
        }
        return &l.args[a++];
    }
    template <class T>
    T next() {
        if constexpr (std::is_pointer_v<T>) {
            const gpu::Arg *x = take(gpu::Arg::Plane);
            if (!x || x->value < 0 || std::size_t(x->value) >= planes.size()) {
                ok = false;
                return nullptr;
            }
            // Planes are float or int planes: the shift counts 4-byte elements.
            const std::uintptr_t p = reinterpret_cast<std::uintptr_t>(planes.begin()[x->value]);
            return reinterpret_cast<T>(p + std::uintptr_t(x->shift) * 4);
        } else if constexpr (std::is_same_v<T, float>) {
            if (tap > 0) {
                const float v = kTaps[tap];
                tap = tap == 15 ? 0 : tap + 1;
                return v;
            }
            if (a < l.nargs && a < gpu::Launch::kMaxArgs && l.args[a].kind == gpu::Arg::Taps) {
                ++a;
                tap = 1;
                return kTaps[0];
            }
            const gpu::Arg *x = take(gpu::Arg::Float);
            return x ? x->real : 0.0f;
        } else {
            static_assert(std::is_same_v<T, int>, "kernel parameters are pointers, floats and ints");
            const gpu::Arg *x = take(gpu::Arg::Int);
            return x ? x->value : 0;
        }
    }
    bool complete() const { return ok && tap == 0 && a == l.nargs; }
};

template <class... P, std::size_t... I>
void launch_with(const char *name, void (*kernel)(P...), dim3 grid, dim3 block, const std::tuple<P...> &v,
                 std::index_sequence<I...>) {
    (void)name;
    CALVANE_LAUNCH_AS(name, kernel, grid, block, std::get<I>(v)...);
}

// Binds the launch's arguments to the kernel's parameters and, when `run`,
// launches it. Returns whether the plan fits the kernel.
template <class... P>
bool bind_args(const char *name, void (*kernel)(P...), const gpu::Launch &l, PlaneList planes, bool run) {
    ArgCursor c{l, planes};
    // Braced initialisation takes the arguments in order.
    const std::tuple<P...> values{c.template next<P>()...};
    if (!run) return c.complete();
    dim3 grid(unsigned(l.grid[0]), unsigned(l.grid[1])), block(unsigned(l.block[0]), unsigned(l.block[1]));
    // A plan that does not fit the kernel is launched with an empty grid: the
    // runtime refuses it and leaves the error pending for the host's checks.
    if (!c.complete()) grid = dim3(0, 0);
    launch_with(name, kernel, grid, block, values, std::index_sequence_for<P...>{});
    return c.complete();
}

inline bool dispatch(const gpu::Launch &l, PlaneList planes, bool run) {
    switch (l.kernel) {
#define CALVANECUDA_CASE_both(name) \
    case gpu::k_##name:             \
        return bind_args(#name, name, l, planes, run);
#define CALVANECUDA_CASE_opencl(name)
#define CALVANECUDA_CASE(name, where) CALVANECUDA_CASE_##where(name)
        CALVANE_GPU_KERNELS(CALVANECUDA_CASE)
#undef CALVANECUDA_CASE
#undef CALVANECUDA_CASE_opencl
#undef CALVANECUDA_CASE_both
        default: break;
    }
    // A kernel this back-end does not have: refused like a misfit plan.
    if (run)
        bind_args("databoundrestGPUkernel", databoundrestGPUkernel, gpu::launch(l.kernel, 0, 0, 1, 1), planes,
                  run);
    return false;
}

}  // namespace detail

// Launches one launch of a plan, its planes bound to `planes` in the plan's order.
inline void enqueue(const gpu::Launch &l, PlaneList planes) { detail::dispatch(l, planes, true); }

// Whether a launch binds to a CUDA kernel of its name: as many arguments, of
// the kinds and in the order of the kernel's parameters. Launches nothing.
inline bool fits(const gpu::Launch &l, PlaneList planes) { return detail::dispatch(l, planes, false); }

// Every launch of a plan in order, `after(launch)` after each (the host
// routines' error checks).
template <class After>
void enqueue(const gpu::Plan &plan, PlaneList planes, After after) {
    // An incomplete plan is refused like a launch that does not fit, and
    // none of it runs.
    if (!plan.complete()) {
        detail::dispatch(gpu::launch(gpu::kKernelCount, 0, 0, 1, 1), planes, true);
        after(gpu::launch(gpu::kKernelCount, 0, 0, 1, 1));
        return;
    }
    for (const gpu::Launch &l : plan) {
        enqueue(l, planes);
        after(l);
    }
}
inline void enqueue(const gpu::Plan &plan, PlaneList planes) {
    enqueue(plan, planes, [](const gpu::Launch &) {});
}

}  // namespace calvane::cuda

#endif
