// calvane._calvane: the filter over numpy frames. The Python layer
// (calvane/__init__.py) resolves the settings and checks their values; this
// module checks the arrays and filters them with the GIL released.
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch.hpp"
#include "bindings.hpp"
#include "calvane.h"
#include "cpufeatures.hpp"
#include "geometry.hpp"
#include "parallel.hpp"
#include "region.hpp"
#include "size_check.hpp"
#include "stack_view.hpp"
#include "state.hpp"

namespace nb = nanobind;
namespace region = calvane::region;

namespace {

struct FilterSettings {
    int32_t levels, gradth, mode, filtertype;
    double sigma, edge, coeffexp;
};

// ---- streams: the buffers of one filter call at a time ---------------------

// What a call needs besides the frame: a stream of the CPU library (its held
// buffers and team size), the packed output, and a scratch frame for outputs
// the library cannot write through a pitch.
struct Stream {
    calvane::cpu::HeldBuffers held;
    int threads = 0;         // team of a single-frame call
    int threads_budget = 1;  // threads a stack may use (streams x teams)
    std::vector<uint8_t> packed, scratch;
};

// Threads the calls of this process may use together: OMP_NUM_THREADS when
// it is set, the convention numerical libraries follow (Dask starts its
// workers with 1, so that many single-threaded workers share a machine),
// else one per processor the process may run on.
int thread_budget() {
    if (const char *env = std::getenv("OMP_NUM_THREADS")) {
        char *end = nullptr;
        const long n = std::strtol(env, &end, 10);
        if (end != env && n >= 1) return int(std::min<long>(n, calvane::core::kMaxTeamSize));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

// Streams not in use. A call takes one for its whole stack and gives it back,
// so concurrent calls (threads, Dask workers) never share buffers, and a
// sequence of equal frames allocates nothing after the first call. Calls that
// run side by side share the processors: each gets the default team divided
// by the number of calls in progress when it starts: a single frame a team
// of up to kMaxTeam threads, a stack the whole budget for streams side by
// side (the bytes never depend on either). Never destroyed: threads may still hold streams while the
// interpreter exits.
class StreamPool {
public:
    std::unique_ptr<Stream> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::unique_ptr<Stream> s;
        if (idle_.empty()) {
            s = std::make_unique<Stream>();
        } else {
            s = std::move(idle_.back());
            idle_.pop_back();
        }
        ++busy_;
        const int budget = thread_budget();
        const int team = std::min(budget, calvane::core::kMaxTeam) / busy_;
        s->threads = team > 1 ? team : 1;
        s->threads_budget = budget / busy_ > 1 ? budget / busy_ : 1;
        return s;
    }
    void give(std::unique_ptr<Stream> s) {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        idle_.push_back(std::move(s));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<Stream>> idle_;
    int busy_ = 0;
};

StreamPool &pool() {
    static StreamPool *p = new StreamPool;
    return *p;
}

struct Lease {
    std::unique_ptr<Stream> stream = pool().take();
    ~Lease() { pool().give(std::move(stream)); }
};

// ---- back-ends -------------------------------------------------------------

// libOpenCLcalvane, installed beside this module when the package was built
// with OpenCL; loaded on first use so that importing never needs OpenCL.
struct OpenCl {
    std::mutex mutex;  // the library is not re-entrant
    decltype(&spfilter2imcl) fn = nullptr;
    std::string error;
    std::vector<float> block;  // one host block: the device buffers stay while it does
};

std::string module_folder() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&module_folder), &info) || !info.dli_fname) return ".";
    std::string p = info.dli_fname;
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

OpenCl &opencl() {
    static OpenCl *cl = [] {
        auto *c = new OpenCl;
#ifdef CALVANE_PY_OPENCL
        const std::string path = module_folder() + "/libOpenCLcalvane.so";
        void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char *e = dlerror();
            c->error = "cannot load the OpenCL back-end (" + std::string(e ? e : path) + ")";
        } else if (!(c->fn = reinterpret_cast<decltype(&spfilter2imcl)>(dlsym(lib, "spfilter2imcl")))) {
            c->error = "the OpenCL back-end " + path + " has no spfilter2imcl";
        }
#else
        c->error =
            "the OpenCL back-end is not part of this build of calvane (OpenCL was not found when the package "
            "was built)";
#endif
        return c;
    }();
    return *cl;
}

