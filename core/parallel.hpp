// Work splitting inside one job of a Team (team.hpp). Every thread of the
// job runs the same sequence of steps; a step's lines are cut into chunks,
// threads take chunks until none is left, and a thread leaves the step when
// every chunk is done. Each thread of the team has a home share of every
// step's chunks (thread t of T: the t-th T-th of the lines, the same part of
// the image at every step and every frame, so that the rows it wrote are
// still in its own cache when it reads them again); it takes its own
// chunks first, then those of the others not yet taken. A thread that joins
// late (woken from sleep, or preempted by another process) takes fewer
// chunks instead of holding the others up at a barrier. Each line is
// computed the same way whichever thread takes it and wherever the chunks
// are cut, so results never depend on the team size or on who did what.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace calvane::core {

// Team size a call gets by default: one thread per processor the process may
// run on, at most kMaxTeam.
constexpr int kMaxTeam = 10;
int default_team_size();

// Largest team a stream may ask for.
constexpr int kMaxTeamSize = 64;

// The progress of one step of a job: chunks taken from each thread's home
// share (counted from the share's start; a count may pass the share's size
// by at most one per thread that looked), chunks finished, and the threads
// asleep until the step is finished.
struct alignas(64) StepCounters {
    std::atomic<uint8_t> taken[kMaxTeamSize] = {};
    std::atomic<uint32_t> done{0};  // also the futex word the sleepers wait on
    std::atomic<int> sleepers{0};
};

// `count` more chunks of the step are done: wakes the step's sleepers when
// these were the last ones.
void finish_chunks(StepCounters &s, long count, long chunks);
// Returns when every chunk of the step is done: spins for a few
// microseconds (steps of a frame are short), then sleeps, so that a thread
// that was descheduled in the middle of a chunk gets the processor back
// instead of sharing it with threads that only wait for it. With `spin`
// (the active wait policy on a machine that is not crowded) it never
// sleeps: after those microseconds it yields the processor between looks,
// and no thread of the job waits for a halted processor to wake.
void wait_for_step(StepCounters &s, long chunks, bool spin);
// Steps of the longest job (the frame at kMaxLevels levels needs 40).
constexpr int kMaxSteps = 128;

void yield_processor();

// For benchmarks: what one thread did in one step of a traced job, in
// steady-clock nanoseconds from the job's start (0: the thread was not in
// the step), and the chunks it took from its own share and from others'.
struct StepTrace {
    int64_t arrived_ns, worked_ns, left_ns;
    int32_t own, others;
};
// A traced job: per thread (home 0 is the calling thread) when it joined
// and when it last woke from sleep before it (negative: before the job
// started; 0: not recorded), and its steps.
struct JobTrace {
    int64_t start_ns;
    int threads, steps;
    int64_t joined_ns[kMaxTeamSize], woke_ns[kMaxTeamSize];
    StepTrace step[kMaxTeamSize][kMaxSteps];
};
int64_t steady_now_ns();

// Waits, spinning first and then yielding the processor, until ready().
template <class Ready>
inline void wait_until(Ready &&ready) {
    for (int i = 0; !ready(); ++i) {
        if (i < 2000) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        } else {
            yield_processor();
        }
    }
}

// One thread's view of a job. A Crew without counters is the calling
// thread alone: every step runs at once, in one piece.
class Crew {
public:
    Crew() = default;
    // `home`: this thread's place in the team, 0 .. team - 1.
    // `spin`: wait for steps under the active wait policy.
    Crew(StepCounters *steps, int team, int home, bool spin = false, JobTrace *trace = nullptr)
        : steps_(steps), team_(team), home_(home), spin_(spin), trace_(trace) {}

    int team() const { return team_; }
    int steps_used() const { return next_; }

    // Lines [0, n) in chunks; fn(a, b) handles lines [a, b).
    template <class F>
    void split_lines(long n, F &&fn) {
        const long chunks = chunk_count(n);
        step(chunks, [&](long c) { fn(n * c / chunks, n * (c + 1) / chunks); });
    }

    // fn() on one thread of the job.
    template <class F>
    void once(F &&fn) {
        step(1, [&](long) { fn(); });
    }

    // The next step is the job's last: a worker leaves it as soon as no
    // chunk is left to take instead of waiting for the others' chunks, so
    // that the job's end does not wait for a worker that went to sleep in
    // it. The calling thread of Team::run (home 0) still waits for every
    // chunk, and run() for every worker to leave.
    void next_step_is_last() { last_ = next_; }

private:
    // At most kChunksPerThread per thread, so that a share's count fits its
    // counter.
    static constexpr long kChunksPerThread = 4;
    static_assert(kChunksPerThread + kMaxTeamSize < 256, "a share's count must fit in a byte");
    long chunk_count(long n) const {
        const long most = kChunksPerThread * team_;  // a few chunks per thread balance the load
        return n < most ? n : most;
    }

    template <class F>
    void step(long chunks, F &&chunk) {
        if (!steps_) {
            for (long c = 0; c < chunks; ++c) chunk(c);
            return;
        }
        const bool last = next_ == last_;
        StepTrace *trace = trace_ ? &trace_->step[home_][next_] : nullptr;
        if (trace) trace->arrived_ns = steady_now_ns() - trace_->start_ns;
        StepCounters &s = steps_[next_++];
        // The home share first, then the others' in turn. The chunks done
        // are counted once at the end: the step ends only when all are.
        long done = 0, own = 0;
        for (int k = 0, t = home_; k < team_; ++k, t = t + 1 < team_ ? t + 1 : 0) {
            const long first = chunks * t / team_, size = chunks * (t + 1) / team_ - first;
            std::atomic<uint8_t> &taken = s.taken[t];
            for (long i; taken.load(std::memory_order_relaxed) < size &&
                         (i = taken.fetch_add(1, std::memory_order_relaxed)) < size;) {
                chunk(first + i);
                ++done;
            }
            if (k == 0) own = done;
        }
        if (trace) {
            trace->worked_ns = steady_now_ns() - trace_->start_ns;
            trace->own = int32_t(own);
            trace->others = int32_t(done - own);
        }
        if (done) finish_chunks(s, done, chunks);
        if (!last || home_ == 0) wait_for_step(s, chunks, spin_);
        if (trace) trace->left_ns = steady_now_ns() - trace_->start_ns;
    }

    StepCounters *steps_ = nullptr;
    int team_ = 1;
    int home_ = 0;
    bool spin_ = false;
    JobTrace *trace_ = nullptr;
    int next_ = 0;   // index of the next step
    int last_ = -1;  // index of the job's last step, when known
};

}  // namespace calvane::core
