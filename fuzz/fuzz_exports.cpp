// Random-argument driver for every filter export of the family. Each call gets
// random geometry (small frames mostly, the limits, zero, negative and
// extreme values, rows that overlap, bottom-up rows), random settings (NaN,
// infinities, huge and negative values), NULL pointers now and then, and
// every caller buffer between guard pages (a buffer of size 0 is a wholly
// inaccessible page). What is checked beyond "no fault, no sanitizer report":
//  - bytes of the frame buffer outside the rows' first `width` bytes are never
//    written (the OpenCL entry's full-pitch run excepted, as documented);
//  - a call that reports failure (OpenCL result != 0, CUDA errflag 1) leaves
//    the frame untouched, and errflag is 0 or 1;
//  - power-Doppler results stay within 0..127;
//  - the same call on the same input gives the same bytes (one call in 8).
// Host allocations of the GPU back-ends fail now and then (one call in 10),
// when the harness is built with the failing operator new.
//
// Usage: fuzz_exports [--seed N] [--calls N] [--seconds S] [--only NAME]
//                     [--cpu-only] [-v]
// --calls is per export (default 200, scaled down for the slower ones);
// --seconds caps the whole run; --cpu-only leaves out the GPU back-ends (for
// runs under qemu, which checks the SSE and AVX code paths).
#include <csignal>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calvane.h"
#include "guarded.hpp"

#if defined(CALVANE_FUZZ_FAILING_NEW)
#include "failing_new.hpp"
#endif
#if defined(CALVANE_FUZZ_CUDA)
#include "emu/cuda_emu.hpp"
#endif

using calvane_fuzz::Guarded;

