// spfilter2 over frame sizes and team sizes: the numbers behind the README's
// scaling table (scripts/bench_scaling.sh runs it and writes the table).
// The settings are those of the other benchmarks: 4 levels, the 16-tap
// filter, edge map on; the code path is the one the library dispatches to.
//
//   bench_scaling --benchmark_filter='/threads:1$'
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "calvane.h"
#include "testframes.hpp"

namespace {

// args: width, height, threads
void BM_scaling(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1)), threads = int(state.range(2));
    // exactly `threads` threads: a stream with a team of that size
    calvane_stream *stream = calvane_stream_create();
    calvane_stream_set_threads(stream, threads);
    const std::vector<uint8_t> src = calvane_test::speckle_frame(w, h, 1);
    std::vector<uint8_t> frame = src, packed(src.size());
    calvane_stream_filter(stream, frame.data(), packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4,
                          6);  // allocates
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), src.data(), src.size());
        state.ResumeTiming();
        calvane_stream_filter(stream, frame.data(), packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4, 6);
        benchmark::DoNotOptimize(frame.data());
    }
    state.counters["Mpx/s"] =
        benchmark::Counter(double(w) * h * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
    calvane_stream_destroy(stream);
}

void grid(benchmark::internal::Benchmark *b) {
    const int sizes[][2] = {{256, 256}, {512, 512}, {640, 480}, {1024, 1024}, {2048, 2048}, {3000, 3000}};
    for (const auto &s : sizes)
        for (int t : {1, 2, 4, 8}) b->Args({s[0], s[1], t});
}

}  // namespace

BENCHMARK(BM_scaling)
    ->Apply(grid)
    ->ArgNames({"w", "h", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.2);

BENCHMARK_MAIN();
