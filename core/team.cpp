#include "team.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>

namespace calvane::core {

namespace {

using Clock = std::chrono::steady_clock;

// How long a worker stays awake after a job. Frames back to back (a cine
// loop, a batch) find the team awake; a scanner's frame every 33 ms finds it
// asleep, and the calling thread starts without it.
constexpr auto kIdleSpin = std::chrono::microseconds(200);
// Workers' stacks: the kernels keep line buffers of some 12 KB on the stack.
constexpr size_t kWorkerStack = size_t(2) << 20;

void futex_wait(std::atomic<uint32_t> &word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr,
            nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t> &word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

inline uint32_t epoch_of(uint64_t state) { return uint32_t(state >> 32); }

// A child process of fork() has only the thread that forked: every team's
// workers are gone there. Teams compare this count with the one at which
// they started theirs and start new ones instead of waiting for the dead.
std::atomic<unsigned> g_forks{0};
void count_fork_in_child() { g_forks.fetch_add(1); }

}  // namespace

void yield_processor() { sched_yield(); }

int default_team_size() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n < 1) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 ? int(online) : 1;
    }
    return n < kMaxTeam ? n : kMaxTeam;
}

void Team::forget_workers_after_fork() {
    if (workers_ == 0 || forks_ == g_forks.load()) return;
    workers_ = 0;
    state_.store((uint64_t(epoch_) << 32) | kClosed);
    sleepers_.store(0);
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
    while (workers_ < n - 1 &&
           pthread_create(&threads_[workers_], own_attr ? &attr : nullptr, worker_main, this) == 0) {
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

void Team::run(JobFn job, void *ctx) {
    forget_workers_after_fork();
    if (workers_ == 0) {
        Crew alone;
        job(alone, ctx);
        return;
    }
    for (int i = 0; i < steps_used_; ++i) {
        steps_[i].taken.store(0, std::memory_order_relaxed);
        steps_[i].done.store(0, std::memory_order_relaxed);
    }
    job_ = job;
    ctx_ = ctx;
    team_ = workers_ + 1;
    // Open the job (nobody inside yet), then wake whoever sleeps. The
    // calling thread does not wait for them.
    state_.store(uint64_t(++epoch_) << 32);
    wake_.fetch_add(1);
    if (sleepers_.load() > 0) futex_wake_all(wake_);
    Crew crew(steps_, team_);
    job(crew, ctx);
    steps_used_ = crew.steps_used();
    // Every step is done. Close the job to latecomers and wait for the
    // workers still passing through it (they only read finished counters).
    if (state_.fetch_or(kClosed) & kActive)
        wait_until([&] { return (state_.load(std::memory_order_acquire) & kActive) == 0; });
}

void *Team::worker_main(void *self) {
    static_cast<Team *>(self)->worker_loop();
    return nullptr;
}

void Team::worker_loop() {
    uint32_t last = epoch_of(state_.load());
    for (;;) {
        // Wait for the next job: spin a while, then sleep on the futex.
        uint64_t st;
        auto awake_until = Clock::now() + kIdleSpin;
        for (int i = 1; epoch_of(st = state_.load(std::memory_order_acquire)) == last; ++i) {
            if (stop_.load(std::memory_order_relaxed)) return;
            pause_briefly();
            if (i % 64 || Clock::now() < awake_until) continue;
            const uint32_t seen = wake_.load();
            if (epoch_of(state_.load()) != last || stop_.load()) continue;
            sleepers_.fetch_add(1);
            futex_wait(wake_, seen);
            sleepers_.fetch_sub(1);
            awake_until = Clock::now() + kIdleSpin;
        }
        last = epoch_of(st);
        // Join unless the job is already closed.
        while (!(st & kClosed) && epoch_of(st) == last) {
            if (state_.compare_exchange_weak(st, st + 1, std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
                Crew crew(steps_, team_);
                job_(crew, ctx_);
                state_.fetch_sub(1, std::memory_order_release);
                break;
            }
        }
    }
}

}  // namespace calvane::core