namespace {

// ---------------------------------------------------------------------------
// Random values.

struct Rng {
    uint64_t s;
    uint64_t next() {  // splitmix64
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int range(int lo, int hi) { return lo + int(next() % uint64_t(int64_t(hi) - lo + 1)); }
    bool chance(int percent) { return range(0, 99) < percent; }
    template <class T, size_t N>
    T of(const T (&table)[N]) {
        return table[next() % N];
    }
};

// A width or height: small mostly, sometimes larger, at the limits, or odd.
int pick_size(Rng &r, int small_max) {
    static const int limits[] = {2999, 3000, 3001, 5999, 6000, 6001};
    static const int odd[] = {0, -1, -7, INT_MIN, INT_MAX, 1, 2, 3, 6, 7, 8, 14, 15, 16, 17, 31, 32, 33};
    const int u = r.range(0, 99);
    if (u < 75) return r.range(1, small_max);
    if (u < 85) return r.range(small_max, 700);
    if (u < 89) return r.of(limits);
    return r.of(odd);
}

double pick_real(Rng &r, double lo, double hi) {
    static const double special[] = {NAN,  INFINITY, -INFINITY, 0.0,      -0.0, 1e-310,
                                     -1.0, 1e300,    DBL_MAX,   -DBL_MAX, 0.5};
    if (r.chance(15)) return r.of(special);
    return lo + (hi - lo) * double(r.next() >> 11) * 0x1.0p-53;
}

int pick_int(Rng &r, int lo, int hi) {
    static const int special[] = {INT_MIN, INT_MAX, -1, 0, 1};
    return r.chance(10) ? r.of(special) : r.range(lo, hi);
}

// ---------------------------------------------------------------------------
// The call being made, for the report when it faults.

char g_last[512] = "(none)";
void on_fault(int sig) {
    const char head[] = "\nfuzz_exports: fault in ";
    if (write(2, head, sizeof head - 1) < 0 || write(2, g_last, std::strlen(g_last)) < 0 ||
        write(2, "\n", 1) < 0) {
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// ---------------------------------------------------------------------------
// Frames.

constexpr size_t kMaxFrameBytes = size_t(48) << 20;

// Width, height and pitch of one fuzzed frame.
struct FrameShape {
    int w, h, pitch;
};

// A frame of w x h with `pitch` in a guarded buffer (`full_rows`: the last row
// has `pitch` bytes too, as the OpenCL entry may write them). Sizes no call
// can accept get an inaccessible page instead.
struct Frame {
    std::unique_ptr<Guarded> buf;
    uint8_t *row0 = nullptr;  // row 0 (the buffer's end for negative pitches)
    std::vector<uint8_t> before;
    std::vector<bool> in_rows;  // bytes some row's first w bytes cover

    Frame(Rng &r, const FrameShape &g, bool full_rows) {
        const bool possible = g.w >= 1 && g.h >= 1 && g.w <= 12004 && g.h <= 12004;
        if (!possible) {
            buf = std::make_unique<Guarded>(0, true);
            row0 = buf->data();
            return;
        }
        const int64_t ap = g.pitch < 0 ? -int64_t(g.pitch) : int64_t(g.pitch);
        int64_t bytes = ap * (g.h - 1) + g.w;
        if (full_rows && ap >= g.w) bytes = ap * g.h;
        buf = std::make_unique<Guarded>(size_t(bytes), r.chance(50));
        uint8_t *p = buf->data();
        for (int64_t i = 0; i < bytes; ++i) p[i] = uint8_t(r.next() >> 56);
        row0 = g.pitch < 0 ? p + ap * (g.h - 1) : p;
        before.assign(p, p + bytes);
        in_rows.assign(size_t(bytes), false);
        for (int64_t y = 0; y < g.h; ++y)
            for (int64_t x = 0; x < g.w; ++x) in_rows[size_t(row0 - p + y * g.pitch + x)] = true;
    }
    bool real() const { return !before.empty(); }
    const uint8_t *bytes() const { return buf->data(); }
    bool untouched() const { return !real() || std::memcmp(bytes(), before.data(), before.size()) == 0; }
    // First byte outside the rows that changed, or -1.
    long written_outside_rows() const {
        for (size_t i = 0; i < before.size(); ++i)
            if (!in_rows[i] && bytes()[i] != before[i]) return long(i);
        return -1;
    }
    void restore() {
        if (real()) std::memcpy(buf->data(), before.data(), before.size());
    }
};

// A frame shape with a pitch that keeps the frame within the size cap.
FrameShape pick_shape(Rng &r, int small_max) {
    FrameShape g{pick_size(r, small_max), pick_size(r, small_max), 0};
    const int64_t w = g.w;
    int64_t pitch;
    const int u = r.range(0, 99);
    if (u < 45)
        pitch = w;
    else if (u < 65)
        pitch = w + r.range(1, 40);
    else if (u < 75)
        pitch = -(w + r.range(0, 8));
    else if (u < 85)
        pitch = w > 1 ? r.range(1, int(std::min<int64_t>(w - 1, INT_MAX))) : 0;  // rows overlap
    else if (u < 88)
        pitch = 0;
    else if (u < 92)
        pitch = (w + 31) / 32 * 32;  // the OpenCL entry's padded pitch
    else
        pitch = pick_int(r, -100000, 100000);
    // within the int range, and -pitch too
    g.pitch = int(std::max<int64_t>(-INT_MAX, std::min<int64_t>(pitch, INT_MAX)));
    if (g.w >= 1 && g.h >= 1 && g.w <= 12004 && g.h <= 12004) {
        const int64_t ap = g.pitch < 0 ? -int64_t(g.pitch) : int64_t(g.pitch);
        if (ap * g.h + g.w > int64_t(kMaxFrameBytes)) g.pitch = g.w;
        if (int64_t(g.w) * g.h > int64_t(kMaxFrameBytes)) g.h = 1;
    }
    return g;
}

struct Settings {
    int gradth, mode, levels, filtertype;
    double edge, sigma, coeffexp;
};

Settings pick_settings(Rng &r) {
    Settings s;
    s.gradth = pick_int(r, -10, 80);
    s.edge = pick_real(r, -0.5, 3.0);
    s.sigma = pick_real(r, -5.0, 80.0);
    s.coeffexp = pick_real(r, -2.0, 3.0);
    s.mode = pick_int(r, -1, 5);
    s.levels = pick_int(r, -2, 12);
    s.filtertype = pick_int(r, 0, 7);
    return s;
}

void describe(const char *name, const FrameShape &g, const Settings &s, const char *extra = "") {
    std::snprintf(
        g_last, sizeof g_last,
        "%s(width %d, pitch %d, height %d, gradth %d, edge %.17g, sigma %.17g, coeffexp %.17g, mode %d, "
        "levels %d, filtertype %d)%s",
        name, g.w, g.pitch, g.h, s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels, s.filtertype,
        extra);
}

// ---------------------------------------------------------------------------
// Findings.

int g_failures = 0;
bool g_no_failures = false;  // no allocation failures (a repeated call)
void fail(const char *what) {
    ++g_failures;
    std::fprintf(stderr, "fuzz_exports: %s\n  in %s\n", what, g_last);
}

// Runs `call` on the frame; checks the rows, the reported failure and (one
// call in 8) determinism. `ok` says whether the call reports success (null
// for exports that report nothing); `may_write_padding` whether a successful
// call may write the bytes beyond each row's width.
void run_checked(Rng &r, Frame &f, const std::function<void()> &call, const std::function<bool()> &ok,
                 bool may_write_padding, const std::function<void()> &extra_checks = {}) {
    call();
    const bool succeeded = !ok || ok();
    if (!succeeded && !f.untouched()) fail("a call that reported failure wrote the frame");
    if (!(succeeded && may_write_padding))
        if (long at = f.written_outside_rows(); at >= 0) fail("a byte outside the rows was written");
    if (extra_checks) extra_checks();
    if (f.real() && succeeded && r.chance(12)) {
        const std::vector<uint8_t> first(f.bytes(), f.bytes() + f.before.size());
        f.restore();
        g_no_failures = true;
        call();
        g_no_failures = false;
        if ((!ok || ok()) && std::memcmp(first.data(), f.bytes(), first.size()) != 0)
            fail("the same call gave different bytes");
    }
}

// Packed output buffer of spfilter2 and the variants (w*h bytes).
std::unique_ptr<Guarded> packed_for(Rng &r, const Frame &f, const FrameShape &g) {
    const size_t n = f.real() ? size_t(g.w) * size_t(g.h) : 0;
    return std::make_unique<Guarded>(n, r.chance(50));
}

template <class T>
T *maybe_null(Rng &r, T *p) {
    return r.chance(4) ? nullptr : p;
}

// ---------------------------------------------------------------------------
// One call of each export.

void fuzz_spfilter2(Rng &r) {
    const FrameShape g = pick_shape(r, 260);
    const Settings s = pick_settings(r);
    Frame f(r, g, false);
    auto packed = packed_for(r, f, g);
    uint8_t *frame = maybe_null(r, f.row0), *pk = maybe_null(r, packed->data());
    describe("spfilter2", g, s);
    run_checked(
        r, f,
        [&] {
            spfilter2(frame, pk, g.w, g.pitch, g.h, s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels,
                      s.filtertype);
        },
        {}, false);
    if ((!frame || !pk) && !f.untouched()) fail("a call with a NULL buffer wrote the frame");
}

// calvane_stream_filter on one stream per run, its team size changed now
// and then (bytes must not depend on it: the repeated call checks that too).
calvane_stream *g_stream = nullptr;  // destroyed at the end of the run

void fuzz_stream(Rng &r) {
    if (!g_stream && !(g_stream = calvane_stream_create())) return fail("calvane_stream_create gave NULL");
    calvane_stream *const stream = g_stream;
    if (r.chance(20)) {
        const int32_t want = pick_int(r, -1, 70);
        const int32_t got = calvane_stream_set_threads(r.chance(5) ? nullptr : stream, want);
        if (got < -1 || got > 64 || (want < 0 && got != -1))
            fail("calvane_stream_set_threads gave an odd count");
    }
    const FrameShape g = pick_shape(r, 260);
    const Settings s = pick_settings(r);
    Frame f(r, g, false);
    auto packed = packed_for(r, f, g);
    uint8_t *frame = maybe_null(r, f.row0), *pk = maybe_null(r, packed->data());
    calvane_stream *st = r.chance(4) ? nullptr : stream;
    describe("calvane_stream_filter", g, s, st ? "" : " on a NULL stream");
    run_checked(
        r, f,
        [&] {
            calvane_stream_filter(st, frame, pk, g.w, g.pitch, g.h, s.gradth, s.edge, s.sigma, s.coeffexp,
                                  s.mode, s.levels, s.filtertype);
        },
        {}, false);
    if ((!frame || !pk || !st) && !f.untouched()) fail("a call with a NULL buffer or stream wrote the frame");
}

#if defined(CALVANE_FUZZ_ESTIMATE)
// calvane_estimate_settings: the frame and the mask are only read (their
// pages are made read-only), the result is -1 with *out untouched or 0 with
// settings the filter takes, and the same frame gives the same settings.
void fuzz_estimate(Rng &r) {
    FrameShape g = pick_shape(r, 400);
    Frame f(r, g, false);
    const bool with_mask = f.real() && r.chance(40);
    Guarded mask(with_mask ? size_t(g.w) * size_t(g.h) : 0, r.chance(50));
    if (with_mask) {
        const int density = r.range(0, 100);
        for (size_t i = 0; i < mask.size(); ++i)
            mask.data()[i] = r.range(0, 99) < density ? uint8_t(r.next()) | 1 : 0;
        mask.read_only();
    }
    f.buf->read_only();
    const uint8_t *frame = maybe_null(r, static_cast<const uint8_t *>(f.row0));
    const uint8_t *m = with_mask ? mask.data() : nullptr;
    Guarded out_buf(sizeof(calvane_settings), r.chance(50), alignof(calvane_settings));
    calvane_settings *out = maybe_null(r, reinterpret_cast<calvane_settings *>(out_buf.data()));
    const Settings none{};
    describe("calvane_estimate_settings", g, none, with_mask ? " with a mask" : "");
    calvane_settings sentinel;
    std::memset(&sentinel, 0x5a, sizeof sentinel);
    if (out) *out = sentinel;
    const int32_t result = calvane_estimate_settings(frame, g.w, g.pitch, g.h, m, out);
    if (result != 0 && result != -1) return fail("a result other than 0 and -1");
    if (result == -1) {
        if (out && std::memcmp(out, &sentinel, sizeof sentinel) != 0) fail("-1 with *out written");
        return;
    }
    if (!frame || !out) return fail("0 for a NULL frame or out");
    const calvane_settings got = *out;
    if (!(got.levels >= 0 && got.levels <= 10 && std::isfinite(got.sigma) && got.sigma >= 1 &&
          std::isfinite(got.edge) && got.edge >= 0 && std::isfinite(got.coeffexp) && got.gradth >= 0))
        fail("settings the filter would not take as meant");
    if (r.chance(12)) {
        calvane_settings again;
        if (calvane_estimate_settings(frame, g.w, g.pitch, g.h, m, &again) != 0 ||
            std::memcmp(&again, &got, sizeof got) != 0)
            fail("the same frame gave different settings");
    }
}
#endif

using VariantFn = void (*)(uint8_t *, uint8_t *, int32_t, int32_t, int32_t, int32_t, double, double, double,
                           int32_t, int32_t, int32_t);

void fuzz_variant(Rng &r, const char *name, VariantFn fn, bool pdi) {
    const FrameShape g = pick_shape(r, 200);
    const Settings s = pick_settings(r);
    Frame f(r, g, false);
    auto packed = packed_for(r, f, g);
    uint8_t *frame = maybe_null(r, f.row0), *pk = maybe_null(r, packed->data());
    describe(name, g, s);
    auto range_check = [&] {
        if (!pdi || !f.real() || f.untouched()) return;
        for (size_t i = 0; i < f.before.size(); ++i)
            if (f.in_rows[i] && f.bytes()[i] > 127) return fail("a power-Doppler result above 127");
    };
    run_checked(
        r, f,
        [&] {
            fn(frame, pk, g.w, g.pitch, g.h, s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels,
               s.filtertype);
        },
        {}, false, range_check);
    if ((!frame || !pk) && !f.untouched()) fail("a call with a NULL buffer wrote the frame");
}

void fuzz_spfilter2m(Rng &r) {
    const FrameShape g = pick_shape(r, 200);
    const Settings s = pick_settings(r);
    Frame f(r, g, false);
    auto packed = packed_for(r, f, g);
    const size_t floats = spfilter2m_workarea_floats(g.w, g.h, s.mode, s.levels, s.filtertype);
    Guarded work(floats * sizeof(float), r.chance(50), sizeof(float));
    uint8_t *frame = maybe_null(r, f.row0), *pk = maybe_null(r, packed->data());
    float *wa = maybe_null(r, reinterpret_cast<float *>(work.data()));
    describe("spfilter2m", g, s);
    run_checked(
        r, f,
        [&] {
            spfilter2m(frame, pk, wa, g.w, g.pitch, g.h, s.gradth, s.edge, s.sigma, s.coeffexp, s.mode,
                       s.levels, s.filtertype);
        },
        {}, false);
}

#if defined(CALVANE_FUZZ_FAILING_NEW)
// Arms a host allocation failure for the scope, now and then.
struct MaybeFailAllocation {
    bool armed;
    explicit MaybeFailAllocation(Rng &r) : armed(r.chance(10) && !g_no_failures) {
        if (armed) calvane_test::fail_nth_allocation(r.range(1, 40));
    }
    ~MaybeFailAllocation() {
        if (armed) calvane_test::fail_nth_allocation(0);
    }
};
#else
struct MaybeFailAllocation {
    explicit MaybeFailAllocation(Rng &) {}
};
#endif

#if defined(CALVANE_FUZZ_OPENCL)
void fuzz_spfilter2imcl(Rng &r) {
    const FrameShape g = pick_shape(r, 160);
    const Settings s = pick_settings(r);
    Frame f(r, g, true);
    const size_t block_bytes = spfilter2imcl_hostblock_size(g.w, g.h, s.mode, s.levels);
    Guarded block(block_bytes, r.chance(50));
    std::memset(block.data(), 0, block_bytes);
    uint8_t *frame = maybe_null(r, f.row0);
    const void *hb = maybe_null(r, static_cast<const void *>(block.data()));
    describe("spfilter2imcl", g, s);
    int32_t result = 0;
    const int64_t w1 = (s.mode == 1 || s.mode == 2) ? (int64_t(g.w) + 1) / 2 : g.w;
    const bool full_run = s.mode != 1 && s.mode != 2 && g.pitch == (w1 + 31) / 32 * 32;
    run_checked(
        r, f,
        [&] {
            MaybeFailAllocation fail_one(r);
            result = spfilter2imcl(frame, nullptr, hb, nullptr, nullptr, g.w, g.pitch, g.h, s.gradth, s.edge,
                                   s.sigma, s.coeffexp, s.mode, s.levels);
        },
        [&] { return result == 0; }, full_run);
}
#endif

#if defined(CALVANE_FUZZ_CUDA)
void fuzz_spfilter2imcuda(Rng &r) {
    const FrameShape g = pick_shape(r, 120);
    const Settings s = pick_settings(r);
    Frame f(r, g, false);
    // The execution layer runs every CUDA thread of a block as a fiber: keep
    // the frames it filters small so a call takes milliseconds.
    const size_t dev_bytes = calvanecuda_devblock_bytes(g.w, g.h, s.mode, s.levels);
    Guarded dev(dev_bytes, r.chance(50), 512);
    Guarded host(calvanecuda_hostimage_bytes(g.w, g.h, s.mode), r.chance(50), sizeof(float));
    Guarded flag(1, r.chance(50));
    uint8_t *frame = maybe_null(r, f.row0), *err = maybe_null(r, flag.data());
    float *devp = maybe_null(r, reinterpret_cast<float *>(dev.data()));
    float *hostp = maybe_null(r, reinterpret_cast<float *>(host.data()));
    flag.data()[0] = 0xAA;
    describe("spfilter2imcuda", g, s);
    run_checked(
        r, f,
        [&] {
            MaybeFailAllocation fail_one(r);
            spfilter2imcuda(frame, nullptr, devp, nullptr, hostp, g.w, g.pitch, g.h, s.gradth, s.edge,
                            s.sigma, s.coeffexp, s.mode, s.levels, s.filtertype, err);
        },
        [&] { return err && *err == 0; }, false,
        [&] {
            if (err && *err != 0 && *err != 1) fail("errflag is neither 0 nor 1");
            if (!err && !f.untouched()) fail("a call without errflag wrote the frame");
        });
}
#endif

struct Target {
    const char *name;
    std::function<void(Rng &)> one;
    int weight;  // share of --calls (percent): the slow back-ends get fewer
    bool gpu = false;
};

}  // namespace

int main(int argc, char **argv) {
    uint64_t seed = 1;
    long calls = 200;
    double seconds = 0;
    std::string only;
    bool verbose = false, cpu_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&] { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--seed")
            seed = std::strtoull(value(), nullptr, 0);
        else if (a == "--calls")
            calls = std::strtol(value(), nullptr, 0);
        else if (a == "--seconds")
            seconds = std::strtod(value(), nullptr);
        else if (a == "--only")
            only = value();
        else if (a == "--cpu-only")
            cpu_only = true;
        else if (a == "-v")
            verbose = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--seed N] [--calls N] [--seconds S] [--only NAME] [--cpu-only] [-v]\n",
                         argv[0]);
            return 2;
        }
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) std::signal(sig, on_fault);
    // The GPU back-ends print a line per call (and per error) on standard
    // output; findings go to standard error.
    if (!verbose && !std::freopen("/dev/null", "w", stdout)) return 2;

