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
// and from a trace of every call's steps (teams of more than one thread):
//   pre_us           from the call's start to the job's (settings, buffers,
//                    team size, warm ranges)
//   c_chunk_us       the calling thread's mean time per chunk of work
//   w_chunk_us       the workers' mean time per chunk
//   c_share          the fraction of a frame's chunks the calling thread did
//   tail_us          per call, the sum over steps of the time from the first
//                    thread running out of chunks to the last chunk's end
//                    (the team waiting for its slowest member)
//   c_last           the fraction of steps whose last chunk was the calling
//                    thread's
//
// BM_clock times a fixed chain of register-only arithmetic (no memory) on
// the calling thread, back to back and once every 33 ms: what a paced call
// loses to the processor's clock and the hypervisor rather than to caches.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdio>
#include <map>
#include <tuple>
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

// What the trace of one call says (see the counters above).
struct CallTrace {
    double ms = 0, pre_us = 0, c_work_us = 0, c_chunks = 0, w_work_us = 0, w_chunks = 0, tail_us = 0,
           c_last = 0, steps = 0, late_us = 0, threads = 0;
    CallTrace(const JobTrace &t, int64_t call_start_ns, double call_ms) : ms(call_ms), threads(t.threads) {
        pre_us = double(t.start_ns - call_start_ns) * 1e-3;
        for (int h = 1; h < t.threads; ++h) late_us = std::max(late_us, double(t.joined_ns[h]) * 1e-3);
        for (int s = 0; s < t.steps; ++s) {
            int64_t first = INT64_MAX, last = 0;
            int last_home = -1;
            for (int h = 0; h < t.threads; ++h) {
                const StepTrace &st = t.step[h][s];
                if (st.left_ns == 0 && st.worked_ns == 0) continue;  // not in this step
                const int chunks = st.own + st.others;
                const double us = double(st.worked_ns - st.arrived_ns) * 1e-3;
                (h == 0 ? c_work_us : w_work_us) += us;
                (h == 0 ? c_chunks : w_chunks) += chunks;
                if (chunks && st.worked_ns > last) last = st.worked_ns, last_home = h;
                first = std::min<int64_t>(first, st.worked_ns);
            }
            if (last_home >= 0) {
                tail_us += double(last - first) * 1e-3;
                c_last += last_home == 0;
                ++steps;
            }
        }
    }
};

// The trace counters, as means over all calls and (prefix "slow_") over the
// calls at or above the 90th percentile of the call time.
void report_traces(benchmark::State &state, std::vector<CallTrace> calls) {
    if (calls.empty()) return;
    std::sort(calls.begin(), calls.end(), [](const CallTrace &a, const CallTrace &b) { return a.ms < b.ms; });
    const auto report = [&](const char *prefix, size_t from) {
        CallTrace sum = calls[from];
        for (size_t i = from + 1; i < calls.size(); ++i) {
            const CallTrace &c = calls[i];
            sum.pre_us += c.pre_us, sum.c_work_us += c.c_work_us, sum.c_chunks += c.c_chunks;
            sum.w_work_us += c.w_work_us, sum.w_chunks += c.w_chunks, sum.tail_us += c.tail_us;
            sum.c_last += c.c_last, sum.steps += c.steps, sum.late_us += c.late_us, sum.threads += c.threads;
        }
        const double n = double(calls.size() - from);
        const std::string p = prefix;
        state.counters[p + "pre_us"] = sum.pre_us / n;
        state.counters[p + "c_chunk_us"] = sum.c_chunks ? sum.c_work_us / sum.c_chunks : 0;
        state.counters[p + "w_chunk_us"] = sum.w_chunks ? sum.w_work_us / sum.w_chunks : 0;
        state.counters[p + "c_share"] = sum.c_chunks / std::max(1.0, sum.c_chunks + sum.w_chunks);
        state.counters[p + "tail_us"] = sum.tail_us / n;
        state.counters[p + "c_last"] = sum.steps ? sum.c_last / sum.steps : 0;
        state.counters[p + "late_us"] = sum.late_us / n;
        state.counters[p + "threads"] = sum.threads / n;
    };
    report("", 0);
    report("slow_", std::min(calls.size() - 1, size_t(0.9 * double(calls.size()))));
}

