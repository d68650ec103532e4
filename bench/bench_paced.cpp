// Frame time at scanner pace, and where it goes: the median and the 90th
// percentile of single calls made back to back and one every 33 ms, on the
// machine as it is and with busy-loop processes beside it, through the same
// call spfilter2 makes (its code path, held buffers and team).
//
//   bench_paced                     # all cases
//   bench_paced --benchmark_filter='load:0'
//
// args: pace in ms (0 = back to back), team size (0 = the default team, with
// dynamic adjustment; n = exactly n threads), busy-loop processes started
// for the run (each spins on one processor until killed), and cold (1: the
// planes are flushed from every cache before each call, outside the timed
// part: what the cache alone costs, without any sleeping thread).
//
// Counters per case, per call:
//   p50_ms, p90_ms   the median and 90th percentile of the call time
//   team             threads a call was given (after dynamic adjustment)
//   resized          fraction of calls given another team size than the one
//                    before (dynamic adjustment changing its mind)
//   joins, join_us   workers that joined a call, and the mean time from the
//                    call's start to a join (waking up or noticing the call)
//   warmups          workers that woke up before the call was due and read
//                    their share of its planes
//   minflt           page faults
//   nvcsw / nivcsw   voluntary / involuntary context switches of the process
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpufeatures.hpp"
#include "geometry.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::core;
using calvane::cpu::CallArgs;
using calvane::cpu::filter_frame;
using calvane::cpu::HeldBuffers;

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

double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// Writes every cache line of [p, p + bytes) back and out of every cache.
void flush_from_caches(const void *p, size_t bytes) {
    const char *c = static_cast<const char *>(p);
    for (size_t i = 0; i < bytes; i += 64) __builtin_ia32_clflush(c + i);
    __builtin_ia32_mfence();
}

void BM_paced(benchmark::State &state) {
    const int pace_ms = int(state.range(0)), team = int(state.range(1)), load = int(state.range(2));
    const bool cold = state.range(3) != 0;
    const int w = 640, h = 480;
    const auto src = calvane_test::speckle_frame(w, h, 1);
    std::vector<uint8_t> frame = src, packed(src.size());
    HeldBuffers held;
    const Path path = path_from_flags(detect_cpu_flags());
    const CallArgs args{frame.data(), packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4, 6};
    const auto call = [&] { filter_frame(held, path, args, team); };
    BusyLoad busy(load);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the load settle
    for (int i = 0; i < 5; ++i) call();                           // first calls allocate
    const PlaneLayout layout = plane_layout(w, h, held.levels);

    std::vector<double> ms;
    rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    const Team::Stats t0 = held.team.stats();
    long last_threads = -1, resized = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        if (cold) {
            flush_from_caches(held.block, layout.total * sizeof(float));
            flush_from_caches(held.noedge, layout.plane);
        }
        if (pace_ms) {
            next += std::chrono::milliseconds(pace_ms);
            std::this_thread::sleep_until(next);
        }
        const long threads_before = held.team.stats().threads;
        const auto start = Clock::now();
        call();
        const double sec = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(sec);
        ms.push_back(sec * 1e3);
        const long threads = held.team.stats().threads - threads_before;
        resized += last_threads >= 0 && threads != last_threads;
        last_threads = threads;
    }
    getrusage(RUSAGE_SELF, &r1);
    const Team::Stats t1 = held.team.stats();
    const double n = double(ms.size());
    state.counters["p50_ms"] = percentile(ms, 0.5);
    state.counters["p90_ms"] = percentile(ms, 0.9);
    state.counters["team"] = double(t1.threads - t0.threads) / n;
    state.counters["resized"] = double(resized) / n;
    state.counters["joins"] = double(t1.joins - t0.joins) / n;
    state.counters["warmups"] = double(t1.warmups - t0.warmups) / n;
    if (t1.joins > t0.joins)
        state.counters["join_us"] = (t1.join_delay_us - t0.join_delay_us) / double(t1.joins - t0.joins);
    state.counters["minflt"] = double(r1.ru_minflt - r0.ru_minflt) / n;
    state.counters["nvcsw"] = double(r1.ru_nvcsw - r0.ru_nvcsw) / n;
    state.counters["nivcsw"] = double(r1.ru_nivcsw - r0.ru_nivcsw) / n;
}

void cases(benchmark::internal::Benchmark *b) {
    for (int load : {0, 3})
        for (int team : {0, 8, 1}) {
            b->Args({0, team, load, 0});
            b->Args({0, team, load, 1});
            b->Args({33, team, load, 0});
        }
}

// The console report, and per team and load the figures of the three cases
// side by side: the target is a paced p90 at most 2x the back-to-back median.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    struct Row {
        double b2b_p50 = -1, cold_p50 = -1, paced_p50 = -1, paced_p90 = -1, join_us = 0, joins = 0, team = 0,
               resized = 0, minflt = 0, warmups = 0;
    };
    std::map<std::pair<int, int>, Row> rows;  // (team, load)
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            int pace = 0, team = 0, load = 0, cold = 0;
            if (std::sscanf(r.run_name.args.c_str(), "pace:%d/team:%d/load:%d/cold:%d", &pace, &team, &load,
                            &cold) != 4)
                continue;
            const auto c = [&](const char *name) {
                const auto it = r.counters.find(name);
                return it == r.counters.end() ? 0.0 : double(it->second);
            };
            Row &row = rows[{team, load}];
            if (pace == 0 && !cold) row.b2b_p50 = c("p50_ms");
            if (pace == 0 && cold) row.cold_p50 = c("p50_ms");
            if (pace > 0) {
                row.paced_p50 = c("p50_ms");
                row.paced_p90 = c("p90_ms");
                row.join_us = c("join_us");
                row.joins = c("joins");
                row.team = c("team");
                row.resized = c("resized");
                row.minflt = c("minflt");
                row.warmups = c("warmups");
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void print_summary() const {
        std::printf(
            "\nteam     load  b2b p50  cold p50  paced p50  paced p90  p90/b2b  <=2x  "
            "| paced: threads joins join_us warmups resized faults\n");
        for (const auto &[key, r] : rows) {
            if (r.b2b_p50 <= 0 || r.paced_p90 <= 0) continue;
            const double ratio = r.paced_p90 / r.b2b_p50;
            std::printf(
                "%-7s  %4d  %7.3f  %8.3f  %9.3f  %9.3f  %6.2fx  %-4s  | %7.1f %5.1f %7.0f %7.1f %7.2f "
                "%6.2f\n",
                key.first ? std::to_string(key.first).c_str() : "default", key.second, r.b2b_p50, r.cold_p50,
                r.paced_p50, r.paced_p90, ratio, ratio <= 2.0 ? "yes" : "no", r.team, r.joins, r.join_us,
                r.warmups, r.resized, r.minflt);
        }
        std::printf(
            "(ms; cold: back to back with the planes flushed from every cache before each call; "
            "load: busy loops added; machine load average %s)\n",
            load_average().c_str());
    }

private:
    static std::string load_average() {
        char buf[64] = "?";
        if (FILE *f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(buf, sizeof buf, f)) buf[0] = '\0';
            std::fclose(f);
        }
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

}  // namespace

BENCHMARK(BM_paced)
    ->Apply(cases)
    ->ArgNames({"pace", "team", "load", "cold"})
    ->Iterations(90)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_summary();
    return 0;
}
