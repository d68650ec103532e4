#include "team.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <strings.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace calvane::core {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker stays awake after a job. Frames back to back (a cine
// loop, a batch) find the team awake; a scanner's frame every 33 ms finds it
// asleep, and the calling thread starts without it.
constexpr auto kIdleSpin = std::chrono::microseconds(200);
// Jobs at a steady pace: the intervals that count as a pace, how far they
// may differ (a fraction 1/kPaceTolerance), how long before an expected job
// sleeping workers wake up and how long after it they wait for it awake.
// The lead covers a wake-up on a busy machine; the cost is about 2 ms of
// spinning per worker and job (some 6% of a processor at 33 ms).
constexpr int64_t kPaceMinNs = 2'000'000, kPaceMaxNs = 250'000'000;
constexpr int64_t kPaceTolerance = 8;
constexpr int64_t kPaceLeadNs = 1'000'000, kPaceSlackNs = 1'000'000;
// Active wait policy: workers spin until no job has come for this long (a
// frozen scanner image, a host that stopped filtering), checking every
// kActiveCheck whether to go on.
constexpr int64_t kActiveIdleNs = 250'000'000;
constexpr auto kActiveCheck = std::chrono::microseconds(20);
// How long a thread spins at the end of a step before it sleeps: longer
// than a step of a frame takes when every thread runs, far shorter than a
// scheduler's time slice.
constexpr auto kStepSpin = std::chrono::microseconds(30);
// Workers' stacks: the kernels keep line buffers of some 12 KB on the stack.
constexpr size_t kWorkerStack = size_t(2) << 20;

void futex_wait(std::atomic<uint32_t> &word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// As futex_wait, for at most `ns` nanoseconds.
void futex_wait_for(std::atomic<uint32_t> &word, uint32_t seen, int64_t ns) {
    const timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, &t, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline uint32_t epoch_of(uint64_t state) { return uint32_t(state >> 32); }

inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A child process of fork() has only the thread that forked: every team's
// workers are gone there. Teams compare this count with the one at which
// they started theirs and start new ones instead of waiting for the dead.
std::atomic<unsigned> g_forks{0};
void count_fork_in_child() { g_forks.fetch_add(1); }

}  // namespace

void yield_processor() { sched_yield(); }

int64_t steady_now_ns() { return now_ns(); }

void finish_chunks(StepCounters &s, long count, long chunks) {
    if (long(s.done.fetch_add(uint32_t(count)) + count) == chunks && s.sleepers.load() > 0)
        futex_wake_all(s.done);
}

void wait_for_step(StepCounters &s, long chunks, bool spin) {
    const auto finished = [&] { return long(s.done.load(std::memory_order_acquire)) >= chunks; };
    if (finished()) return;
    const auto spin_until = Clock::now() + kStepSpin;
    for (int i = 1; !finished(); ++i) {
        pause_briefly();
        if (i % 64 == 0 && Clock::now() > spin_until) {
            if (!spin) break;
            yield_processor();
        }
    }
    for (;;) {
        const uint32_t seen = s.done.load();
        if (long(seen) >= chunks) return;
        s.sleepers.fetch_add(1);
        futex_wait(s.done, seen);
        s.sleepers.fetch_sub(1);
    }
}

namespace {

// Processors this process may run on.
int processors_available() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
}

// Threads of the whole system that are runnable now (the fourth field of
// /proc/loadavg, "running/total"), or -1.
int runnable_threads() {
    const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[128];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    const char *p = buf;
    for (int field = 0; field < 3 && p; ++field) {
        p = std::strchr(p, ' ');
        if (p) ++p;
    }
    if (!p) return -1;
    char *end = nullptr;
    const long running = std::strtol(p, &end, 10);
    return end != p && *end == '/' && running >= 0 && running < INT_MAX ? int(running) : -1;
}

constexpr int64_t kLookEveryNs = 10'000'000;

}  // namespace

WaitPolicy wait_policy_from(const char *value) {
    return value && strcasecmp(value, "active") == 0 ? WaitPolicy::Active : WaitPolicy::Passive;
}

WaitPolicy process_wait_policy() {
    static const WaitPolicy policy = wait_policy_from(std::getenv("CALVANE_WAIT_POLICY"));
    return policy;
}

namespace {
// Read when the library loads, not when a host thread changes the
// environment later.
const WaitPolicy g_policy_at_load = process_wait_policy();
}  // namespace

