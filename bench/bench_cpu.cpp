// spfilter2's core on every code path, 1 thread and all threads, frames
// back to back and paced like a scanner (one frame every 33 ms).
//
//   bench_cpu --benchmark_filter=640x480
//
// Counters: px/s (pixels per second), heap_allocs (heap allocations per
// frame after the first call; 0 is the target), team (threads a frame was
// given, after dynamic adjustment), joins (workers that joined a frame) and
// join_us (mean microseconds from a frame's start to a join: the
// wake-up of sleeping workers in the paced case).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cpufeatures.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::core;
using namespace calvane::cpu;

// Heap allocations made by the process, counted by wrapping malloc.
static std::atomic<long> g_mallocs{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n) {
    g_mallocs.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

// args: width, height, path, threads (0 = the default team), paced (0/1)
void BM_spfilter2(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const Path path = Path(state.range(2));
    const int threads = int(state.range(3));
    const bool paced = state.range(4) != 0;
    if (!path_runs_here(path)) {
        state.SkipWithError("code path not available on this processor");
        return;
    }
    const auto src = calvane_test::speckle_frame(w, h, 1);
    std::vector<uint8_t> frame = src, packed(src.size());
    HeldBuffers held;
    const CallArgs args{frame.data(), packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4, 6};
    filter_frame(held, path, args, threads);  // first call allocates, starts the team
    const long before = g_mallocs.load();
    long frames = 0;
    for (auto _ : state) {
        if (paced) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
            state.ResumeTiming();
        }
        filter_frame(held, path, args, threads);
        ++frames;
    }
    state.counters["heap_allocs"] = double(g_mallocs.load() - before) / double(frames ? frames : 1);
    // How the team's workers came: joins per frame (team size - 1 when all
    // helped) and the mean time from a frame's start to a worker joining.
    const Team::Stats ts = held.team.stats();
    if (ts.jobs) {
        state.counters["team"] = double(ts.threads) / double(ts.jobs);
        state.counters["joins"] = double(ts.joins) / double(ts.jobs);
    }
    if (ts.joins) state.counters["join_us"] = ts.join_delay_us / double(ts.joins);
    state.counters["px/s"] = benchmark::Counter(double(w) * h * double(frames), benchmark::Counter::kIsRate);
    state.SetLabel(std::string(path_name(path)) +
                   (threads == 1 ? " 1 thread"
                    : threads    ? " " + std::to_string(threads) + " threads"
                                 : " default team") +
                   (paced ? " paced 33ms" : ""));
}

void sizes(benchmark::internal::Benchmark *b) {
    for (auto wh : {std::pair<int, int>{640, 480}, {1024, 1024}})
        for (int path : {0, 1, 2, 3})
            for (int threads : {1, 0}) b->Args({wh.first, wh.second, path, threads, 0});
    // the scanner case: all threads, a frame every 33 ms
    b->Args({640, 480, 2, 0, 1});
    // a fixed team of 8 (no dynamic adjustment), back to back and paced
    b->Args({640, 480, 2, 8, 0});
    b->Args({640, 480, 2, 8, 1});
    b->Args({640, 480, 0, 0, 1});
}

}  // namespace

BENCHMARK(BM_spfilter2)
    ->Apply(sizes)
    ->ArgNames({"w", "h", "path", "threads", "paced"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);

BENCHMARK_MAIN();
