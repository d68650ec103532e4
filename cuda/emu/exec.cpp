// Launcher of the CPU execution layer: configuration checks, the block pool,
// and the fibers that carry the CUDA threads of a block.
//
// Fibers use Boost.Context's fcontext primitives directly: a switch is a few
// register moves (no system call, unlike ucontext). A fiber whose thread
// finishes goes on with the next thread of the block, so a block without
// barrier runs all its threads on one fiber and one cache-warm stack.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/context/detail/fcontext.hpp>

#include "emu_internal.hpp"

#ifdef CALVANE_EMU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CALVANE_EMU_PAUSE() _mm_pause()
#else
#define CALVANE_EMU_PAUSE() ((void)0)
#endif

__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread uint3 blockDim;
__thread uint3 gridDim;

namespace ctx = boost::context::detail;

namespace calvane::emu {
namespace detail {
namespace {

constexpr size_t kStackBytes = 64 * 1024;

// ---- stacks -----------------------------------------------------------------------
// One mapping per stack: a PROT_NONE guard page below 64 KB of stack.
struct Stack {
    char *lo = nullptr;  // lowest usable byte
    size_t size = 0;
};

size_t page_size() {
    static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

Stack map_stack() {
    const size_t guard = page_size();
    void *m = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
        std::fprintf(stderr, "calvane CUDA emulation: cannot map a fiber stack\n");
        std::abort();
    }
    if (mprotect(m, guard, PROT_NONE) != 0) {
        std::fprintf(stderr, "calvane CUDA emulation: cannot protect a fiber stack guard page\n");
        std::abort();
    }
#ifdef CALVANE_EMU_ASAN
    // Fresh pages may reuse addresses whose shadow still holds poison.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char *>(m) + guard, kStackBytes);
#endif
    return Stack{static_cast<char *>(m) + guard, kStackBytes};
}

void unmap_stack(const Stack &s) {
#ifdef CALVANE_EMU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(s.lo, s.size);
#endif
    munmap(s.lo - page_size(), s.size + page_size());
}

// ---- the job of one launch ----------------------------------------------------------
enum class FiberState : unsigned char { NotStarted, Running, Parked, Ready, Finished };

struct Job {
    const char *name = nullptr;
    ThreadFn fn = nullptr;
    void *arg = nullptr;
    dim3 grid, block;
    unsigned threads_per_block = 0;
    std::uint64_t blocks = 0;
    // Thread orders: first run, and every run after a barrier.
    std::vector<unsigned> first_order, later_order;
    std::vector<uint3> thread_index;  // threadIdx of each linear thread number
    std::atomic<std::uint64_t> next_block{0};
    std::atomic<int> fault{0};
    std::atomic<std::uint64_t> barriers{0};
    std::atomic<std::uint64_t> early_exits{0};
};

// Thread orders. Results of correct kernels never depend on them; a kernel
// with a missing barrier reads stale shared data. The first run takes the
// rows of the block in ascending order (so rows that compute from rows staged
// by later rows find nothing yet) and the threads of each row in a scrambled
// order (so neighbours on either side are missing about half the time); the
// runs after a barrier use a scramble of the whole block.
void scramble(unsigned *v, unsigned n, std::uint32_t &s) {
    for (unsigned i = n; i > 1; --i) {
        s = s * 1664525u + 1013904223u;
        const unsigned j = static_cast<unsigned>((static_cast<std::uint64_t>(s) * i) >> 32);
        std::swap(v[i - 1], v[j]);
    }
}

void first_run_order(unsigned row_length, unsigned rows, std::vector<unsigned> &out) {
    out.resize(static_cast<size_t>(row_length) * rows);
    for (unsigned i = 0; i < out.size(); ++i) out[i] = i;
    std::uint32_t s = 0x9e3779b9u;
    for (unsigned r = 0; r < rows; ++r)
        scramble(out.data() + static_cast<size_t>(r) * row_length, row_length, s);
}

void later_run_order(unsigned n, std::vector<unsigned> &out) {
    out.resize(n);
    for (unsigned i = 0; i < n; ++i) out[i] = i;
    std::uint32_t s = 0x7f4a7c15u;
    scramble(out.data(), n, s);
}

// ---- per OS thread executor ------------------------------------------------------
// The CUDA threads of a block hand control to each other directly: a thread
// that finishes lets its fiber go on with the next thread that has not
// started (no switch at all when a block has no barrier), and a thread that
// parks at the barrier switches straight to the next runnable one. Only the
// start and the end of a block pass through the scheduler.
constexpr int kFromScheduler = -1;  // jump_from: the scheduler jumped
constexpr int kFromFinished = -2;   // jump_from: a finished fiber jumped (and is gone)

struct Executor {
    std::vector<Stack> stacks;  // all stacks this OS thread owns
    std::vector<unsigned> free_stacks;
#ifdef CALVANE_EMU_ASAN
    std::vector<void *> fake_stack;  // per stack: the sanitizer's fake stack of its fiber
    void *sched_fake_stack = nullptr;
    const void *sched_bottom = nullptr;
    size_t sched_size = 0;
#endif
    // Per CUDA thread of the running block.
    std::vector<ctx::fcontext_t> fctx;  // where a parked thread resumes
    std::vector<FiberState> state;
    std::vector<unsigned> stack_of;