Team::RunnableFn Team::system_runnable_threads() { return runnable_threads; }

int default_team_size() {
    const int n = processors_available();
    return n < kMaxTeam ? n : kMaxTeam;
}

// Counts the runnable threads of other work. Our own are the workers awake
// at this moment (spinning ones included) and, when the calling thread
// looks, itself; a worker looking before a job cannot tell whether the
// calling thread runs, and counts it as other work (one thread fewer at
// worst).
void Team::look_at_load(int64_t now, bool by_caller) {
    looked_at_ns_.store(now, std::memory_order_relaxed);
    const int running = runnable_fn_();
    const int ours = (by_caller ? 1 : 0) + live_workers_.load() - sleepers_.load();
    others_.store(running < 0 ? -1 : (running > ours ? running - ours : 0), std::memory_order_relaxed);
    // The calling thread runs when the job comes, whether or not it runs now.
    crowded_.store(running + (by_caller ? 0 : 1) > processors_.load(std::memory_order_relaxed),
                   std::memory_order_relaxed);
}

int Team::threads_for_next_job() {
    const int full = workers_ + 1;
    if (!dynamic_.load(std::memory_order_relaxed)) return full;
    const int64_t now = now_ns(), looked = looked_at_ns_.load(std::memory_order_relaxed);
    if (looked == 0 || now - looked >= kLookEveryNs) look_at_load(now, true);
    const int others = others_.load(std::memory_order_relaxed);
    if (others < 0) return full;
    const int free = processors_.load(std::memory_order_relaxed) - others;
    return free < 1 ? 1 : (free < full ? free : full);
}

void Team::forget_workers_after_fork() {
    if (workers_ == 0 || forks_ == g_forks.load()) return;
    workers_ = 0;
    state_.store((uint64_t(epoch_) << 32) | kClosed);
    sleepers_.store(0);
    live_workers_.store(0);
    warming_.store(0);
    stop_.store(false);
}

int Team::resize(int n) {
    static const bool fork_watch = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    (void)fork_watch;
    forget_workers_after_fork();
    if (n < 1) n = 1;
    if (n > kMaxTeamSize) n = kMaxTeamSize;
    if (n == size()) return n;
    if (n < size()) stop_workers();
    // Workers block every signal: the host's signals belong to its own
    // threads. (A fault inside a worker still ends the process.)
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    const bool own_attr = pthread_attr_init(&attr) == 0;
    if (own_attr) pthread_attr_setstacksize(&attr, kWorkerStack);
    if (workers_ == 0) forks_ = g_forks.load();
    processors_.store(processors_available());
    while (workers_ < n - 1) {
        slots_[workers_] = {this, workers_};
        if (pthread_create(&threads_[workers_], own_attr ? &attr : nullptr, worker_main, &slots_[workers_]) !=
            0)
            break;
        ++workers_;
        ++created_;
    }
    if (own_attr) pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return size();
}

void Team::stop_workers() {
    forget_workers_after_fork();
    if (workers_ == 0) return;
    stop_.store(true);
    wake_.fetch_add(1);
    futex_wake_all(wake_);
    for (int i = 0; i < workers_; ++i) pthread_join(threads_[i], nullptr);
    workers_ = 0;
    stop_.store(false);
}

int64_t PaceTracker::job_started(int64_t now) {
    const int64_t interval = last_ns_ ? now - last_ns_ : 0;
    const int64_t diff = interval > interval_ns_ ? interval - interval_ns_ : interval_ns_ - interval;
    const bool paced = interval >= kPaceMinNs && interval <= kPaceMaxNs;
    steady_ = paced && diff * kPaceTolerance <= interval_ns_ ? (steady_ < 3 ? steady_ + 1 : 3) : 0;
    last_ns_ = now;
    interval_ns_ = interval;
    return steady_ >= 2 ? now + interval : 0;
}

