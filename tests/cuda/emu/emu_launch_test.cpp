// Tests of the CPU execution layer: launch geometry, shared memory per block,
// barriers (and that a missing one shows), configuration checks, thread-count
// independence, argument passing and fiber stacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "cuda_compat.cuh"

namespace {

// ---- kernels ------------------------------------------------------------------------

// Every thread records who it is at its global linear index.
__global__ void whoami(unsigned *out, int *count) {
    // Linear block index with x varying fastest, then y, then z. For example, grid (2,3,4) and
    // block index (1,2,3) give 1 + 2 * (2 + 3 * 3) = 23.
    const unsigned bx = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
    const unsigned tpb = blockDim.x * blockDim.y * blockDim.z;
    // The same flattening for the thread inside its block.
    const unsigned tx = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
    // g is unique across the whole launch; each thread owns four words of out and one counter.
    const unsigned g = bx * tpb + tx;
    // Packs the thread indices 10 bits apart. This fits because no block dimension may exceed
    // 1024.
    out[4 * g + 0] = threadIdx.x | (threadIdx.y << 10) | (threadIdx.z << 20);
    out[4 * g + 1] = blockIdx.x;
    // Packs the block y and z indices 16 bits apart. This fits because the grid y and z limits
    // stay below 65536.
    out[4 * g + 2] = blockIdx.y | (blockIdx.z << 16);
    out[4 * g + 3] = blockDim.x | (blockDim.y << 10) | (blockDim.z << 20);
    // Counts how many times this thread ran; the check needs exactly 1.
    atomicAdd(&count[g], 1);
    (void)gridDim;
}

// Reverses each block's segment through shared memory.
template <bool kBarrier>
__global__ void reverse_segment(const float *in, float *out) {
    // 1024 is the largest block allowed, so blockDim.x must not exceed it.
    __shared__ float tile[1024];
    const unsigned t = threadIdx.x;
    const unsigned base = blockIdx.x * blockDim.x;
    tile[t] = in[base + t];
    // Without the barrier, a thread may read a slot before the thread that owns it has written it.
    if (kBarrier) __syncthreads();
    out[base + t] = tile[blockDim.x - 1 - t];
}

// Three-point stencil over a staged line (neighbours on both sides).
template <bool kBarrier>
__global__ void stencil3(const float *in, float *out, int n) {
    // 258 slots hold a block's 256 outputs plus one neighbour on each side. Blocks start 256 apart
    // but run 258 threads, so their loads overlap by two elements.
    __shared__ float line[258];
    const int t = threadIdx.x;
    const int first = blockIdx.x * 256;
    if (first + t < n) line[t] = in[first + t];
    if (kBarrier) __syncthreads();
    // Threads 1 to 256 write. Block b writes b * 256 + 1 through b * 256 + 256, so the blocks
    // together cover 1 to n - 2 once each. The first + t < n - 1 bound keeps the right-hand
    // neighbour inside the input.
    if (t >= 1 && t <= 256 && first + t < n - 1) out[first + t] = line[t - 1] + line[t] + line[t + 1];
}

// A 2-D block whose row ty = 0 computes from rows staged by the other rows,
// the pattern of the column kernels.
template <bool kBarrier>
__global__ void column_sum(const float *in, float *out, int pitch, int rows) {
    // 16 columns by at most 64 rows, so rows must not exceed 64.
    __shared__ float tile[16 * 64];
    const int tx = threadIdx.x, ty = threadIdx.y;
    const int col = blockIdx.x * 16 + tx;
    // Row r is staged by the thread with ty = r % blockDim.y. With blockDim.y = 4, three quarters
    // of the rows that row 0 sums come from other threads.
    for (int r = ty; r < rows; r += blockDim.y) tile[r * 16 + tx] = in[r * pitch + col];
    if (kBarrier) __syncthreads();
    if (ty == 0) {
        float s = 0.0f;
        for (int r = 0; r < rows; ++r) s += tile[r * 16 + tx];
        out[col] = s;
    }
}

// Threads past `live` leave before the barrier, which the others still pass.
__global__ void early_exit(const float *in, float *out, int live) {
    __shared__ float line[256];
    const int t = threadIdx.x;
    // The 156 threads of a 256-thread block with live = 100 return before the barrier. The barrier
    // must count them as arrived, or the other 100 threads would wait forever.
    if (t >= live) return;
    line[t] = in[t];
    __syncthreads();
    // Reverses the live prefix: with live = 100, out[0] = in[99].
    out[t] = line[live - 1 - t];
}

// Threads past `live` leave between two barriers; the rest pass the second.
__global__ void exit_between_barriers(const float *in, float *out, int live) {
    __shared__ float line[256];
    const int t = threadIdx.x;
    // Only the output is offset per block; every block reads the same 256 inputs.
    out += blockIdx.x * 256;
    line[t] = in[t];
    __syncthreads();
    // Read after the first barrier, when all 256 threads have staged their element.
    const float mine = line[255 - t];
    // Exiting threads store the plain reversed value, with no doubling.
    if (t >= live) {
        out[t] = mine;
        return;
    }
    // Only the live threads reach the second and third barriers.
    __syncthreads();
    line[t] = mine * 2.0f;
    __syncthreads();
    // Gives 2 * in[255 - (live - 1 - t)]; the third barrier keeps this read after every live
    // thread has doubled its slot.
    out[t] = line[live - 1 - t];
}

// Two barriers: stage, combine in place, read back.
__global__ void two_phases(const float *in, float *out) {
    // The second of the three barriers keeps a thread from overwriting a[t] before thread 127 - t
    // has read it.
    __shared__ float a[128];
    const int t = threadIdx.x;
    a[t] = in[blockIdx.x * 128 + t];
    __syncthreads();
    const float v = a[127 - t] * 2.0f;
    __syncthreads();
    a[t] = v;
    __syncthreads();
    // Thread t reads the slot written by thread t + 1 (thread 127 reads slot 0), so out[t] = 2 *
    // in[127 - (t + 1) % 128].
    out[blockIdx.x * 128 + t] = a[(t + 1) % 128];
}

// Parameters are per thread: advancing one's pointer affects nobody else.
__global__ void own_params(float *out, int step, float scale) {
    // The pointer and step are this thread's own copies; zeroing step below must not change the
    // stride of any other thread.
    out += threadIdx.x * step;
    step = 0;
    *out = scale * static_cast<float>(threadIdx.x);
}

// Each thread keeps a 24,000-byte frame alive across a barrier and calls snprintf, so every fiber
// needs its own stack that survives a switch.
__global__ void deep_stack(float *out) {
    // volatile keeps the compiler from removing the array or its stores.
    volatile float big[6000];  // ~24 KB of the 64 KB stack
    for (int i = 0; i < 6000; ++i) big[i] = static_cast<float>(i + threadIdx.x);
    float s = 0;
    // Sums the six elements at multiples of 1000, which gives 15000 + 6 * threadIdx.x.
    for (int i = 0; i < 6000; i += 1000) s += big[i];
    __syncthreads();
    char msg[64];
    std::snprintf(msg, sizeof msg, "%d %.1f", static_cast<int>(threadIdx.x), static_cast<double>(s));
    // Adds 1 because the message is never empty, so the expected output is s + 1.
    out[blockIdx.x * blockDim.x + threadIdx.x] = s + static_cast<float>(std::strlen(msg) > 0);
}

// Counts every thread that runs; a rejected launch must leave the count unchanged.
__global__ void mark(int *hits) { atomicAdd(hits, 1); }

// Uses about 1 KB of stack per level.
__attribute__((noinline)) float recurse(int depth) {
    volatile float pad[256];
    for (int i = 0; i < 256; ++i) pad[i] = static_cast<float>(i + depth);
    const float below = depth > 0 ? recurse(depth - 1) : 0.0f;
    return below + pad[depth % 256];
}

__global__ void deep_recursion(float *out, int depth) { out[threadIdx.x] = recurse(depth); }

// A varied input in which neighbouring elements differ, so a read from the wrong slot changes the
// result.
std::vector<float> ramp(size_t n, float scale = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = std::sin(static_cast<float>(i) * 0.37f) * 100.0f * scale + static_cast<float>(i % 7);
    return v;
}

// Fills outputs so that unwritten slots show. NaN also compares unequal to everything, so such
// slots count as wrong in the !(good == bad) tallies.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// SetUp clears any error still pending and any injected errors, so leftovers from one test do not
// reach the next. TearDown sets the thread count back to 0.
class EmuLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        cudaGetLastError();
        calvane::emu::clear_injected_errors();
    }
    void TearDown() override { calvane::emu::set_thread_count(0); }
};

