// spfilter2imcl on the platform's CPU device next to spfilter2 on the same
// frames. "first" is the first call of the process (context, program from the
// cache beside the library or built from the source, kernels, buffer set);
// the other figures are steady state.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "calvane.h"

namespace {

std::vector<uint8_t> frame(int w, int h) {
    std::vector<uint8_t> f(size_t(w) * h);
    uint32_t s = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            float base = x > w * 2 / 3 ? 150.0f : 60.0f + 80.0f * x / w;
            float speckle = -std::log(1.0f - 0.999f * float(s >> 8) / 16777216.0f);
            float v = base * (0.3f + 0.7f * speckle);
            f[size_t(y) * w + x] = uint8_t(v > 255.0f ? 255.0f : v);
        }
    return f;
}

void opencl(benchmark::State &st, int w, int h) {
    const auto in = frame(w, h);
    auto f = in;
    std::vector<uint8_t> block(spfilter2imcl_hostblock_size(w, h, 0, 4));
    for (auto _ : st) {
        f = in;
        if (spfilter2imcl(f.data(), nullptr, block.data(), nullptr, nullptr, w, w, h, 3, 0.8, 2.0, 0.5, 0, 4) != 0)
            st.SkipWithError("spfilter2imcl failed");
        benchmark::DoNotOptimize(f.data());
    }
}

void cpu(benchmark::State &st, int w, int h) {
    // libcalvane lets the OpenMP runtime size its team from the 15-minute load
    // average, which the OpenCL runs just before have raised; the reference
    // is the full team the library takes on an idle machine.
    omp_set_dynamic(0);
    const auto in = frame(w, h);
    auto f = in;
    std::vector<uint8_t> packed(size_t(w) * h);
    for (auto _ : st) {
        f = in;
        spfilter2(f.data(), packed.data(), w, w, h, 3, 0.8, 2.0, 0.5, 0, 4, 6);
        benchmark::DoNotOptimize(f.data());
    }
    omp_set_dynamic(1);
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