void Team::run(JobFn job, void *ctx) {
    forget_workers_after_fork();
    if (workers_) next_job_ns_.store(pace_.job_started(now_ns()), std::memory_order_relaxed);
    const int threads = workers_ ? threads_for_next_job() : 1;
    ++jobs_;
    threads_given_ += threads;
    JobTrace *const trace = trace_;
    if (trace) {
        trace->start_ns = now_ns();
        trace->threads = threads;
    }
    if (threads == 1) {
        team_.store(1, std::memory_order_relaxed);  // no worker wakes early for the next job
        Crew alone;
        job(alone, ctx);
        return;
    }
    for (int i = 0; i < steps_used_; ++i) {
        for (int t = 0; t < steps_team_; ++t) steps_[i].taken[t].store(0, std::memory_order_relaxed);
        steps_[i].done.store(0, std::memory_order_relaxed);
    }
    job_ = job;
    ctx_ = ctx;
    team_.store(threads, std::memory_order_relaxed);
    job_start_ns_.store(trace ? trace->start_ns : now_ns(), std::memory_order_relaxed);
    // Open the job (nobody inside yet), then wake whoever sleeps. The
    // calling thread does not wait for them.
    state_.store(uint64_t(++epoch_) << 32);
    wake_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake_all(wake_);
    const bool spin = active_.load(std::memory_order_relaxed) && !crowded();
    Crew crew(steps_, threads, 0, spin, trace);
    job(crew, ctx);
    steps_used_ = crew.steps_used();
    if (trace) trace->steps = steps_used_;
    steps_team_ = threads;
    // Every step is done. Close the job to latecomers and wait for the
    // workers still passing through it (they only read finished counters).
    if (state_.fetch_or(kClosed) & kActive)
        wait_until([&] { return (state_.load(std::memory_order_acquire) & kActive) == 0; });
}

void *Team::worker_main(void *slot) {
    const Slot &s = *static_cast<Slot *>(slot);
    s.team->worker_loop(s.index);
    return nullptr;
}

void Team::set_warm_ranges(const MemoryRange *ranges, int n) {
    if (n > kMaxWarmRanges) n = kMaxWarmRanges;
    if (n == warm_count_ && (n == 0 || std::memcmp(ranges, warm_, sizeof(MemoryRange) * size_t(n)) == 0))
        return;
    // Stop new readers, wait for those inside, then change the ranges.
    warm_on_.store(false);
    wait_until([&] { return warming_.load() == 0; });
    if (n > 0) std::memcpy(warm_, ranges, sizeof(MemoryRange) * size_t(n));
    warm_count_ = n;
    if (n > 0) warm_on_.store(true);
}

// Reads one byte of every cache line of this thread's share of the warm
// ranges (the worker of home 1 also takes the calling thread's share 0),
// stopping early when a job after epoch `last` starts.
void Team::warm_up(int home, uint32_t last) {
    warming_.fetch_add(1);
    if (warm_on_.load()) {
        const int team = team_.load(std::memory_order_relaxed);
        unsigned sink = 0;
        int r = 0;
        for (; r < warm_count_ && home < team; ++r) {
            if (epoch_of(state_.load(std::memory_order_relaxed)) != last) break;
            const char *p = static_cast<const char *>(warm_[r].start);
            const size_t n = warm_[r].bytes;
            const size_t a = home == 1 ? 0 : n * size_t(home) / size_t(team);
            const size_t b = n * size_t(home + 1) / size_t(team);
            for (size_t i = a; i < b; i += 64) sink += static_cast<unsigned char>(p[i]);
        }
        asm volatile("" : : "r"(sink));
        if (r > 0) warmups_.fetch_add(1, std::memory_order_relaxed);
    }
    warming_.fetch_sub(1);
}

// Under the active policy: whether the worker of `home` keeps spinning
// instead of sleeping; it does while jobs keep coming, the last one used it
// and the machine is not crowded. The worker of home 1 looks at the load
// every kLookEveryNs (for the dynamic adjustment too, so the calling thread
// need not). On a crowded machine (more runnable threads than processors,
// or a team larger than them) processors are not halted, a sleeping thread
// is woken as fast as a spinning one is given back its processor, and a
// spinning one only uses up its share of the processor before the job: the
// workers sleep as under the passive policy, waking before an expected job.
bool Team::keep_spinning(int home, int64_t now) {
    if (!active_.load(std::memory_order_relaxed) || home >= threads_expected() ||
        now - job_start_ns_.load(std::memory_order_relaxed) > kActiveIdleNs)
        return false;
    if (home == 1 && now - looked_at_ns_.load(std::memory_order_relaxed) >= kLookEveryNs)
        look_at_load(now, false);
    return !crowded();
}

