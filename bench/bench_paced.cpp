// Frame time at scanner pace, through the public API: the median and the
// 90th percentile of single calls made back to back and one every 33 ms,
// on the machine as it is and with busy-loop processes beside it.
//
//   bench_paced                     # all cases
//   bench_paced --benchmark_filter='load:0'
//
// args: pace in ms (0 = back to back), team size (0 = the default team, with
// dynamic adjustment; n = exactly n threads), busy-loop
// processes started for the run (each spins on one processor until killed).
// Counters per case: p50_ms, p90_ms (over the calls), minflt (page faults
// per call), nvcsw / nivcsw (voluntary / involuntary context switches of the
// process per call), threads (threads of the process after the run).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "calvane.h"
#include "testframes.hpp"
#include "thread_count.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Processes that keep `n` processors busy until the object goes away.
struct BusyLoad {
    std::vector<pid_t> pids;
    explicit BusyLoad(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t p = fork();
            if (p == 0) {
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (p > 0) pids.push_back(p);
        }
    }
    ~BusyLoad() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
};

using calvane_test::thread_count;

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_paced(benchmark::State &state) {
    const int pace_ms = int(state.range(0)), team = int(state.range(1)), load = int(state.range(2));
    const int w = 640, h = 480;
    const auto src = calvane_test::speckle_frame(w, h, 1);
    std::vector<uint8_t> frame = src, packed(src.size());
    calvane_stream *s = calvane_stream_create();
    calvane_stream_set_threads(s, team);
    auto call = [&] {
        calvane_stream_filter(s, frame.data(), packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4, 6);
    };
    BusyLoad busy(load);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the load settle
    for (int i = 0; i < 5; ++i) call();                           // first calls allocate

    std::vector<double> ms;
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    auto next = Clock::now();
    for (auto _ : state) {
        if (pace_ms) {
            next += std::chrono::milliseconds(pace_ms);
            std::this_thread::sleep_until(next);
        }
        const auto t0 = Clock::now();
        call();
        const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(sec);
        ms.push_back(sec * 1e3);
    }
    getrusage(RUSAGE_SELF, &r1);
    const double n = double(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.counters["minflt"] = double(r1.ru_minflt - r0.ru_minflt) / n;
    state.counters["nvcsw"] = double(r1.ru_nvcsw - r0.ru_nvcsw) / n;
    state.counters["nivcsw"] = double(r1.ru_nivcsw - r0.ru_nivcsw) / n;
    state.counters["threads"] = thread_count();
    state.counters["team"] = calvane_stream_set_threads(s, team);
    calvane_stream_destroy(s);
}

void cases(benchmark::internal::Benchmark *b) {
    for (int load : {0, 3})
        for (int team : {0, 8, 1}) {
            b->Args({0, team, load});
            b->Args({33, team, load});
        }
}

}  // namespace

BENCHMARK(BM_paced)
    ->Apply(cases)
    ->ArgNames({"pace", "team", "load"})
    ->Iterations(90)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
