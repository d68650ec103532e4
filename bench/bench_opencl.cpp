// spfilter2imcl on the platform's CPU device next to spfilter2 on the same
// frames. "first" is the first call of the process (context, program from the
// cache beside the library or built from the source, kernels, buffer set);
// the other figures are steady state.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "calvane.h"
#include "testframes.hpp"

namespace {

void opencl(benchmark::State &st, int w, int h) {
    const auto in = calvane_test::speckle_frame(w, h, 1);
    auto f = in;
    std::vector<uint8_t> block(spfilter2imcl_hostblock_size(w, h, 0, 4));
    for (auto _ : st) {
        f = in;
        if (spfilter2imcl(f.data(), nullptr, block.data(), nullptr, nullptr, w, w, h, 3, 0.8, 2.0, 0.5, 0,
                          4) != 0)
            st.SkipWithError("spfilter2imcl failed");
        benchmark::DoNotOptimize(f.data());
    }
}

void cpu(benchmark::State &st, int w, int h) {
    const auto in = calvane_test::speckle_frame(w, h, 1);
    auto f = in;
    std::vector<uint8_t> packed(size_t(w) * h);
    for (auto _ : st) {
        f = in;
        spfilter2(f.data(), packed.data(), w, w, h, 3, 0.8, 2.0, 0.5, 0, 4, 6);
        benchmark::DoNotOptimize(f.data());
    }
}

}  // namespace

// Registered first so that it runs first: one iteration, the first call.
BENCHMARK_CAPTURE(opencl, first_640x480, 640, 480)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencl, first_1024x1024, 1024, 1024)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(opencl, 640x480, 640, 480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cpu, 640x480, 640, 480)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(opencl, 1024x1024, 1024, 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(cpu, 1024x1024, 1024, 1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