enum class Backend { cpu, opencl };

Backend backend_named(const std::string &name) {
    if (name == "cpu") return Backend::cpu;
    if (name == "opencl") {
        if (!opencl().fn) throw std::runtime_error(opencl().error);
        return Backend::opencl;
    }
    throw std::invalid_argument("unknown back-end '" + name + "' (available: cpu, opencl)");
}

// Filters one frame, rows `pitch` bytes apart: in place, or (CPU only) from
// `source`, rows `source_pitch` apart, into frame.
void run_filter(Backend b, Stream &s, uint8_t *frame, int32_t width, int32_t pitch, int32_t height,
                const FilterSettings &f, const uint8_t *source = nullptr, int64_t source_pitch = 0) {
    if (b == Backend::cpu) {
        using namespace calvane::core;
        using calvane::cpu::CallArgs;
        if (s.packed.size() < size_t(width) * size_t(height)) s.packed.resize(size_t(width) * size_t(height));
        CallArgs a{frame,  s.packed.data(), width,      pitch,  height,   f.gradth,
                   f.edge, f.sigma,         f.coeffexp, f.mode, f.levels, f.filtertype};
        a.source = source;
        a.source_pitch = source_pitch;
        calvane::cpu::filter_frame(s.held, path_from_flags(detect_cpu_flags()), a, s.threads);
        return;
    }
    OpenCl &cl = opencl();
    std::lock_guard<std::mutex> lock(cl.mutex);
    const size_t floats = spfilter2imcl_hostblock_size(width, height, f.mode, f.levels) / sizeof(float);
    if (cl.block.size() < floats) cl.block.assign(floats, 0.0f);
    const int32_t r = cl.fn(frame, nullptr, cl.block.data(), nullptr, nullptr, width, pitch, height, f.gradth,
                            f.edge, f.sigma, f.coeffexp, f.mode, f.levels);
    if (r != 0)
        throw std::runtime_error("OpenCL back-end: the filter failed (result " + std::to_string(r) + ")");
}

// Whether the library can filter the output frame where it lies: contiguous
// rows whose pitch fits its 32-bit argument and that do not overlap. The
// OpenCL back-end also writes the padding of rows whose pitch equals its
// padded working pitch, which in a view belongs to someone else.
bool writable_in_place(Backend b, const Stack<uint8_t> &o, const FilterSettings &f) {
    const int64_t pitch = o.row_stride, mag = pitch < 0 ? -pitch : pitch;
    if (o.col_stride != 1 || mag < o.width || mag > INT32_MAX) return false;
    const calvane::core::Decimation d = calvane::core::gpu_decimation(f.mode);
    if (b == Backend::opencl && d.fx == 1 && d.fy == 1 && pitch != o.width &&
        pitch == calvane::core::gpu_pitch(o.width))
        return false;
    return true;
}

// A stack on the CPU: the frames copied into out (unless out is the input),
// then filtered there in place by the batch library, which runs several
// libcalvane streams side by side within the thread budget.
void filter_stack_in_batch(const Stack<const uint8_t> &in, const Stack<uint8_t> &o, const FilterSettings &f,
                           int threads) {
    const bool same = static_cast<const uint8_t *>(o.data) == in.data && o.frame_stride == in.frame_stride &&
                      o.row_stride == in.row_stride && in.col_stride == 1;
    if (!same)
        for (int64_t i = 0; i < in.frames; ++i)
            copy_frame(in.frame(i), in.row_stride, in.col_stride, o.frame(i), o.row_stride, 1, in.width,
                       in.height);
    const calvane::batch::FilterArgs bs{f.gradth, f.edge,   f.sigma,     f.coeffexp,
                                        f.mode,   f.levels, f.filtertype};
    const calvane::batch::Frames frames{
        o.data, o.frames, int32_t(o.width), int32_t(o.height), int32_t(o.row_stride), o.frame_stride};
    if (calvane::batch::filter_frames(frames, bs, threads) < o.frames) throw std::bad_alloc();
}

