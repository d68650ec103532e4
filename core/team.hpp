// A team of threads of our own: the calling thread plus size() - 1 workers
// that run the jobs it hands them (see parallel.hpp for how a job's steps
// are shared). Workers spin briefly after a job, so frames that follow each
// other closely find them awake, then sleep until the next job. A job never
// waits for a worker to wake up: the calling thread starts at once and
// sleeping workers join as they come.
//
// Jobs that come at a steady pace (a scanner's frame every 33 ms; see
// PaceTracker) are expected: sleeping workers wake up kPaceLead before the next one is due
// and wait for it awake until kPaceSlack after. Waking from sleep takes
// from tens of microseconds on an idle machine to a millisecond on a busy
// one, a large part of a frame that all threads filter in half a
// millisecond.
//
// How workers wait between jobs (CALVANE_WAIT_POLICY, read once when the
// library loads): passive (the default) as above; active keeps the workers
// of the last job spinning between jobs and inside them, until no job has
// come for 250 ms or while the machine has more runnable threads than
// processors (then they wait as passive ones) — a host that gives its
// processors to imaging trades their idle time for a steady frame time: a
// halted virtual processor takes up to a millisecond to run a woken thread.
//
// Nothing here throws or aborts: a thread that cannot be created leaves the
// team smaller (the calling thread alone at worst), which changes the time
// but never the bytes.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "parallel.hpp"

namespace calvane::core {

// The pace of a sequence of jobs: given each job's start, when the next one
// is expected (steady-clock nanoseconds), or 0 when they do not come at a
// steady pace (three intervals in a row between 2 and 250 ms, each within
// 1/8 of the one before).
class PaceTracker {
public:
    int64_t job_started(int64_t now_ns);

private:
    int64_t last_ns_ = 0, interval_ns_ = 0;
    int steady_ = 0;
};

enum class WaitPolicy { Passive, Active };
// The policy a CALVANE_WAIT_POLICY value names ("active" or "passive", any
// case); NULL, empty or anything else is passive.
WaitPolicy wait_policy_from(const char *value);
// The process's policy: CALVANE_WAIT_POLICY as it was when the library
// loaded.
WaitPolicy process_wait_policy();

// A piece of memory a job uses.
struct MemoryRange {
    const void *start;
    size_t bytes;
};
constexpr int kMaxWarmRanges = 40;

class Team {
public:
    Team() = default;
    Team(const Team &) = delete;
    Team &operator=(const Team &) = delete;
    ~Team() { stop_workers(); }

    // Makes the team `n` threads (the caller included, n >= 1), creating or
    // stopping workers as needed. Returns the size reached, which is smaller
    // than n when threads could not be created.
    int resize(int n);
    int size() const { return workers_ + 1; }

    // Dynamic adjustment (on by default): see run().
    void set_dynamic(bool on) { dynamic_.store(on, std::memory_order_relaxed); }

    // The team's wait policy (process_wait_policy() by default); takes
    // effect from the next job.
    void set_wait_policy(WaitPolicy p) { active_.store(p == WaitPolicy::Active, std::memory_order_relaxed); }
    WaitPolicy wait_policy() const { return active_.load() ? WaitPolicy::Active : WaitPolicy::Passive; }

    // Runs job(crew, ctx) on the calling thread and on each worker that joins
    // before the job ends; returns when the job is finished and no worker is
    // still inside it. One job at a time per team. With dynamic adjustment a
    // job uses at most as many threads as there are processors not taken by
    // other runnable threads of the system when it starts (read from
    // /proc/loadavg at most every 10 ms; our own awake workers are not
    // counted), so that on a loaded machine the team does not wait for its
    // own descheduled threads. At a steady pace a worker that wakes (or
    // spins) before the job looks, so that the calling thread, whose caches
    // are cold after its sleep, need not.
    using JobFn = void (*)(Crew &, void *);
    void run(JobFn job, void *ctx);

    // Runs a callable as a job.
    template <class F>
    void run(F &fn) {
        run([](Crew &c, void *f) { (*static_cast<F *>(f))(c); }, &fn);
    }

    // Where the team counts the system's runnable threads (for tests: a
    // function instead of /proc/loadavg; NULL: /proc/loadavg). Set it
    // before the team's first job.
    using RunnableFn = int (*)();
    void set_runnable_source(RunnableFn fn) { runnable_fn_ = fn ? fn : system_runnable_threads(); }

    // Threads created since the team was made, and workers asleep now (for
    // tests).
    long threads_created() const { return created_; }
    int workers_asleep() const { return sleepers_.load(); }

