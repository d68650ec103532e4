// The imaging-mode variants next to spfilter2 on the SSE path (the path the
// variants run), on 320x240 and 640x480 frames: the difference is what the
// variants pay for allocating their buffers on every call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "calvane.h"
#include "state.hpp"
#include "testframes.hpp"

namespace {

// One set of filter settings for all four variants, so their times differ only in the function
// called.
constexpr int kLevels = 4, kFiltertype = 6, kGradth = 4;
constexpr double kEdge = 0.2, kSigma = 8.0, kCoeffexp = 0.5;

enum class Which { spfilter2_sse, pdi, cfm, m };

void run(benchmark::State &state, Which which) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::vector<uint8_t> src = calvane_test::speckle_frame(w, h, 1);
    std::vector<uint8_t> frame(src.size()), packed(src.size());
    // Sized once, outside the timed loop, from the same width, height, levels and filter type as
    // the calls; only the spfilter2m case reads it.
    std::vector<float> work(spfilter2m_workarea_floats(w, h, 0, kLevels, kFiltertype));
    // Declared outside the loop, so whatever it holds carries over from one iteration to the next.
    calvane::cpu::HeldBuffers held;
    for (auto _ : state) {
        // The frame is refilled from src before every call and inside the timed region, so each
        // variant pays the same copy.
        std::memcpy(frame.data(), src.data(), src.size());
        switch (which) {
            case Which::spfilter2_sse:
                calvane::cpu::filter_frame(held, calvane::core::Path::SSE,
                                           {frame.data(), packed.data(), w, w, h, kGradth, kEdge, kSigma,
                                            kCoeffexp, 0, kLevels, kFiltertype});
                break;
            case Which::pdi:
                spfilter2pdi(frame.data(), packed.data(), w, w, h, kGradth, kEdge, kSigma, kCoeffexp, 0,
                             kLevels, kFiltertype);
                break;
            case Which::cfm:
                spfilter2cfm(frame.data(), packed.data(), w, w, h, kGradth, kEdge, kSigma, kCoeffexp, 0,
                             kLevels, kFiltertype);
                break;
            case Which::m:
                spfilter2m(frame.data(), packed.data(), work.data(), w, w, h, kGradth, kEdge, kSigma,
                           kCoeffexp, 0, kLevels, kFiltertype);
                break;
        }
        benchmark::DoNotOptimize(frame.data());
        // Makes the compiler treat all pending writes as visible, so the filter's stores cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
}

void sizes(benchmark::internal::Benchmark *b) {
    // Wall-clock time, not CPU time of the calling thread.
    b->Args({320, 240})->Args({640, 480})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Each registration passes its Which value to run and adds the two frame sizes.
BENCHMARK_CAPTURE(run, spfilter2_sse, Which::spfilter2_sse)->Apply(sizes);
BENCHMARK_CAPTURE(run, spfilter2pdi, Which::pdi)->Apply(sizes);
BENCHMARK_CAPTURE(run, spfilter2cfm, Which::cfm)->Apply(sizes);
BENCHMARK_CAPTURE(run, spfilter2m, Which::m)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
