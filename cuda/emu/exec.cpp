// Launcher of the CPU execution layer: configuration checks, the block pool,
// and the fibers that carry the CUDA threads of a block.
//
// Fibers use Boost.Context's fcontext primitives directly: a switch is a few
// register moves (no system call, unlike ucontext), and a fiber that finishes
// gives its stack back at once, so a block without barrier runs every thread
// on the same, cache-warm stack.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

namespace calvane_emu {
namespace detail {
namespace {

constexpr size_t kStackBytes = 64 * 1024;

// ---- stacks -----------------------------------------------------------------------
// One mapping per stack: a PROT_NONE guard page below 64 KB of stack.
struct Stack {
  char* lo = nullptr;  // lowest usable byte
  size_t size = 0;
};

size_t page_size() {
  static const size_t p = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return p;
}

Stack map_stack() {
  const size_t guard = page_size();
  void* m = mmap(nullptr, kStackBytes + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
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
  ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(m) + guard, kStackBytes);
#endif
  return Stack{static_cast<char*>(m) + guard, kStackBytes};
}

void unmap_stack(const Stack& s) {
#ifdef CALVANE_EMU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(s.lo, s.size);
#endif
  munmap(s.lo - page_size(), s.size + page_size());
}

// ---- the job of one launch ----------------------------------------------------------
enum class FiberState : unsigned char { NotStarted, Ready, Parked, Finished };

struct Job {
  const char* name = nullptr;
  ThreadFn fn = nullptr;
  void* arg = nullptr;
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
void scramble(unsigned* v, unsigned n, std::uint32_t& s) {
  for (unsigned i = n; i > 1; --i) {
    s = s * 1664525u + 1013904223u;
    const unsigned j = static_cast<unsigned>((static_cast<std::uint64_t>(s) * i) >> 32);
    std::swap(v[i - 1], v[j]);
  }
}

void first_run_order(unsigned row_length, unsigned rows, std::vector<unsigned>& out) {
  out.resize(static_cast<size_t>(row_length) * rows);
  for (unsigned i = 0; i < out.size(); ++i) out[i] = i;
  std::uint32_t s = 0x9e3779b9u;
  for (unsigned r = 0; r < rows; ++r) scramble(out.data() + static_cast<size_t>(r) * row_length, row_length, s);
}

void later_run_order(unsigned n, std::vector<unsigned>& out) {
  out.resize(n);
  for (unsigned i = 0; i < n; ++i) out[i] = i;
  std::uint32_t s = 0x7f4a7c15u;
  scramble(out.data(), n, s);
}

// ---- per OS thread executor ------------------------------------------------------
struct Executor {
  std::vector<Stack> stacks;     // all stacks this OS thread owns
  std::vector<unsigned> free_stacks;
  // Per CUDA thread of the running block.
  std::vector<ctx::fcontext_t> fctx;
  std::vector<FiberState> state;
  std::vector<unsigned> stack_of;
  std::vector<const void*> barrier_site;  // call site of the barrier a fiber waits at
#ifdef CALVANE_EMU_ASAN
  std::vector<void*> fake_stack;  // per fiber
  void* sched_fake_stack = nullptr;
  const void* sched_bottom = nullptr;
  size_t sched_size = 0;
#endif
  ctx::fcontext_t sched = nullptr;  // where a fiber returns to
  Job* job = nullptr;
  unsigned current = 0;   // CUDA thread running now
  bool in_fiber = false;

  ~Executor() {
    for (const Stack& s : stacks) unmap_stack(s);
  }

  unsigned take_stack() {
    if (free_stacks.empty()) {
      stacks.push_back(map_stack());
      return static_cast<unsigned>(stacks.size() - 1);
    }
    const unsigned s = free_stacks.back();
    free_stacks.pop_back();
    return s;
  }