    ctx::fcontext_t sched = nullptr;  // the scheduler, waiting for the block's end
    Job *job = nullptr;
    unsigned current = 0;  // CUDA thread running now
    bool in_fiber = false;
    int jump_from = kFromScheduler;  // who made the last switch (for the one landing)
    // The round: threads are visited in `order` from `pos`; a barrier ends it.
    const std::vector<unsigned> *order = nullptr;
    unsigned n = 0, pos = 0, round_parked = 0, round_finished = 0;

    ~Executor() {
        for (const Stack &s : stacks) unmap_stack(s);
    }

    unsigned take_stack() {
        if (free_stacks.empty()) {
            stacks.push_back(map_stack());
#ifdef CALVANE_EMU_ASAN
            fake_stack.push_back(nullptr);
#endif
            return static_cast<unsigned>(stacks.size() - 1);
        }
        const unsigned s = free_stacks.back();
        free_stacks.pop_back();
        return s;
    }

    void become(unsigned t) {
        current = t;
        threadIdx = job->thread_index[t];
        state[t] = FiberState::Running;
    }

    void run_block(Job &j, std::uint64_t linear_block);
    void switch_to(unsigned t, int from);
    void landed(ctx::transfer_t tr);
    void dispatch(bool finished);
    [[noreturn]] void leave_to_scheduler();
    void end_round();
};

thread_local Executor tl_exec;

// Runs the CUDA thread's body; returns normally so that its frames unwind.
__attribute__((noinline)) void run_thread_body(Executor *ex) {
    Job *j = ex->job;
    j->fn(j->arg);
}

// Entry of every fiber: runs threads until one parks or none is left to
// start. Keeps no addressable locals: the frame is abandoned when the fiber
// ends, and must leave nothing behind on the reused stack.
[[noreturn]] void fiber_entry(ctx::transfer_t tr) {
    Executor *ex = static_cast<Executor *>(tr.data);
    ex->landed(tr);
    for (;;) {
        run_thread_body(ex);
        ex->state[ex->current] = FiberState::Finished;
        ++ex->round_finished;
        ex->dispatch(true);
    }
}

// Switches to thread t (starting a fiber for it if it has none). `from` is
// the thread switching away while parked, or kFromFinished / kFromScheduler.
void Executor::switch_to(unsigned t, int from) {
    const bool fresh = state[t] == FiberState::NotStarted;
    become(t);
    if (fresh) {
        stack_of[t] = take_stack();
        const Stack &s = stacks[stack_of[t]];
        // Stagger the stack tops: at a common page offset, the hot top frames of
        // hundreds of parked fibers would all fall into the same cache sets.
        const size_t colour = (static_cast<size_t>(stack_of[t]) * 320) % 4096;
        char *const top = s.lo + s.size - colour;
#ifdef CALVANE_EMU_ASAN
        fake_stack[stack_of[t]] = nullptr;
        // The frames the stack's previous fiber abandoned when it ended.
        ASAN_UNPOISON_MEMORY_REGION(top - 2048, 2048);
#endif
        fctx[t] = ctx::make_fcontext(top, s.size - colour, &fiber_entry);
    }
    jump_from = from;
#ifdef CALVANE_EMU_ASAN
    void **save = from == kFromFinished    ? nullptr  // the fiber is done: drop its fake stack
                  : from == kFromScheduler ? &sched_fake_stack
                                           : &fake_stack[stack_of[static_cast<unsigned>(from)]];
    const Stack &target = stacks[stack_of[t]];
    __sanitizer_start_switch_fiber(save, target.lo, target.size);
#endif
    ctx::transfer_t tr = ctx::jump_fcontext(fctx[t], this);
    if (from == kFromScheduler) {
        // The block is over.
#ifdef CALVANE_EMU_ASAN
        __sanitizer_finish_switch_fiber(sched_fake_stack, nullptr, nullptr);
#endif
        return;
    }
    landed(tr);
}

// First thing on a fiber after a switch into it.
void Executor::landed(ctx::transfer_t tr) {
    if (jump_from >= 0)
        fctx[static_cast<unsigned>(jump_from)] = tr.fctx;
    else if (jump_from == kFromScheduler)
        sched = tr.fctx;
#ifdef CALVANE_EMU_ASAN
    if (jump_from == kFromScheduler)
        __sanitizer_finish_switch_fiber(fake_stack[stack_of[current]], &sched_bottom, &sched_size);
    else
        __sanitizer_finish_switch_fiber(fake_stack[stack_of[current]], nullptr, nullptr);
#endif
}

void Executor::leave_to_scheduler() {
    jump_from = kFromFinished;
#ifdef CALVANE_EMU_ASAN
    __sanitizer_start_switch_fiber(nullptr, sched_bottom, sched_size);
#endif
    ctx::jump_fcontext(sched, nullptr);
    __builtin_unreachable();
}

void Executor::end_round() {
    // Everyone still alive is at the barrier: release it. (Which __syncthreads
    // call each waits at cannot be told: the optimiser duplicates calls.)
    for (unsigned t = 0; t < n; ++t)
        if (state[t] == FiberState::Parked) state[t] = FiberState::Ready;
    job->barriers.fetch_add(1, std::memory_order_relaxed);
    if (round_finished) job->early_exits.fetch_add(round_finished, std::memory_order_relaxed);
    order = &job->later_order;
    pos = 0;
    round_parked = 0;
    round_finished = 0;
}

// Called by the running thread when it has finished (its fiber is free) or
// parked at the barrier. Returns when this fiber has a thread to run again:
// a new one after a finish, the same one after its barrier is released.
void Executor::dispatch(bool finished) {
    const unsigned me = current;
    const unsigned my_stack = stack_of[me];
    for (;;) {
        while (pos < n) {
            const unsigned t = (*order)[pos++];
            const FiberState st = state[t];
            if (st == FiberState::NotStarted) {
                if (finished) {
                    stack_of[t] = my_stack;
                    become(t);
                    return;
                }
                switch_to(t, static_cast<int>(me));
                return;
            }
            if (st == FiberState::Ready) {
                if (t == me) {
                    become(me);
                    return;
                }
                if (finished) {
                    free_stacks.push_back(my_stack);
                    switch_to(t, kFromFinished);
                    __builtin_unreachable();
                }
                switch_to(t, static_cast<int>(me));
                return;
            }
        }
        if (round_parked == 0) {
            // Every thread has finished (a parking caller would count as parked).
            free_stacks.push_back(my_stack);
            leave_to_scheduler();
        }
        end_round();
    }
}

void Executor::run_block(Job &j, std::uint64_t linear_block) {
    job = &j;
    n = j.threads_per_block;
    blockIdx = uint3{static_cast<unsigned>(linear_block % j.grid.x),
                     static_cast<unsigned>((linear_block / j.grid.x) % j.grid.y),
                     static_cast<unsigned>(linear_block / (static_cast<std::uint64_t>(j.grid.x) * j.grid.y))};
    blockDim = uint3{j.block.x, j.block.y, j.block.z};
    gridDim = uint3{j.grid.x, j.grid.y, j.grid.z};
    if (fctx.size() < n) {
        fctx.resize(n);
        state.resize(n);
        stack_of.resize(n);
    }
    std::fill(state.begin(), state.begin() + n, FiberState::NotStarted);
    order = &j.first_order;
    pos = 1;
    round_parked = 0;
    round_finished = 0;
    in_fiber = true;
    switch_to(j.first_order[0], kFromScheduler);
    in_fiber = false;
    job = nullptr;
}

// ---- the pool ---------------------------------------------------------------------
class Pool {
public:
    ~Pool() { stop_workers(); }