// ---- geometry -------------------------------------------------------------------------

TEST_F(EmuLaunch, EveryThreadOfEveryBlockRunsOnceWithItsIndices) {
    struct Case {
        dim3 grid, block;
    };
    // The cases cover 1-, 2- and 3-D shapes, a grid with y = 70, a 1024-thread block and a block z
    // of 64.
    const Case cases[] = {{dim3(1), dim3(1)},        {dim3(7), dim3(33)},
                          {dim3(3, 5), dim3(16, 4)}, {dim3(2, 3, 4), dim3(4, 2, 8)},
                          {dim3(1, 70), dim3(258)},  {dim3(2), dim3(1024)},
                          {dim3(1), dim3(1, 1, 64)}};
    for (const Case &c : cases) {
        const unsigned tpb = c.block.x * c.block.y * c.block.z;
        const unsigned nb = c.grid.x * c.grid.y * c.grid.z;
        // All-ones fill, so a slot no thread wrote fails the comparisons.
        std::vector<unsigned> out(4u * tpb * nb, 0xffffffffu);
        std::vector<int> count(tpb * nb, 0);
        CALVANE_LAUNCH(whoami, c.grid, c.block, out.data(), count.data());
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        for (unsigned b = 0; b < nb; ++b) {
            // Undoes the block flattening of whoami: with grid (2,3,4), b = 23 gives bx = 1, by =
            // 11 % 3 = 2 and bz = 23 / 6 = 3.
            const unsigned bx = b % c.grid.x, by = (b / c.grid.x) % c.grid.y, bz = b / (c.grid.x * c.grid.y);
            for (unsigned t = 0; t < tpb; ++t) {
                const unsigned g = b * tpb + t;
                ASSERT_EQ(count[g], 1) << "block " << b << " thread " << t;
                const unsigned tx = t % c.block.x, ty = (t / c.block.x) % c.block.y,
                               tz = t / (c.block.x * c.block.y);
                EXPECT_EQ(out[4 * g + 0], tx | (ty << 10) | (tz << 20));
                EXPECT_EQ(out[4 * g + 1], bx);
                EXPECT_EQ(out[4 * g + 2], by | (bz << 16));
                EXPECT_EQ(out[4 * g + 3], c.block.x | (c.block.y << 10) | (c.block.z << 20));
            }
        }
    }
}

