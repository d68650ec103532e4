// The settings estimate against the filter call it prepares, both through
// libcalvane's exports on the same phantom frame: the estimate must cost
// under a tenth of the call.
//
//   bench_estimate --benchmark_filter=640x480
//
// BM_filter runs spfilter2 with the estimated settings on all threads (the
// library's default); BM_estimate is one calvane_estimate_settings call
// (single-threaded, its cost independent of the frame size).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "calvane.h"
#include "phantom.hpp"

namespace {

calvane_settings settings_for(const calvane::cli::Image &img) {
    calvane_settings s{};
    calvane_estimate_settings(img.pixels.data(), img.width, img.width, img.height, nullptr, &s);
    return s;
}

void label(benchmark::State &state, const calvane::cli::Image &img) {
    state.SetLabel(std::to_string(img.width) + "x" + std::to_string(img.height));
}

void BM_estimate(benchmark::State &state) {
    const calvane::cli::Image img = calvane::cli::make_phantom(int(state.range(0)), int(state.range(1)));
    calvane_settings s{};
    for (auto _ : state) {
        calvane_estimate_settings(img.pixels.data(), img.width, img.width, img.height, nullptr, &s);
        benchmark::DoNotOptimize(s);
    }
    label(state, img);
}

void BM_filter(benchmark::State &state) {
    const calvane::cli::Image img = calvane::cli::make_phantom(int(state.range(0)), int(state.range(1)));
    const calvane_settings s = settings_for(img);
    std::vector<uint8_t> frame = img.pixels, packed(frame.size());
    spfilter2(frame.data(), packed.data(), img.width, img.width, img.height, s.gradth, s.edge, s.sigma,
              s.coeffexp, 0, s.levels, 6);  // first call allocates
    for (auto _ : state) {
        state.PauseTiming();
        frame = img.pixels;
        state.ResumeTiming();
        spfilter2(frame.data(), packed.data(), img.width, img.width, img.height, s.gradth, s.edge, s.sigma,
                  s.coeffexp, 0, s.levels, 6);
    }
    label(state, img);
}

}  // namespace

BENCHMARK(BM_estimate)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_filter)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