#if defined(CALVANE_FUZZ_FAILING_NEW)
    // Only the libraries' own allocations fail: the OpenCL compiler and the
    // CUDA execution layer's launches do not survive failing ones.
    calvane_test::ignore_allocations_from({"libpocl", "libLLVM", "libclang", "libOpenCL.so"});
#if defined(CALVANE_FUZZ_CUDA)
    calvane_test::ignore_allocations_while(&calvane::emu::in_launch);
#endif
#endif

    std::vector<Target> targets = {
        {"spfilter2", fuzz_spfilter2, 100},
        {"calvane_stream_filter", fuzz_stream, 60},
#if defined(CALVANE_FUZZ_ESTIMATE)
        {"calvane_estimate_settings", fuzz_estimate, 100},
#endif
        {"spfilter2pdi", [](Rng &r) { fuzz_variant(r, "spfilter2pdi", spfilter2pdi, true); }, 60},
        {"spfilter2cfm", [](Rng &r) { fuzz_variant(r, "spfilter2cfm", spfilter2cfm, false); }, 60},
        {"spfilter2m", fuzz_spfilter2m, 60},
#if defined(CALVANE_FUZZ_OPENCL)
        {"spfilter2imcl", fuzz_spfilter2imcl, 40, true},
#endif
#if defined(CALVANE_FUZZ_CUDA)
        {"spfilter2imcuda", fuzz_spfilter2imcuda, 25, true},
#endif
    };

    auto chosen_target = [&](const Target &t) {
        return (only.empty() || only == t.name) && !(cpu_only && t.gpu);
    };
    // --seconds is shared out evenly: every export gets its turn.
    int chosen = 0;
    for (const Target &t : targets) chosen += chosen_target(t);
    const double per_target = seconds > 0 && chosen > 0 ? seconds / chosen : 0;
    std::fprintf(stderr, "fuzz_exports: seed %llu\n", static_cast<unsigned long long>(seed));
    for (const Target &t : targets) {
        if (!chosen_target(t)) continue;
        uint64_t name_hash = 0xcbf29ce484222325ull;
        for (const char *c = t.name; *c; ++c) name_hash = (name_hash ^ uint8_t(*c)) * 0x100000001b3ull;
        Rng r{seed * 0x9e3779b97f4a7c15ull ^ name_hash};
        const long n = only.empty() ? std::max(1L, calls * t.weight / 100) : calls;
        const auto start = std::chrono::steady_clock::now();
        long made = 0;
        for (; made < n; ++made) {
            if (per_target > 0 &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > per_target)
                break;
            t.one(r);
        }
        std::fprintf(stderr, "fuzz_exports: %-26s %ld calls\n", t.name, made);
    }
    calvane_stream_destroy(g_stream);
    if (g_failures) std::fprintf(stderr, "fuzz_exports: %d findings\n", g_failures);
    return g_failures ? 1 : 0;
}