TEST_F(EmuLaunch, RejectedConfigurationSkipsTheLaunchAndLeavesAnErrorPending) {
    struct Case {
        dim3 grid, block;
        bool ok;
    };
    // Rejected cases: a zero dimension, more than 1024 threads per block (512 * 3 = 1536), block z
    // above 64 or y above 1024, grid y or z above 65535, and -5 wrapped to a huge unsigned value.
    // Grid x of 100000 is accepted because only y and z are capped.
    const Case cases[] = {
        {dim3(1), dim3(0), false},           {dim3(0), dim3(32), false},
        {dim3(1, 0), dim3(32), false},       {dim3(1), dim3(1025), false},
        {dim3(1), dim3(512, 3), false},      {dim3(1), dim3(1, 1, 65), false},
        {dim3(1), dim3(1, 1025), false},     {dim3(1, 65536), dim3(1), false},
        {dim3(1, 1, 65536), dim3(1), false}, {dim3(1), dim3(static_cast<unsigned>(-5)), false},
        {dim3(1), dim3(1024), true},         {dim3(1), dim3(32, 32), true},
        {dim3(1), dim3(1, 1, 64), true},     {dim3(1, 65535), dim3(1), true},
        {dim3(100000), dim3(1), true},
    };
    for (const Case &c : cases) {
        int hits = 0;
        CALVANE_LAUNCH(mark, c.grid, c.block, &hits);
        // A rejected launch must run no thread at all; an accepted one must run every thread once.
        const std::uint64_t expected =
            c.ok ? std::uint64_t(c.grid.x) * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z : 0;
        EXPECT_EQ(static_cast<std::uint64_t>(hits), expected)
            << c.grid.x << "," << c.grid.y << " / " << c.block.x;
        // Peek reports the error and leaves it pending, Get returns it and clears it, and a second
        // Get then finds nothing.
        EXPECT_EQ(cudaPeekAtLastError(), c.ok ? cudaSuccess : cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), c.ok ? cudaSuccess : cudaErrorInvalidConfiguration);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "reading the error clears it";
    }
}