  void run_block(Job& j, std::uint64_t linear_block);
  void resume(unsigned t);
};

thread_local Executor tl_exec;

// Sanitizer bookkeeping around each switch (no-ops in other builds).
inline void asan_enter_fiber(Executor& ex, unsigned t) {
#ifdef CALVANE_EMU_ASAN
  const Stack& s = ex.stacks[ex.stack_of[t]];
  __sanitizer_start_switch_fiber(&ex.sched_fake_stack, s.lo, s.size);
#else
  (void)ex;
  (void)t;
#endif
}
inline void asan_back_in_scheduler(Executor& ex) {
#ifdef CALVANE_EMU_ASAN
  __sanitizer_finish_switch_fiber(ex.sched_fake_stack, nullptr, nullptr);
#else
  (void)ex;
#endif
}
inline void asan_landed_in_fiber(Executor& ex, unsigned t) {
#ifdef CALVANE_EMU_ASAN
  __sanitizer_finish_switch_fiber(ex.fake_stack[t], &ex.sched_bottom, &ex.sched_size);
#else
  (void)ex;
  (void)t;
#endif
}
inline void asan_leave_fiber(Executor& ex, unsigned t, bool finished) {
#ifdef CALVANE_EMU_ASAN
  // A finished fiber's fake stack is released (null save slot).
  __sanitizer_start_switch_fiber(finished ? nullptr : &ex.fake_stack[t], ex.sched_bottom, ex.sched_size);
#else
  (void)ex;
  (void)t;
  (void)finished;
#endif
}

// Runs the CUDA thread's body; returns normally so that its frames unwind.
__attribute__((noinline)) void run_thread_body(Executor* ex) {
  Job* j = ex->job;
  j->fn(j->arg);
}

// Entry of every fiber. Keeps no addressable locals: the frame is abandoned
// when the fiber ends, and must leave nothing behind on the reused stack.
[[noreturn]] void fiber_entry(ctx::transfer_t t) {
  Executor* ex = static_cast<Executor*>(t.data);
  ex->sched = t.fctx;
  asan_landed_in_fiber(*ex, ex->current);
  run_thread_body(ex);
  ex->state[ex->current] = FiberState::Finished;
  asan_leave_fiber(*ex, ex->current, true);
  ctx::jump_fcontext(ex->sched, nullptr);
  __builtin_unreachable();
}

void Executor::resume(unsigned t) {
  current = t;
  threadIdx = job->thread_index[t];
  if (state[t] == FiberState::NotStarted) {
    stack_of[t] = take_stack();
    const Stack& s = stacks[stack_of[t]];
    // Stagger the stack tops: at a common page offset, the hot top frames of
    // hundreds of parked fibers would all fall into the same cache sets.
    const size_t colour = (static_cast<size_t>(stack_of[t]) * 320) % 4096;
    char* const top = s.lo + s.size - colour;
#ifdef CALVANE_EMU_ASAN
    fake_stack[t] = nullptr;
    // The entry frame of the stack's previous fiber never returned.
    ASAN_UNPOISON_MEMORY_REGION(top - 512, 512);
#endif
    fctx[t] = ctx::make_fcontext(top, s.size - colour, &fiber_entry);
  }
  state[t] = FiberState::Ready;
  in_fiber = true;
  asan_enter_fiber(*this, t);
  ctx::transfer_t back = ctx::jump_fcontext(fctx[t], this);
  asan_back_in_scheduler(*this);
  in_fiber = false;
  if (state[t] == FiberState::Finished) {
    free_stacks.push_back(stack_of[t]);
  } else {
    fctx[t] = back.fctx;
  }
}

void Executor::run_block(Job& j, std::uint64_t linear_block) {
  job = &j;
  const unsigned n = j.threads_per_block;
  blockIdx = uint3{static_cast<unsigned>(linear_block % j.grid.x),
                   static_cast<unsigned>((linear_block / j.grid.x) % j.grid.y),
                   static_cast<unsigned>(linear_block / (static_cast<std::uint64_t>(j.grid.x) * j.grid.y))};
  blockDim = uint3{j.block.x, j.block.y, j.block.z};
  gridDim = uint3{j.grid.x, j.grid.y, j.grid.z};
  if (fctx.size() < n) {
    fctx.resize(n);
    state.resize(n);
    stack_of.resize(n);
    barrier_site.resize(n);
#ifdef CALVANE_EMU_ASAN
    fake_stack.resize(n);
#endif
  }
  std::fill(state.begin(), state.begin() + n, FiberState::NotStarted);
  const std::vector<unsigned>* order = &j.first_order;
  for (;;) {
    unsigned parked = 0, exited = 0;
    for (unsigned k = 0; k < n; ++k) {
      const unsigned t = (*order)[k];
      if (state[t] == FiberState::Finished) continue;
      resume(t);
      if (state[t] == FiberState::Parked)
        ++parked;
      else
        ++exited;
    }
    if (parked == 0) break;
    // Everyone still alive is at a barrier; it must be the same one.
    const void* site = nullptr;
    for (unsigned t = 0; t < n; ++t) {
      if (state[t] != FiberState::Parked) continue;
      if (site == nullptr)
        site = barrier_site[t];
      else if (barrier_site[t] != site)
        device_fault(cudaErrorLaunchFailure, "threads of a block wait at different __syncthreads");
    }
    j.barriers.fetch_add(1, std::memory_order_relaxed);
    if (exited) j.early_exits.fetch_add(exited, std::memory_order_relaxed);
    for (unsigned t = 0; t < n; ++t)
      if (state[t] == FiberState::Parked) state[t] = FiberState::Ready;
    order = &j.later_order;
  }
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
  void run(Job& j) {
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
    if (const char* env = std::getenv("CALVANE_EMU_THREADS")) {
      const long v = std::strtol(env, nullptr, 10);
      if (v >= 1 && v <= 1024) return static_cast<unsigned>(v);
    }
    const unsigned hc = std::thread::hardware_concurrency();
    return hc == 0 ? 1 : hc;
  }

  static void work_on(Job& j) {
    Executor& ex = tl_exec;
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
    for (std::thread& t : workers_) t.join();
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
        wake_.wait(lock, [this] { return stopping_ || tickets_.load(std::memory_order_acquire) > 0; });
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
  Job* job_ = nullptr;
  std::atomic<int> tickets_{0};
  std::atomic<int> done_{0};
};

Pool& pool() {
  static Pool p;
  return p;
}

// ---- statistics and launch log ------------------------------------------------------
std::atomic<std::uint64_t> g_launches{0}, g_blocks{0}, g_threads{0}, g_barriers{0}, g_early_exits{0};
std::mutex g_log_mutex;
bool g_recording = false;
std::vector<LaunchRecord> g_log;

void log_launch(const char* name, dim3 grid, dim3 block, cudaError_t status) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_recording) g_log.push_back(LaunchRecord{name, grid, block, status});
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

void device_fault(cudaError_t code, const char* what) {
  Executor& ex = tl_exec;
  if (ex.job == nullptr) {
    std::fprintf(stderr, "calvane CUDA emulation: %s outside a kernel\n", what);
    std::abort();
  }
  int expected = 0;
  if (ex.job->fault.compare_exchange_strong(expected, static_cast<int>(code)))
    std::fprintf(stderr, "calvane CUDA emulation: kernel %s: %s\n", ex.job->name, what);
}

cudaError_t launch_raw(const char* name, dim3 grid, dim3 block, ThreadFn fn, void* arg) {
  if (tl_exec.job != nullptr) {
    std::fprintf(stderr, "calvane CUDA emulation: launch of %s from inside kernel %s\n", name, tl_exec.job->name);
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

}  // namespace calvane_emu

__attribute__((noinline)) void __syncthreads() {
  using namespace calvane_emu::detail;
  Executor* ex = &tl_exec;
  if (!ex->in_fiber) {
    std::fprintf(stderr, "calvane CUDA emulation: __syncthreads outside a kernel\n");
    std::abort();
  }
  const unsigned me = ex->current;
  ex->state[me] = FiberState::Parked;
  ex->barrier_site[me] = __builtin_return_address(0);
  asan_leave_fiber(*ex, me, false);
  ctx::transfer_t t = ctx::jump_fcontext(ex->sched, nullptr);
  ex = static_cast<Executor*>(t.data);
  ex->sched = t.fctx;
  asan_landed_in_fiber(*ex, me);
}
