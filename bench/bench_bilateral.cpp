// spfilter2 next to the filter a user would otherwise reach for: OpenCV's
// bilateralFilter (d 9, sigma colour 75, sigma space 75), on the same
// 640x480 speckle frame, both on all cores, in one run. The two benchmarks
// are interleaved repetition by repetition so that both see the same
// machine state; at the end the medians and their ratio are printed.
//
//   bench_bilateral [--benchmark_repetitions=N] [--size=WxH]
#include <benchmark/benchmark.h>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "calvane.h"
#include "testframes.hpp"

namespace {

int g_w = 640, g_h = 480;

std::vector<uint8_t> source() { return calvane_test::speckle_frame(g_w, g_h, 1); }

// 4 levels, the 16-tap filter, edge map on: the settings of bench_cpu.
// `full_team`: a stream with a team of every processor, as OpenCV uses;
// otherwise spfilter2 with the library's default team (at most 10).
void run_spfilter2(benchmark::State &state, bool full_team) {
    const std::vector<uint8_t> src = source();
    std::vector<uint8_t> frame = src, packed(src.size());
    calvane_stream *stream = full_team ? calvane_stream_create() : nullptr;
    const int team =
        full_team ? calvane_stream_set_threads(stream, int32_t(std::thread::hardware_concurrency())) : 0;
    const auto call = [&] {
        if (stream)
            calvane_stream_filter(stream, frame.data(), packed.data(), g_w, g_w, g_h, 24, 0.2, 32, 0.5, 0, 4,
                                  6);
        else
            spfilter2(frame.data(), packed.data(), g_w, g_w, g_h, 24, 0.2, 32, 0.5, 0, 4, 6);
    };
    // The first calls of a stream allocate its buffers and start its team:
    // a cost per stream, not per frame, kept out of the timing.
    for (int i = 0; i < 3; ++i) call();
    for (auto _ : state) {
        state.PauseTiming();
        std::memcpy(frame.data(), src.data(), src.size());
        state.ResumeTiming();
        call();
        benchmark::DoNotOptimize(frame.data());
    }
    calvane_stream_destroy(stream);
    state.SetLabel(full_team ? std::to_string(team) + " threads" : "the default team");
}
void spfilter2_all_threads(benchmark::State &state) { run_spfilter2(state, true); }
void spfilter2_default_team(benchmark::State &state) { run_spfilter2(state, false); }

void bilateral_all_threads(benchmark::State &state) {
    const std::vector<uint8_t> src = source();
    const cv::Mat in(g_h, g_w, CV_8UC1, const_cast<uint8_t *>(src.data()));
    cv::Mat out(g_h, g_w, CV_8UC1);
    for (auto _ : state) {
        cv::bilateralFilter(in, out, 9, 75, 75);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetLabel(std::to_string(cv::getNumThreads()) + " OpenCV threads");
}

// The console report, plus the median real time of each benchmark.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    MedianReporter() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> median_ms;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median_ms[r.run_name.function_name] =
                    r.GetAdjustedRealTime() * 1e3 / benchmark::GetTimeUnitMultiplier(r.time_unit);
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char **argv) {
    // Defaults that make the comparison meaningful on a noisy machine; any
    // of them can be overridden on the command line.
    std::vector<char *> args(argv, argv + argc);
    std::vector<std::string> extra = {"--benchmark_repetitions=15",
                                      "--benchmark_enable_random_interleaving=true",
                                      "--benchmark_min_time=0.2"};
    for (int i = 1; i < argc; ++i)
        if (std::sscanf(argv[i], "--size=%dx%d", &g_w, &g_h) == 2) args[size_t(i)] = nullptr;
    std::vector<char *> all{args[0]};
    for (std::string &e : extra) all.push_back(e.data());
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i]) all.push_back(args[i]);
    int n = int(all.size());
    benchmark::Initialize(&n, all.data());

    const std::string size = std::to_string(g_w) + "x" + std::to_string(g_h);
    benchmark::RegisterBenchmark(("spfilter2/" + size).c_str(), spfilter2_all_threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("spfilter2_default_team/" + size).c_str(), spfilter2_default_team)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("bilateralFilter/" + size).c_str(), bilateral_all_threads)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    const auto a = reporter.median_ms.find("spfilter2/" + size);
    const auto b = reporter.median_ms.find("bilateralFilter/" + size);
    if (a == reporter.median_ms.end() || b == reporter.median_ms.end()) {
        std::printf("no medians (run with --benchmark_repetitions of 2 or more)\n");
        return 0;
    }
    std::printf("\nmedian spfilter2 %.3f ms, bilateralFilter %.3f ms: spfilter2 is %.2fx faster\n", a->second,
                b->second, b->second / a->second);
    return 0;
}