    unsigned size() {
        std::lock_guard<std::mutex> lock(config_mutex_);
        ensure_started();
        return static_cast<unsigned>(workers_.size()) + 1;
    }

    void resize(unsigned n) {
        std::lock_guard<std::mutex> launch(launch_mutex_);
        std::lock_guard<std::mutex> lock(config_mutex_);
        stop_workers();
        wanted_ = n == 0 ? default_size() : n;
        started_ = false;
    }

    // Runs every block of the job; the calling thread takes part.
    void run(Job &j) {
        std::lock_guard<std::mutex> launch(launch_mutex_);
        unsigned helpers;
        {
            std::lock_guard<std::mutex> lock(config_mutex_);
            ensure_started();
            helpers = static_cast<unsigned>(std::min<std::uint64_t>(workers_.size(), j.blocks - 1));
        }
        if (helpers > 0) {
            {
                std::lock_guard<std::mutex> lock(wake_mutex_);
                job_ = &j;
                done_.store(0, std::memory_order_relaxed);
                tickets_.store(static_cast<int>(helpers), std::memory_order_release);
            }
            wake_.notify_all();
        }
        work_on(j);
        if (helpers > 0) {
            // Withdraw tickets nobody took; wait for those who did.
            const int left = tickets_.exchange(0, std::memory_order_acq_rel);
            const int claimed = static_cast<int>(helpers) - left;
            unsigned spins = 0;
            while (done_.load(std::memory_order_acquire) != claimed) {
                if (++spins < 4096)
                    CALVANE_EMU_PAUSE();
                else
                    std::this_thread::yield();
            }
        }
    }

private:
    static unsigned default_size() {
        if (const char *env = std::getenv("CALVANE_EMU_THREADS")) {
            const long v = std::strtol(env, nullptr, 10);
            if (v >= 1 && v <= 1024) return static_cast<unsigned>(v);
        }
        const unsigned hc = std::thread::hardware_concurrency();
        return hc == 0 ? 1 : hc;
    }