void BM_paced(benchmark::State &state) {
    const int pace_ms = int(state.range(0)), team = int(state.range(1)), load = int(state.range(2));
    const bool cold = state.range(3) != 0;
    const WaitPolicy policy = state.range(4) ? WaitPolicy::Active : WaitPolicy::Passive;
    const int w = 640, h = 480;
    const auto src = calvane_test::speckle_frame(w, h, 1);
    std::vector<uint8_t> frame = src, packed(src.size());
    HeldBuffers held;
    const Path path = path_from_flags(detect_cpu_flags());
    const CallArgs args{frame.data(), packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4, 6};
    held.team.set_wait_policy(policy);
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
    std::vector<JobTrace> trace(1);
    held.team.set_trace(&trace[0]);
    std::vector<CallTrace> traces;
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
        std::memset(static_cast<void *>(&trace[0]), 0, sizeof(JobTrace));
        const auto start = Clock::now();
        call();
        const double sec = std::chrono::duration<double>(Clock::now() - start).count();
        if (trace[0].threads > 0)
            traces.emplace_back(
                trace[0],
                std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count(),
                sec * 1e3);
        state.SetIterationTime(sec);
        ms.push_back(sec * 1e3);
        const long threads = held.team.stats().threads - threads_before;
        resized += last_threads >= 0 && threads != last_threads;
        last_threads = threads;
    }
    getrusage(RUSAGE_SELF, &r1);
    held.team.set_trace(nullptr);
    report_traces(state, traces);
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

