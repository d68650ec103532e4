#include "batch.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "calvane.h"

namespace calvane::batch {

namespace {

int processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? int(n) : 1;
}

// Bytes one stream holds for frames of this size: its planes (sized for
// the frame before any decimation, an upper bound), its mask and the packed
// output.
double stream_bytes(int32_t w, int32_t h, const FilterArgs &s) {
    const double floats = double(spfilter2m_workarea_floats(w, h, 0, s.levels, s.filtertype));
    return 4.0 * floats + (double(w) + 40.0) * (double(h) + 40.0) + double(w) * double(h);
}

double memory_budget() {
    const double gib = 1024.0 * 1024.0 * 1024.0;
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return gib;
    return std::min(gib, double(pages) * double(page) / 4.0);
}

// Shared by the streams of one filter_frames call.
struct Run {
    Run(const Frames &f_, const FilterArgs &s_, const FrameDone &done_) : f(f_), s(s_), done(done_) {}
    const Frames &f;
    const FilterArgs &s;
    const FrameDone &done;
    std::atomic<int64_t> next{0};      // the next frame to take
    std::atomic<int64_t> filtered{0};  // frames that went through the filter
    std::atomic<bool> stop{false};     // a callback threw
    std::mutex done_lock;
    std::exception_ptr error;

    // One stream's life: take frames until none is left.
    void stream(int team) noexcept {
        calvane_stream *st = calvane_stream_create();
        if (!st) return;
        calvane_stream_set_threads(st, team);
        std::vector<uint8_t> packed;
        try {
            packed.resize(size_t(f.width) * size_t(f.height));
        } catch (const std::bad_alloc &) {
            calvane_stream_destroy(st);
            return;
        }
        for (int64_t i; !stop.load() && (i = next.fetch_add(1)) < f.count;) {
            calvane_stream_filter(st, f.data + i * f.stride, packed.data(), f.width, f.pitch, f.height,
                                  s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels, s.filtertype);
            filtered.fetch_add(1);
            if (!done) continue;
            std::lock_guard<std::mutex> hold(done_lock);
            if (stop.load()) break;
            try {
                done(i);
            } catch (...) {
                error = std::current_exception();
                stop.store(true);
            }
        }
        calvane_stream_destroy(st);
    }
};

}  // namespace

StreamPlan plan_for(int64_t count, int32_t width, int32_t height, const FilterArgs &s, int threads) {
    StreamPlan p;
    const int budget = threads > 0 ? threads : processors();
    if (count < 1 || width < 1 || height < 1) return p;
    // Frames side by side scale better than a team on one frame: a stream
    // per thread while there are frames enough.
    int64_t streams = std::min<int64_t>(budget, count);
    const double per_stream = stream_bytes(width, height, s);
    const int64_t fit = int64_t(memory_budget() / per_stream);
    streams = std::max<int64_t>(1, std::min(streams, fit));
    p.streams = int(streams);
    p.team = budget / p.streams;
    p.extra = budget % p.streams;
    return p;
}

int64_t filter_frames(const Frames &f, const FilterArgs &s, int threads, const FrameDone &done) {
    return filter_frames(f, s, plan_for(f.count, f.width, f.height, s, threads), done);
}

int64_t filter_frames(const Frames &f, const FilterArgs &s, const StreamPlan &plan, const FrameDone &done) {
    if (f.count < 1) return 0;
    Run run(f, s, done);
    const int streams = std::max(1, plan.streams);
    const auto team_of = [&](int k) { return std::max(1, plan.team + (k < plan.extra ? 1 : 0)); };
    std::vector<std::thread> others;
    try {
        others.reserve(size_t(streams - 1));
    } catch (const std::bad_alloc &) {
    }
    for (int k = 0; k + 1 < streams && others.size() < others.capacity(); ++k) {
        const int team = team_of(k);
        try {
            others.emplace_back([&run, team] { run.stream(team); });
        } catch (...) {
            break;  // fewer streams; the frames are shared among those there are
        }
    }
    run.stream(team_of(streams - 1));
    for (std::thread &t : others) t.join();
    if (run.error) std::rethrow_exception(run.error);
    return run.filtered.load();
}

}  // namespace calvane::batch