// image -> out, every frame filtered with the same settings. Raises
// ValueError (std::invalid_argument) before anything is written when the
// arrays or the frame size do not suit.
void filter(InArray image, OutArray out, int32_t levels, double sigma, int32_t gradth, double edge,
            double coeffexp, int32_t mode, int32_t filtertype, const std::string &backend,
            std::optional<InArray> mask) {
    const Stack<const uint8_t> in = stack_of<const uint8_t>(image, "image");
    const Stack<uint8_t> o = stack_of<uint8_t>(out, "out");
    if (image.ndim() != out.ndim() || in.frames != o.frames || in.height != o.height || in.width != o.width)
        throw std::invalid_argument("out must have the shape of image");
    const Backend b = backend_named(backend);
    const FilterSettings f{levels, gradth, mode, filtertype, sigma, edge, coeffexp};
    const auto size_problem = [&](int64_t width, int64_t height) {
        return b == Backend::cpu ? calvane::core::size_problem(width, height, mode)
                                 : calvane::core::halving_size_problem("OpenCL", width, height, mode, levels);
    };
    const std::string why = size_problem(in.width, in.height);
    if (!why.empty()) throw std::invalid_argument(why);
    const int32_t w = int32_t(in.width), h = int32_t(in.height);
    // One region for every frame, or one per frame (a colour cine's flow
    // moves from frame to frame and stays out of each frame's region).
    std::vector<region::Mask> regions;
    if (mask) {
        const Stack<const uint8_t> m = stack_of<const uint8_t>(*mask, "mask");
        if ((m.frames != 1 && m.frames != in.frames) || m.width != w || m.height != h)
            throw std::invalid_argument("mask must have the frame's shape, or the stack's");
        regions.resize(size_t(m.frames));
        for (int64_t k = 0; k < m.frames; ++k) {
            region::Mask &r = regions[size_t(k)];
            r.width = w;
            r.height = h;
            r.bits.resize(size_t(w) * size_t(h));
            copy_frame(m.frame(k), m.row_stride, m.col_stride, r.bits.data(), w, 1, w, h);
        }
    }
    const bool direct = writable_in_place(b, o, f);

    nb::gil_scoped_release unlocked;
    Lease lease;
    Stream &s = *lease.stream;
    if (!mask && b == Backend::cpu && direct && in.frames > 1 && o.frame_stride != 0) {
        filter_stack_in_batch(in, o, f, s.threads_budget);
        return;
    }
    // The smallest box the region's filter may run on: one this back-end
    // takes in this mode (the whole frame always is).
    const region::Rect least =
        region::least_filter_box(w, h, [&](int bw, int bh) { return size_problem(bw, bh).empty(); });
    for (int64_t i = 0; i < in.frames; ++i) {
        const uint8_t *src = in.frame(i);
        uint8_t *dst = o.frame(i);
        uint8_t *work = dst;
        int64_t pitch = o.row_stride;
        if (!direct) {
            s.scratch.resize(size_t(w) * size_t(h));
            work = s.scratch.data();
            pitch = w;
        }
        const bool same = work == src && pitch == in.row_stride && in.col_stride == 1;
        if (mask) {
            // The region's pixels are filtered from a copy of its box; every
            // other byte of the frame stays as the input has it.
            if (!same) copy_frame(src, in.row_stride, in.col_stride, work, pitch, 1, w, h);
            region::filter_in_region(
                work, w, pitch, h, regions[regions.size() == 1 ? 0 : size_t(i)],
                [&](uint8_t *px, int bw, int bh) { run_filter(b, s, px, bw, bw, bh, f); }, least.w, least.h);
        } else if (same) {
            run_filter(b, s, work, w, int32_t(pitch), h, f);
        } else if (b == Backend::cpu && in.col_stride == 1) {
            // The library reads the input where it lies and writes only the output.
            run_filter(b, s, work, w, int32_t(pitch), h, f, src, in.row_stride);
        } else {
            copy_frame(src, in.row_stride, in.col_stride, work, pitch, 1, w, h);
            run_filter(b, s, work, w, int32_t(pitch), h, f);
        }
        if (!direct) copy_frame(work, pitch, 1, dst, o.row_stride, o.col_stride, w, h);
    }
}