TEST_F(EmuLaunch, PendingErrorSurvivesLaterSuccessfulLaunches) {
    int hits = 0;
    // Block size 0 is rejected; the launch after it still runs its 2 * 8 = 16 threads, and the
    // earlier error stays pending.
    CALVANE_LAUNCH(mark, dim3(1), dim3(0), &hits);
    CALVANE_LAUNCH(mark, dim3(2), dim3(8), &hits);
    EXPECT_EQ(hits, 16);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

// ---- shared memory and barriers --------------------------------------------------------

TEST_F(EmuLaunch, SharedMemoryIsPrivateToEachBlock) {
    const unsigned blocks = 64, n = 256;
    const std::vector<float> in = ramp(blocks * n);
    std::vector<float> out(in.size(), kNaN);
    CALVANE_LAUNCH(reverse_segment<true>, dim3(blocks), dim3(n), in.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned t = 0; t < n; ++t) ASSERT_EQ(out[b * n + t], in[b * n + n - 1 - t]) << b << " " << t;
}

// A kernel that reads shared memory written by other threads without a
// barrier between must not pass by luck: whatever the direction in which
// the threads read their neighbours.
TEST_F(EmuLaunch, MissingBarrierGivesWrongResults) {
    {
        const unsigned blocks = 16, n = 128;
        const std::vector<float> in = ramp(blocks * n);
        std::vector<float> good(in.size(), kNaN), bad(in.size(), kNaN);
        CALVANE_LAUNCH(reverse_segment<true>, dim3(blocks), dim3(n), in.data(), good.data());
        CALVANE_LAUNCH(reverse_segment<false>, dim3(blocks), dim3(n), in.data(), bad.data());
        unsigned wrong = 0;
        for (size_t i = 0; i < in.size(); ++i) wrong += !(good[i] == bad[i]);
        // Without the barrier, more than a quarter of the reversed values must differ, so the
        // error cannot slip through unseen.
        EXPECT_GT(wrong, in.size() / 4);
    }
    {
        const int n = 40 * 256;
        const std::vector<float> in = ramp(n);
        std::vector<float> good(n, kNaN), bad(n, kNaN);
        // 40 blocks of 258 threads give 256 outputs each, covering indices 1 to n - 2.
        CALVANE_LAUNCH(stencil3<true>, dim3(40), dim3(258), in.data(), good.data(), n);
        CALVANE_LAUNCH(stencil3<false>, dim3(40), dim3(258), in.data(), bad.data(), n);
        for (int i = 1; i < n - 1; ++i) ASSERT_FLOAT_EQ(good[i], in[i - 1] + in[i] + in[i + 1]) << i;
        int wrong = 0;
        for (int i = 1; i < n - 1; ++i) wrong += !(good[i] == bad[i]);
        // Every output reads two neighbours staged by other threads, so more than half must come
        // out wrong.
        EXPECT_GT(wrong, n / 2);
    }
    {
        const int cols = 16 * 12, rows = 40;
        const std::vector<float> in = ramp(static_cast<size_t>(cols) * rows);
        std::vector<float> good(cols, kNaN), bad(cols, kNaN);
        // 12 blocks of 16 by 4 threads over 40 rows, with the column count as the row pitch.
        CALVANE_LAUNCH(column_sum<true>, dim3(cols / 16), dim3(16, 4), in.data(), good.data(), cols, rows);
        CALVANE_LAUNCH(column_sum<false>, dim3(cols / 16), dim3(16, 4), in.data(), bad.data(), cols, rows);
        int wrong = 0;
        for (int c = 0; c < cols; ++c) {
            float s = 0.0f;
            for (int r = 0; r < rows; ++r) s += in[static_cast<size_t>(r) * cols + c];
            // An exact comparison is valid here: the reference adds rows 0 to rows - 1 in the same
            // order as the kernel.
            ASSERT_EQ(good[c], s) << c;
            wrong += !(good[c] == bad[c]);
        }
        // Every sum needs rows staged by ty 1 to 3, so no column may come out right without the
        // barrier.
        EXPECT_EQ(wrong, cols) << "every column sum reads rows staged by other threads";
    }
}

TEST_F(EmuLaunch, ThreadsThatExitReleaseTheBarrierForTheOthers) {
    const std::vector<float> in = ramp(256);
    std::vector<float> out(256, kNaN);
    calvane::emu::reset_stats();
    CALVANE_LAUNCH(early_exit, dim3(1), dim3(256), in.data(), out.data(), 100);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int t = 0; t < 100; ++t) EXPECT_EQ(out[t], in[99 - t]);
    // Threads at or past live never write, so their slots stay NaN.
    for (int t = 100; t < 256; ++t) EXPECT_TRUE(std::isnan(out[t]));
    const calvane::emu::Stats s = calvane::emu::stats();
    // 256 - 100 = 156 threads leave early, and the one barrier is passed once.
    EXPECT_EQ(s.barriers, 1u);
    EXPECT_EQ(s.early_exits, 156u);
}