// A chain of dependent multiply-adds: the same instructions every time.
void BM_clock(benchmark::State &state) {
    const int pace_ms = int(state.range(0));
    std::vector<double> us;
    auto next = Clock::now();
    uint64_t x = 1;
    for (auto _ : state) {
        if (pace_ms) {
            next += std::chrono::milliseconds(pace_ms);
            std::this_thread::sleep_until(next);
        }
        const auto start = Clock::now();
        for (int i = 0; i < 1000000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
        benchmark::DoNotOptimize(x);
        const double sec = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(sec);
        us.push_back(sec * 1e6);
    }
    state.counters["p50_us"] = percentile(us, 0.5);
    state.counters["p90_us"] = percentile(us, 0.9);
}
BENCHMARK(BM_clock)->Arg(0)->Arg(33)->ArgName("pace")->Iterations(90)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

void cases(benchmark::internal::Benchmark *b) {
    for (int load : {0, 3})
        for (int team : {0, 8, 1}) {
            b->Args({0, team, load, 0, 0});
            b->Args({0, team, load, 1, 0});
            b->Args({33, team, load, 0, 0});
            if (team != 1) {  // the wait policy is the workers'
                b->Args({0, team, load, 0, 1});
                b->Args({33, team, load, 0, 1});
            }
        }
}

// The console report, and per team and load the figures of the three cases
// side by side: the target is a paced p90 at most 2x the back-to-back median.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    // Where a call's time went, from the trace (see the counters above).
    struct Trace {
        double pre_us = 0, c_chunk_us = 0, w_chunk_us = 0, c_share = 0, tail_us = 0, c_last = 0, late_us = 0,
               threads = 0;
    };
    struct Row {
        double b2b_p50 = -1, cold_p50 = -1, paced_p50 = -1, paced_p90 = -1, join_us = 0, joins = 0, team = 0,
               resized = 0, minflt = 0, warmups = 0;
        Trace b2b, paced, slow;
    };
    std::map<std::tuple<int, int, int>, Row> rows;  // (active, team, load)
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            int pace = 0, team = 0, load = 0, cold = 0, active = 0;
            if (std::sscanf(r.run_name.args.c_str(), "pace:%d/team:%d/load:%d/cold:%d/active:%d", &pace,
                            &team, &load, &cold, &active) < 1)
                continue;
            const auto c = [&](const char *name) {
                const auto it = r.counters.find(name);
                return it == r.counters.end() ? 0.0 : double(it->second);
            };
            if (r.run_name.function_name == "BM_clock") {
                (pace ? clock_paced_us : clock_b2b_us) = c("p50_us");
                continue;
            }
            Row &row = rows[{active, team, load}];
            const auto trace = [&](std::string p) {
                return Trace{c((p + "pre_us").c_str()),     c((p + "c_chunk_us").c_str()),
                             c((p + "w_chunk_us").c_str()), c((p + "c_share").c_str()),
                             c((p + "tail_us").c_str()),    c((p + "c_last").c_str()),
                             c((p + "late_us").c_str()),    c((p + "threads").c_str())};
            };
            if (pace == 0 && !cold) row.b2b = trace("");
            if (pace > 0) row.paced = trace(""), row.slow = trace("slow_");
            if (pace == 0 && !cold) row.b2b_p50 = c("p50_ms");
            if (pace == 0 && cold) row.cold_p50 = c("p50_ms");
            if (active) row.cold_p50 = rows[{0, team, load}].cold_p50;  // the cache is the same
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
            "\npolicy   team     load  b2b p50  cold p50  paced p50  paced p90  p90/b2b  <=2x  "
            "| paced: threads joins join_us warmups resized faults\n");
        for (const auto &[key, r] : rows) {
            if (r.b2b_p50 <= 0 || r.paced_p90 <= 0) continue;
            const double ratio = r.paced_p90 / r.b2b_p50;
            std::printf(
                "%-7s  %-7s  %4d  %7.3f  %8.3f  %9.3f  %9.3f  %6.2fx  %-4s  | %7.1f %5.1f %7.0f %7.1f %7.2f "
                "%6.2f\n",
                std::get<0>(key) ? "active" : "passive", team_name(std::get<1>(key)).c_str(),
                std::get<2>(key), r.b2b_p50, r.cold_p50, r.paced_p50, r.paced_p90, ratio,
                ratio <= 2.0 ? "yes" : "no", r.team, r.joins, r.join_us, r.warmups, r.resized, r.minflt);
        }
        std::printf(
            "\nfrom a trace of every call, means per call back to back | paced | the slowest tenth of "
            "paced:\n"
            "  pre_us      setup before the job\n"
            "  c_chunk_us  time per chunk of the calling thread, w_chunk_us the same for the workers\n"
            "  c_share     the calling thread's share of the chunks\n"
            "  tail_us     the time steps waited for their last chunk (summed over the steps)\n"
            "  c_last      the fraction of steps whose last chunk was the calling thread's\n"
            "  late_us     the last worker's join after the job's start\n"
            "  threads     the threads a call was given\n"
            "policy   team     load  pre_us            c_chunk_us        w_chunk_us        c_share           "
            "tail_us           c_last            late_us           threads\n");
        for (const auto &[key, r] : rows) {
            if (r.b2b_p50 <= 0 || r.paced_p90 <= 0 || r.paced.c_share <= 0) continue;
            const Trace &a = r.b2b, &b = r.paced, &c = r.slow;
            std::printf(
                "%-7s  %-7s  %4d  %4.0f|%4.0f|%4.0f    %4.1f|%4.1f|%4.1f    %4.1f|%4.1f|%4.1f    "
                "%4.2f|%4.2f|%4.2f    %4.0f|%4.0f|%4.0f    %4.2f|%4.2f|%4.2f    %4.0f|%4.0f|%4.0f    "
                "%4.1f|%4.1f|%4.1f\n",
                std::get<0>(key) ? "active" : "passive", team_name(std::get<1>(key)).c_str(),
                std::get<2>(key), a.pre_us, b.pre_us, c.pre_us, a.c_chunk_us, b.c_chunk_us, c.c_chunk_us,
                a.w_chunk_us, b.w_chunk_us, c.w_chunk_us, a.c_share, b.c_share, c.c_share, a.tail_us,
                b.tail_us, c.tail_us, a.c_last, b.c_last, c.c_last, a.late_us, b.late_us, c.late_us,
                a.threads, b.threads, c.threads);
        }
        if (clock_b2b_us > 0 && clock_paced_us > 0)
            std::printf(
                "\nregister-only arithmetic on the calling thread: %.1f us back to back, %.1f us paced "
                "(%.2fx)\n",
                clock_b2b_us, clock_paced_us, clock_paced_us / clock_b2b_us);
        std::printf(
            "(ms; cold: back to back with the planes flushed from every cache before each call; "
            "load: busy loops added; machine load average %s)\n",
            load_average().c_str());
    }
    double clock_b2b_us = 0, clock_paced_us = 0;

private:
    static std::string team_name(int team) { return team ? std::to_string(team) : "default"; }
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
    ->ArgNames({"pace", "team", "load", "cold", "active"})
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