    static void work_on(Job &j) {
        Executor &ex = tl_exec;
        for (;;) {
            const std::uint64_t b = j.next_block.fetch_add(1, std::memory_order_relaxed);
            if (b >= j.blocks) break;
            ex.run_block(j, b);
        }
    }

    void ensure_started() {
        if (started_) return;
        if (wanted_ == 0) wanted_ = default_size();
        stopping_ = false;
        for (unsigned i = 1; i < wanted_; ++i) workers_.emplace_back([this] { worker_loop(); });
        started_ = true;
    }

    void stop_workers() {
        {
            std::lock_guard<std::mutex> lock(wake_mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : workers_) t.join();
        workers_.clear();
    }

    bool claim_ticket() {
        int t = tickets_.load(std::memory_order_acquire);
        while (t > 0)
            if (tickets_.compare_exchange_weak(t, t - 1, std::memory_order_acq_rel)) return true;
        return false;
    }

    void worker_loop() {
        for (;;) {
            // Launches come in quick succession: spin a little (about 50 us, so
            // that an idle pool costs nothing when the host computes) before
            // sleeping.
            bool got = false;
            const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
            for (unsigned spins = 1; !got; ++spins) {
                if (tickets_.load(std::memory_order_relaxed) > 0) got = claim_ticket();
                if (got) break;
                CALVANE_EMU_PAUSE();
                if (spins % 64 == 0 && std::chrono::steady_clock::now() > spin_end) break;
            }
            if (!got) {
                std::unique_lock<std::mutex> lock(wake_mutex_);
                wake_.wait(lock,
                           [this] { return stopping_ || tickets_.load(std::memory_order_acquire) > 0; });
                if (stopping_) return;
                got = claim_ticket();
            }
            if (!got) continue;
            work_on(*job_);
            done_.fetch_add(1, std::memory_order_acq_rel);
        }
    }

    std::mutex launch_mutex_;  // one launch at a time
    std::mutex config_mutex_;
    unsigned wanted_ = 0;
    bool started_ = false;
    std::vector<std::thread> workers_;

    std::mutex wake_mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    Job *job_ = nullptr;
    std::atomic<int> tickets_{0};
    std::atomic<int> done_{0};
};

Pool &pool() {
    static Pool p;
    return p;
}

// ---- statistics and launch log ------------------------------------------------------
std::atomic<std::uint64_t> g_launches{0}, g_blocks{0}, g_threads{0}, g_barriers{0}, g_early_exits{0};
std::mutex g_log_mutex;
bool g_recording = false;
std::vector<LaunchRecord> g_log;

LaunchCallback g_callback = nullptr;
void *g_callback_ctx = nullptr;

void log_launch(const char *name, dim3 grid, dim3 block, cudaError_t status) {
    {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        if (g_recording) g_log.push_back(LaunchRecord{name, grid, block, status});
    }
    if (g_callback) g_callback(name, g_callback_ctx);
}

bool valid_configuration(dim3 grid, dim3 block) {
    const unsigned g[3] = {grid.x, grid.y, grid.z};
    const unsigned b[3] = {block.x, block.y, block.z};
    for (int i = 0; i < 3; ++i) {
        if (g[i] == 0 || g[i] > kMaxGridDim[i]) return false;
        if (b[i] == 0 || b[i] > kMaxBlockDim[i]) return false;
    }
    return static_cast<std::uint64_t>(b[0]) * b[1] * b[2] <= kMaxThreadsPerBlock;
}

}  // namespace

void device_fault(cudaError_t code, const char *what) {
    Executor &ex = tl_exec;
    if (ex.job == nullptr) {
        std::fprintf(stderr, "calvane CUDA emulation: %s outside a kernel\n", what);
        std::abort();
    }
    int expected = 0;
    if (ex.job->fault.compare_exchange_strong(expected, static_cast<int>(code)))
        std::fprintf(stderr, "calvane CUDA emulation: kernel %s: %s\n", ex.job->name, what);
}

thread_local int tl_launch_depth = 0;

cudaError_t launch_raw(const char *name, dim3 grid, dim3 block, ThreadFn fn, void *arg) {
    struct Depth {
        Depth() { ++tl_launch_depth; }
        ~Depth() { --tl_launch_depth; }
    } depth;
    if (tl_exec.job != nullptr) {
        std::fprintf(stderr, "calvane CUDA emulation: launch of %s from inside kernel %s\n", name,
                     tl_exec.job->name);
        std::abort();
    }
    if (cudaError_t inj = take_injected(name, true)) {
        log_launch(name, grid, block, inj);
        return fail(inj);
    }
    if (fn == nullptr) {
        log_launch(name, grid, block, cudaErrorInvalidDeviceFunction);
        return fail(cudaErrorInvalidDeviceFunction);
    }
    if (!valid_configuration(grid, block)) {
        log_launch(name, grid, block, cudaErrorInvalidConfiguration);
        return fail(cudaErrorInvalidConfiguration);
    }
    Job j;
    j.name = name;
    j.fn = fn;
    j.arg = arg;
    j.grid = grid;
    j.block = block;
    j.threads_per_block = block.x * block.y * block.z;
    j.blocks = static_cast<std::uint64_t>(grid.x) * grid.y * grid.z;
    first_run_order(block.x, block.y * block.z, j.first_order);
    j.thread_index.resize(j.threads_per_block);
    for (unsigned t = 0; t < j.threads_per_block; ++t)
        j.thread_index[t] = uint3{t % block.x, (t / block.x) % block.y, t / (block.x * block.y)};
    later_run_order(j.threads_per_block, j.later_order);
    if (j.blocks == 1)
        tl_exec.run_block(j, 0);  // nothing to share: skip the pool
    else
        pool().run(j);
    g_launches.fetch_add(1, std::memory_order_relaxed);
    g_blocks.fetch_add(j.blocks, std::memory_order_relaxed);
    g_threads.fetch_add(j.blocks * j.threads_per_block, std::memory_order_relaxed);
    g_barriers.fetch_add(j.barriers.load(), std::memory_order_relaxed);
    g_early_exits.fetch_add(j.early_exits.load(), std::memory_order_relaxed);
    const cudaError_t status = static_cast<cudaError_t>(j.fault.load());
    log_launch(name, grid, block, status);
    if (status != cudaSuccess) return fail(status);
    return cudaSuccess;
}

}  // namespace detail

void set_thread_count(unsigned n) { detail::pool().resize(n); }
bool in_launch() { return detail::tl_launch_depth > 0; }
unsigned thread_count() { return detail::pool().size(); }

void record_launches(bool on) {
    std::lock_guard<std::mutex> lock(detail::g_log_mutex);
    detail::g_recording = on;
}
std::vector<LaunchRecord> recorded_launches() {
    std::lock_guard<std::mutex> lock(detail::g_log_mutex);
    return detail::g_log;
}
void clear_recorded_launches() {
    std::lock_guard<std::mutex> lock(detail::g_log_mutex);
    detail::g_log.clear();
}

void set_launch_callback(LaunchCallback fn, void *ctx) {
    detail::g_callback = fn;
    detail::g_callback_ctx = ctx;
}

Stats stats() {
    return Stats{detail::g_launches.load(), detail::g_blocks.load(), detail::g_threads.load(),
                 detail::g_barriers.load(), detail::g_early_exits.load()};
}
void reset_stats() {
    detail::g_launches = 0;
    detail::g_blocks = 0;
    detail::g_threads = 0;
    detail::g_barriers = 0;
    detail::g_early_exits = 0;
}

}  // namespace calvane::emu

void __syncthreads() {
    using namespace calvane::emu::detail;
    Executor *ex = &tl_exec;
    if (!ex->in_fiber) {
        std::fprintf(stderr, "calvane CUDA emulation: __syncthreads outside a kernel\n");
        std::abort();
    }
    const unsigned me = ex->current;
    ex->state[me] = FiberState::Parked;
    ++ex->round_parked;
    ex->dispatch(false);
}