TEST_F(EmuLaunch, ThreadsThatExitBetweenBarriers) {
    const std::vector<float> in = ramp(256);
    std::vector<float> out(3 * 256, kNaN);
    calvane::emu::reset_stats();
    CALVANE_LAUNCH(exit_between_barriers, dim3(3), dim3(256), in.data(), out.data(), 60);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int b = 0; b < 3; ++b) {
        // For t = 0: line[59] was doubled from line[59] = in[255 - 59], so out[0] = 2 * in[196].
        for (int t = 0; t < 60; ++t) EXPECT_EQ(out[b * 256 + t], in[255 - (59 - t)] * 2.0f) << t;
        for (int t = 60; t < 256; ++t) EXPECT_EQ(out[b * 256 + t], in[255 - t]) << t;
    }
    const calvane::emu::Stats s = calvane::emu::stats();
    // 3 blocks times 3 barriers gives 9, and 3 blocks times the 196 threads past 60 gives the
    // early exits.
    EXPECT_EQ(s.barriers, 9u);
    EXPECT_EQ(s.early_exits, 3u * 196u);
}

TEST_F(EmuLaunch, SeveralBarriersInOneKernel) {
    const std::vector<float> in = ramp(128 * 9);
    std::vector<float> out(in.size(), kNaN);
    calvane::emu::reset_stats();
    CALVANE_LAUNCH(two_phases, dim3(9), dim3(128), in.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int b = 0; b < 9; ++b)
        for (int t = 0; t < 128; ++t) ASSERT_EQ(out[b * 128 + t], in[b * 128 + (127 - (t + 1) % 128)] * 2.0f);
    // 9 blocks times 3 barriers.
    EXPECT_EQ(calvane::emu::stats().barriers, 27u);
}

TEST_F(EmuLaunch, NullKernelIsAnInvalidDeviceFunction) {
    // A null kernel is reported as an invalid device function.
    void (*none)(int *) = nullptr;
    int hits = 0;
    CALVANE_LAUNCH(none, dim3(1), dim3(1), &hits);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
}

// ---- pool -------------------------------------------------------------------------------

TEST_F(EmuLaunch, ResultsDoNotDependOnTheThreadCount) {
    const int n = 300 * 256;
    const std::vector<float> in = ramp(n);
    std::vector<std::vector<float>> results;
    // 0 comes last, so the fixture's setting is in force for the rest of the test. Twenty repeats
    // give a scheduling-dependent mix-up more chances to show.
    for (unsigned threads : {1u, 2u, 5u, 0u}) {
        calvane::emu::set_thread_count(threads);
        std::vector<float> out(n, kNaN);
        for (int rep = 0; rep < 20; ++rep)
            CALVANE_LAUNCH(stencil3<true>, dim3(n / 256), dim3(258), in.data(), out.data(), n);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        results.push_back(out);
    }
    if (calvane::emu::thread_count() == 1) GTEST_SKIP() << "one hardware thread";
    for (size_t k = 1; k < results.size(); ++k)
        EXPECT_EQ(0, std::memcmp(results[0].data(), results[k].data(), n * sizeof(float)));
}

// Host threads may launch at the same time; launches do not mix.
TEST_F(EmuLaunch, LaunchesFromSeveralHostThreads) {
    const int n = 64 * 256;
    const std::vector<float> in = ramp(n);
    std::vector<std::vector<float>> outs(4, std::vector<float>(n, kNaN));
    std::vector<std::thread> hosts;
    for (int h = 0; h < 4; ++h)
        hosts.emplace_back([&, h] {
            for (int rep = 0; rep < 10; ++rep)
                CALVANE_LAUNCH(stencil3<true>, dim3(n / 256), dim3(258), in.data(), outs[h].data(), n);
            EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        });
    for (std::thread &t : hosts) t.join();
    for (int h = 0; h < 4; ++h)
        for (int i = 1; i < n - 1; ++i) ASSERT_EQ(outs[h][i], in[i - 1] + in[i] + in[i + 1]) << h << " " << i;
}

