// Throughput of a cine loop: 200 frames of 640x480 through the batch
// library, against the same loop on one thread, in one run.
//
//   bench_batch
//
// The first case is the single-thread rate (one stream, a team of one);
// every later case reports frames/s and `speedup`, its rate over that one.
// args: streams, team (0, 0 = the plan filter_frames picks for 8 threads).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "batch.hpp"
#include "testframes.hpp"

namespace {

constexpr int kW = 640, kH = 480, kFrames = 200;

const std::vector<uint8_t> &loop() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> b;
        for (int i = 0; i < kFrames; ++i) {
            const auto f = calvane_test::speckle_frame(kW, kH, uint32_t(i + 1));
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    }();
    return bytes;
}

double g_single_rate = 0;  // frames/s of the first case

void BM_cine(benchmark::State &state) {
    const int streams = int(state.range(0)), team = int(state.range(1));
    calvane::batch::FilterArgs s;
    s.levels = 4;
    std::vector<uint8_t> work = loop();
    const calvane::batch::Frames f{work.data(), kFrames, kW, kH, kW, int64_t(kW) * kH};
    const calvane::batch::StreamPlan plan = streams ? calvane::batch::StreamPlan{streams, team, 0}
                                                    : calvane::batch::plan_for(kFrames, kW, kH, s, 8);
    double frames = 0, seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        work = loop();
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        calvane::batch::filter_frames(f, s, plan);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        frames += kFrames;
    }
    const double rate = frames / seconds;
    if (g_single_rate == 0) g_single_rate = rate;
    state.counters["frames/s"] = rate;
    state.counters["speedup"] = rate / g_single_rate;
    state.SetLabel(std::to_string(plan.streams) + " streams x team " + std::to_string(plan.team));
}

// The single-thread rate first, then the plans side by side.
void plans(benchmark::internal::Benchmark *b) {
    b->Args({1, 1});
    b->Args({0, 0});
    b->Args({4, 2});
    b->Args({2, 4});
    b->Args({1, 8});
}

}  // namespace

BENCHMARK(BM_cine)
    ->Apply(plans)
    ->ArgNames({"streams", "team"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

BENCHMARK_MAIN();