// The threads the next job is expected to use: those of the last job, or
// more when the last look at the load leaves dynamic adjustment more
// processors, so that a team that grows finds its new members awake.
int Team::threads_expected() const {
    const int last = team_.load(std::memory_order_relaxed);
    const int others = others_.load(std::memory_order_relaxed);
    if (!dynamic_.load(std::memory_order_relaxed) || others < 0) return last;
    const int full = live_workers_.load(std::memory_order_relaxed) + 1;
    const int free = processors_.load(std::memory_order_relaxed) - others;
    const int next = free < full ? free : full;
    return next > last ? next : last;
}

bool Team::crowded() const {
    return crowded_.load(std::memory_order_relaxed) ||
           team_.load(std::memory_order_relaxed) > processors_.load(std::memory_order_relaxed);
}

// Returns when a job after epoch `last` has started or the team stops: spins
// a while, then sleeps on the futex (or, under the active policy, spins on);
// when a job is expected, the sleep ends kPaceLeadNs before it, the thread
// reads its share of the job's memory and spins until kPaceSlackNs after it.
void Team::wait_for_job(int home, uint32_t last, int64_t &woke_ns) {
    const int64_t check_ns = std::chrono::nanoseconds(kActiveCheck).count();
    int64_t awake_until = now_ns() + std::chrono::nanoseconds(kIdleSpin).count();
    int64_t woke_for = 0;  // the expected job this thread already woke up for
    for (int i = 1; epoch_of(state_.load(std::memory_order_acquire)) == last; ++i) {
        if (stop_.load(std::memory_order_relaxed)) return;
        pause_briefly();
        if (i % 64) continue;
        const int64_t now = now_ns();
        if (now < awake_until) continue;
        const int64_t expected = next_job_ns_.load(std::memory_order_relaxed);
        if (keep_spinning(home, now)) {
            awake_until = now + check_ns;
            if (expected != 0 && expected != woke_for && expected - kPaceLeadNs <= now) {
                woke_for = expected;
                warm_up(home, last);
            }
            continue;
        }
        const uint32_t seen = wake_.load();
        if (epoch_of(state_.load()) != last || stop_.load()) continue;
        // Only the threads the last job used wake early.
        const bool early_wake = expected != 0 && expected != woke_for && expected - kPaceLeadNs > now &&
                                home < threads_expected();
        sleepers_.fetch_add(1);
        if (early_wake)
            futex_wait_for(wake_, seen, expected - kPaceLeadNs - now);
        else
            futex_wait(wake_, seen);
        sleepers_.fetch_sub(1);
        woke_ns = now_ns();
        awake_until = woke_ns + std::chrono::nanoseconds(kIdleSpin).count();
        if (early_wake) {
            woke_for = expected;
            if (expected + kPaceSlackNs > awake_until) awake_until = expected + kPaceSlackNs;
            warm_up(home, last);
            // The calling thread, cold after its own sleep, finds the load
            // looked at. After the warm-up: the other workers woke at the
            // same moment, and one that runs before it has left the sleepers'
            // count would count as other work.
            if (home == 1 &&
                (dynamic_.load(std::memory_order_relaxed) || active_.load(std::memory_order_relaxed)))
                look_at_load(now_ns(), false);
        }
    }
}

void Team::worker_loop(int index) {
    live_workers_.fetch_add(1);
    uint32_t last = epoch_of(state_.load());
    for (;;) {
        int64_t woke_ns = 0;
        wait_for_job(index + 1, last, woke_ns);
        if (stop_.load(std::memory_order_relaxed)) {
            live_workers_.fetch_sub(1);
            return;
        }
        uint64_t st = state_.load(std::memory_order_acquire);
        last = epoch_of(st);
        // Join unless the job is already closed or needs fewer threads.
        while (!(st & kClosed) && epoch_of(st) == last && index + 1 < team_.load(std::memory_order_relaxed)) {
            if (state_.compare_exchange_weak(st, st + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                joins_.fetch_add(1, std::memory_order_relaxed);
                const int64_t start = job_start_ns_.load(std::memory_order_relaxed), joined = now_ns();
                join_delay_ns_.fetch_add(joined - start, std::memory_order_relaxed);
                JobTrace *const trace = trace_;
                if (trace) {
                    trace->joined_ns[index + 1] = joined - start;
                    trace->woke_ns[index + 1] = woke_ns ? woke_ns - start : 0;
                }
                Crew crew(steps_, team_.load(std::memory_order_relaxed), index + 1,
                          active_.load(std::memory_order_relaxed) && !crowded(), trace);
                job_(crew, ctx_);
                state_.fetch_sub(1, std::memory_order_release);
                break;
            }
        }
    }
}

}  // namespace calvane::core