std::vector<std::string> backends() {
    std::vector<std::string> names{"cpu"};
    if (opencl().fn) names.push_back("opencl");
    return names;
}

// Seconds on the wall clock, or of this thread's processor time (which a
// busy machine does not inflate; meaningful for a team of one).
double now(bool thread_time) {
    if (!thread_time)
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// The benchmark's reference: `repeats` bare library calls, each timed on
// its own, in place on a copy of the frame (rows back to back). The copies
// rotate through eight buffers refilled after use, so a call meets its frame
// about as cold as despeckle meets its input, not fresh from the copy.
std::vector<double> time_library_calls(InArray image, int32_t levels, double sigma, int32_t gradth,
                                       double edge, double coeffexp, int32_t mode, int32_t filtertype,
                                       int32_t repeats, bool thread_time) {
    const Stack<const uint8_t> in = stack_of<const uint8_t>(image, "image");
    const int32_t w = int32_t(in.width), h = int32_t(in.height);
    std::vector<std::vector<uint8_t>> ring(8, std::vector<uint8_t>(size_t(w) * size_t(h)));
    for (auto &frame : ring) copy_frame(in.frame(0), in.row_stride, in.col_stride, frame.data(), w, 1, w, h);
    const FilterSettings f{levels, gradth, mode, filtertype, sigma, edge, coeffexp};
    std::vector<double> times;
    nb::gil_scoped_release unlocked;
    Lease lease;
    for (int32_t r = 0; r < repeats; ++r) {
        std::vector<uint8_t> &frame = ring[size_t(r) % ring.size()];
        const double t0 = now(thread_time);
        run_filter(Backend::cpu, *lease.stream, frame.data(), w, w, h, f);
        times.push_back(now(thread_time) - t0);
        copy_frame(in.frame(0), in.row_stride, in.col_stride, frame.data(), w, 1, w, h);
    }
    return times;
}

}  // namespace

NB_MODULE(_calvane, m) {
    m.doc() = "Native part of calvane; use the functions of the calvane package.";
    m.def("filter", &filter, nb::arg("image"), nb::arg("out"), nb::arg("levels"), nb::arg("sigma"),
          nb::arg("gradth"), nb::arg("edge"), nb::arg("coeffexp"), nb::arg("mode"), nb::arg("filtertype"),
          nb::arg("backend"), nb::arg("mask").none(),
          "Filters every frame of image into out (same shape; out may be image itself), within the\n"
          "region where mask (H, W, or N x H x W: one per frame) is nonzero, or entirely when mask\n"
          "is None.");
    m.def("backends", &backends, "Names of the back-ends this build can run.");
    m.def(
        "code_path",
        [] {
            using namespace calvane::core;
            return std::string(path_name(path_from_flags(detect_cpu_flags())));
        },
        "The CPU code path the filter takes on this processor: SSE, AVX or FMA.");
    m.def("time_library_calls", &time_library_calls, nb::arg("image"), nb::arg("levels"), nb::arg("sigma"),
          nb::arg("gradth"), nb::arg("edge"), nb::arg("coeffexp"), nb::arg("mode"), nb::arg("filtertype"),
          nb::arg("repeats"), nb::arg("thread_time") = false,
          "Seconds of each of `repeats` bare library calls on the first frame (for the benchmark): wall\n"
          "clock, or the calling thread's processor time.");
    bind_files(m);
    bind_region(m);
}