TEST_F(EmuLaunch, ThreadCountCanBeChosen) {
    calvane::emu::set_thread_count(3);
    EXPECT_EQ(calvane::emu::thread_count(), 3u);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    // The chosen thread count is reported as the device's multiprocessor count.
    EXPECT_EQ(prop.multiProcessorCount, 3);
}

// ---- arguments and stacks ----------------------------------------------------------------

TEST_F(EmuLaunch, ArgumentsAreConvertedOnceAndCopiedPerThread) {
    std::vector<float> out(64 * 3, kNaN);
    // The int 2 is converted to the float parameter; with a stride of 3, thread t writes out[3t] =
    // 2t, and the slots in between stay NaN.
    CALVANE_LAUNCH(own_params, dim3(1), dim3(64), out.data(), 3, 2);  // int 2 -> float 2.0f
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int t = 0; t < 64; ++t) EXPECT_EQ(out[t * 3], 2.0f * t);
}

TEST_F(EmuLaunch, FibersHaveRoomForLargeFramesAndPrintf) {
    std::vector<float> out(3 * 128, kNaN);
    CALVANE_LAUNCH(deep_stack, dim3(3), dim3(128), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int t = 0; t < 128; ++t) {
        float s = 0;
        // The same sum the kernel forms, 15000 + 6t; every block must agree.
        for (int i = 0; i < 6000; i += 1000) s += static_cast<float>(i + t);
        for (int b = 0; b < 3; ++b) EXPECT_EQ(out[b * 128 + t], s + 1.0f);
    }
}

// Overflowing a fiber's 64 KB stack hits its guard page instead of
// corrupting a neighbour's stack.
TEST_F(EmuLaunch, FiberStackOverflowStopsAtTheGuardPage) {
    std::vector<float> out(4, kNaN);
    // Depth 20 needs about 21 KB and fits in the 64 KB stack.
    CALVANE_LAUNCH(deep_recursion, dim3(1), dim3(4), out.data(), 20);  // fits
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Depth 400 needs about 400 KB. The process must die at the guard page. The "threadsafe"
    // death-test style re-executes the binary, which suits a process that runs threads.
    EXPECT_DEATH(CALVANE_LAUNCH(deep_recursion, dim3(1), dim3(4), out.data(), 400), "");
}

TEST_F(EmuLaunch, LaunchLogRecordsConfigurationAndOutcome) {
    calvane::emu::clear_recorded_launches();
    calvane::emu::record_launches(true);
    int hits = 0;
    CALVANE_LAUNCH(mark, dim3(2, 3), dim3(16, 2), &hits);
    // 2000 threads per block is rejected, but it is still recorded together with its error status.
    CALVANE_LAUNCH(mark, dim3(1), dim3(2000), &hits);
    calvane::emu::record_launches(false);
    // Made with recording off, so the log keeps only the two launches before it.
    CALVANE_LAUNCH(mark, dim3(1), dim3(1), &hits);
    const std::vector<calvane::emu::LaunchRecord> log = calvane::emu::recorded_launches();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].kernel, "mark");
    EXPECT_EQ(log[0].grid.y, 3u);
    EXPECT_EQ(log[0].block.x, 16u);
    EXPECT_EQ(log[0].status, cudaSuccess);
    EXPECT_EQ(log[1].status, cudaErrorInvalidConfiguration);
    // Clears the error left pending by the rejected launch so it does not leak into later tests.
    cudaGetLastError();
    calvane::emu::clear_recorded_launches();
}

TEST(EmuArithmetic, Mul24UsesTheLow24BitsOfEachOperand) {
    EXPECT_EQ(__mul24(1000, 2000), 2000000);
    EXPECT_EQ(__mul24(-3, 7), -21);
    // Only the low 24 bits count: 0x1000001 becomes 1, so the product is 5.
    EXPECT_EQ(__mul24(0x1000001, 5), 5);         // bit 24 is dropped
    // The low 24 bits are read as signed, so 0x800000 is -2^23.
    EXPECT_EQ(__mul24(0x800000, 1), -0x800000);  // bit 23 is the sign
    EXPECT_EQ(__umul24(0xffffffu, 2u), 0x1fffffeu);
    // 0x1000003 keeps only 3, so the product is 9.
    EXPECT_EQ(__umul24(0x1000003u, 3u), 9u);
}

}  // namespace