    // For benchmarks: jobs, the threads they were given (dynamic adjustment
    // included), the workers that joined, and the sum of the times from a
    // job's start to each join (how long a worker took to wake up or notice).
    // `warmups`: workers that woke up before an expected job and read their
    // share of the warm ranges.
    struct Stats {
        long jobs = 0, threads = 0, joins = 0;
        double join_delay_us = 0;
        long warmups = 0;
    };
    Stats stats() const {
        return {jobs_, threads_given_, joins_.load(), double(join_delay_ns_.load()) * 1e-3, warmups_.load()};
    }

    // Memory the next job will use (at most kMaxWarmRanges ranges; n = 0:
    // none). Workers that wake up before an expected job read their share of
    // it first (thread t of T the t-th T-th of each range, the part it takes
    // first at every step), so that a job at a scanner's pace finds its
    // planes in the caches instead of memory. Returns when no worker reads
    // the previous ranges any more: call it before that memory is freed.
    // Only the calling thread of run() calls it, between jobs.
    void set_warm_ranges(const MemoryRange *ranges, int n);

    // For benchmarks: jobs record what each thread did into `trace` (NULL:
    // no tracing) until it is set again; the caller clears it between jobs
    // and reads it after run() returns.
    void set_trace(JobTrace *trace) { trace_ = trace; }

    // When the next job is expected (steady-clock nanoseconds), 0 when jobs
    // do not come at a steady pace.
    int64_t next_job_expected_ns() const { return next_job_ns_.load(std::memory_order_relaxed); }

private:
    static void *worker_main(void *slot);
    void worker_loop(int index);
    int threads_for_next_job();
    void look_at_load(int64_t now, bool by_caller);
    bool keep_spinning(int home, int64_t now);
    bool crowded() const;
    int threads_expected() const;
    static RunnableFn system_runnable_threads();
    void stop_workers();
    void forget_workers_after_fork();
    void wait_for_job(int home, uint32_t last, int64_t &woke_ns);
    void warm_up(int home, uint32_t last);

    // state_: epoch of the current job (high 32 bits), a closed flag (no
    // more joining) and the number of workers inside the job (low 16 bits).
    static constexpr uint64_t kClosed = 1u << 16, kActive = kClosed - 1;
    std::atomic<uint64_t> state_{kClosed};
    std::atomic<uint32_t> wake_{0};  // futex word: bumped for every job and on stop
    std::atomic<int> sleepers_{0};   // workers asleep on wake_
    std::atomic<bool> stop_{false};
    JobFn job_ = nullptr;
    void *ctx_ = nullptr;
    std::atomic<int> team_{1};  // threads of the current job (at most size())
    uint32_t epoch_ = 0;
    // Counters to reset before the next job: the steps and team of the last.
    int steps_used_ = kMaxSteps, steps_team_ = kMaxTeamSize;
    StepCounters steps_[kMaxSteps];

    pthread_t threads_[kMaxTeamSize - 1];
    struct Slot {
        Team *team;
        int index;  // a worker of index i joins jobs of more than i + 1 threads
    } slots_[kMaxTeamSize - 1];
    int workers_ = 0;
    // Dynamic adjustment: the threads of other work that were runnable at
    // the last look (-1: unknown), when that was, whether the machine had
    // more runnable threads than processors, and our processors. Written by
    // the calling thread or by the worker of home 1 before an expected job.
    std::atomic<bool> dynamic_{true};
    std::atomic<int> others_{-1};
    std::atomic<int64_t> looked_at_ns_{0};
    std::atomic<bool> crowded_{false};
    std::atomic<int> processors_{1};
    std::atomic<int> live_workers_{0};  // workers started and not yet ended
    std::atomic<bool> active_{process_wait_policy() == WaitPolicy::Active};
    RunnableFn runnable_fn_ = system_runnable_threads();
    unsigned forks_ = 0;  // forks counted when the workers started
    long created_ = 0;
    long jobs_ = 0, threads_given_ = 0;
    std::atomic<long> joins_{0};
    std::atomic<int64_t> join_delay_ns_{0};
    std::atomic<int64_t> job_start_ns_{0};
    // The pace of jobs and the expected start of the next (0: none).
    PaceTracker pace_;
    std::atomic<int64_t> next_job_ns_{0};
    // The memory to warm up: written only while warm_on_ is false and no
    // worker is inside warm_up (warming_ == 0).
    MemoryRange warm_[kMaxWarmRanges] = {};
    int warm_count_ = 0;
    std::atomic<bool> warm_on_{false};
    std::atomic<int> warming_{0};
    std::atomic<long> warmups_{0};
    JobTrace *trace_ = nullptr;
};

}  // namespace calvane::core
