// Streams through the shared library: several streams on several threads at
// once give the bytes of one-at-a-time spfilter2 calls, team sizes never
// change the bytes, argument handling, and an allocation failure in one
// stream while others keep working.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "calvane.h"
#include "testframes.hpp"
#include "thread_count.hpp"

// Allocations fail on threads that ask for it: the library allocates a
// stream's buffers on the calling thread, so this fails one stream's
// allocation and no other's. Forwarded to the next definition (the C
// library's, or the sanitizer's).
static thread_local bool t_fail_allocations = false;
static std::atomic<long> g_aligned_allocs{0};
extern "C" void *aligned_alloc(size_t alignment, size_t size) {
    using Fn = void *(*)(size_t, size_t);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "aligned_alloc"));
    ++g_aligned_allocs;
    if (t_fail_allocations) return nullptr;
    return next(alignment, size);
}

// Thread creation fails on threads that ask for it, after a budget of
// successful ones (-1: never fails).
static thread_local int t_threads_allowed = -1;
extern "C" int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
    using Fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (t_threads_allowed == 0) return EAGAIN;
    if (t_threads_allowed > 0) --t_threads_allowed;
    return next(t, attr, fn, arg);
}

namespace {

// One call's arguments; the frame is made from (w, h, seed).
struct Job {
    int w, h, mode, levels, filtertype;
    double sigma, edge;
    uint32_t seed;
};

struct Out {
    std::vector<uint8_t> frame, packed;
    int32_t result;
    bool operator==(const Out &o) const {
        return frame == o.frame && packed == o.packed && result == o.result;
    }
};

using calvane_test::quiet_thread_count;
using calvane_test::settled_thread_count;
using calvane_test::thread_count;

// Whether every thread of the process but the calling one is asleep.
bool others_asleep() {
    const std::string self = std::to_string(long(gettid()));
    bool all = true;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.' || self == e->d_name) continue;
            char buf[512] = {};
            const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
            if (FILE *f = std::fopen(path.c_str(), "r")) {
                const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                std::fclose(f);
                const char *close_paren = std::strrchr(buf, ')');
                if (n && close_paren && close_paren[1] == ' ' && close_paren[2] != 'S') all = false;
            }
        }
        closedir(d);
    }
    return all;
}

Out run(calvane_stream *s, const Job &j) {
    Out o{calvane_test::speckle_frame(j.w, j.h, j.seed), std::vector<uint8_t>(size_t(j.w) * j.h, 7), 0};
    o.result = s ? calvane_stream_filter(s, o.frame.data(), o.packed.data(), j.w, j.w, j.h, 4, j.edge,
                                         j.sigma, 0.5, j.mode, j.levels, j.filtertype)
                 : spfilter2(o.frame.data(), o.packed.data(), j.w, j.w, j.h, 4, j.edge, j.sigma, 0.5, j.mode,
                             j.levels, j.filtertype);
    return o;
}

// Geometries change along the sequence, so held buffers are replaced while
// other streams run.
const Job kJobs[] = {
    {640, 480, 0, 4, 6, 8, 0.2, 1}, {333, 101, 2, 5, 2, 16, 0.3, 2}, {640, 480, 0, 4, 6, 8, 0.2, 3},
    {257, 97, 1, 9, 6, 4, 0.0, 4},  {130, 77, 4, 2, 2, 8, 0.2, 5},   {640, 480, 1, 3, 6, 32, 0.2, 6},
    {16, 16, 0, 9, 6, 8, 0.2, 7},   {403, 211, 0, 5, 6, 8, 0.5, 8},
};

}  // namespace

TEST(Stream, ConcurrentStreamsGiveTheBytesOfOneAtATimeCalls) {
    std::vector<Out> ref;
    for (const Job &j : kJobs) ref.push_back(run(nullptr, j));
    for (const Out &o : ref) ASSERT_EQ(o.frame, o.packed);

    // Four threads, each with a stream of another team size, each running
    // the whole sequence from another starting point, three times over.
    const int teams[] = {1, 2, 3, 0};
    const size_t n = std::size(kJobs);
    std::vector<std::vector<Out>> got(4);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            calvane_stream *s = calvane_stream_create();
            calvane_stream_set_threads(s, teams[t]);
            ++ready;
            while (ready.load() < 4) std::this_thread::yield();
            for (size_t k = 0; k < 3 * n; ++k) got[t].push_back(run(s, kJobs[(k + 2 * t) % n]));
            calvane_stream_destroy(s);
        });
    for (auto &th : threads) th.join();
    for (int t = 0; t < 4; ++t)
        for (size_t k = 0; k < 3 * n; ++k)
            EXPECT_TRUE(got[t][k] == ref[(k + 2 * t) % n])
                << "thread " << t << " call " << k << " (job " << (k + 2 * t) % n << ")";
}

TEST(Stream, TeamSizeNeverChangesTheBytes) {
    calvane_stream *s = calvane_stream_create();
    ASSERT_NE(s, nullptr);
    const Job j{403, 211, 0, 5, 6, 8, 0.2, 9};
    const Out ref = run(nullptr, j);
    for (int32_t threads : {1, 2, 3, 5, 8, 13, 0}) {
        EXPECT_GE(calvane_stream_set_threads(s, threads), 1);
        EXPECT_TRUE(run(s, j) == ref) << threads << " threads";
    }
    calvane_stream_destroy(s);
}

TEST(Stream, ArgumentsAndNullStream) {
    calvane_stream_destroy(nullptr);  // ignored
    EXPECT_EQ(calvane_stream_set_threads(nullptr, 2), -1);

    calvane_stream *s = calvane_stream_create();
    ASSERT_NE(s, nullptr);
    const int32_t dflt = calvane_stream_set_threads(s, 0);
    EXPECT_GE(dflt, 1);
    EXPECT_LE(dflt, 10);
    EXPECT_EQ(calvane_stream_set_threads(s, -3), -1);
    EXPECT_EQ(calvane_stream_set_threads(s, 1), 1);
    EXPECT_EQ(calvane_stream_set_threads(s, 6), 6);
    EXPECT_EQ(calvane_stream_set_threads(s, 1000), 64);
    EXPECT_EQ(calvane_stream_set_threads(s, 0), dflt);

    // A NULL stream touches nothing and returns W' as spfilter2 does.
    struct Case {
        int w, h, mode;
    };
    for (const Case c : {Case{101, 50, 2}, Case{64, 64, 0}, Case{15, 100, 0}, Case{4000, 600, 1}}) {
        std::vector<uint8_t> frame = calvane_test::speckle_frame(c.w, c.h, 1), copy = frame;
        std::vector<uint8_t> packed(frame.size(), 9), pcopy = packed;
        const int32_t expect =
            spfilter2(copy.data(), pcopy.data(), c.w, c.w, c.h, 4, 0.2, 8, 0.5, c.mode, 4, 6);
        EXPECT_EQ(calvane_stream_filter(nullptr, frame.data(), packed.data(), c.w, c.w, c.h, 4, 0.2, 8, 0.5,
                                        c.mode, 4, 6),
                  expect);
        EXPECT_EQ(frame, calvane_test::speckle_frame(c.w, c.h, 1));
        EXPECT_EQ(packed, std::vector<uint8_t>(frame.size(), 9));
    }
    // Streams are independent of spfilter2's process-wide stream, and a
    // stream survives rejected calls.
    EXPECT_EQ(calvane_stream_filter(s, nullptr, nullptr, 64, 64, 64, 4, 0.2, 8, 0.5, 0, 4, 6), 64);
    const Job j{96, 64, 0, 3, 6, 8, 0.2, 11};
    EXPECT_TRUE(run(s, j) == run(nullptr, j));
    calvane_stream_destroy(s);
}

TEST(Stream, FailedAllocationInOneStreamLeavesOthersWorking) {
    const Job big{640, 480, 0, 4, 6, 8, 0.2, 21}, small{200, 150, 2, 3, 2, 8, 0.2, 22};
    const Out ref_big = run(nullptr, big), ref_small = run(nullptr, small);

    calvane_stream *failing = calvane_stream_create();
    calvane_stream *working = calvane_stream_create();
    std::atomic<bool> stop{false};
    std::vector<Out> bad;
    // One thread filters on a stream whose every allocation fails, while
    // another keeps filtering on its own stream.
    std::thread t([&] {
        t_fail_allocations = true;
        for (int k = 0; k < 20; ++k) bad.push_back(run(failing, big));
        t_fail_allocations = false;
        stop = true;
    });
    int good = 0;
    while (!stop.load() || good < 3) {
        EXPECT_TRUE(run(working, good % 2 ? small : big) == (good % 2 ? ref_small : ref_big));
        ++good;
    }
    t.join();
    for (const Out &o : bad) {
        EXPECT_EQ(o.result, 640);
        EXPECT_EQ(o.frame, calvane_test::speckle_frame(640, 480, 21));
        EXPECT_EQ(o.packed, std::vector<uint8_t>(o.packed.size(), 7));
    }
    // The failed stream recovers on the next call that can allocate.
    EXPECT_TRUE(run(failing, big) == ref_big);
    calvane_stream_destroy(failing);
    calvane_stream_destroy(working);
}

// A stream's team is started by its first call; calls from threads that have
// never called before start no threads and allocate no buffers.
TEST(Stream, CallsFromNewThreadsStartNoThreadsAndAllocateNoBuffers) {
    calvane_stream *s = calvane_stream_create();
    ASSERT_EQ(calvane_stream_set_threads(s, 4), 4);
    const Job j{320, 240, 0, 4, 6, 8, 0.2, 31};
    const int before = quiet_thread_count();
    const Out ref = run(s, j);
    EXPECT_EQ(settled_thread_count(before + 3), before + 3);
    for (int k = 0; k < 4; ++k) {
        int inside = 0;
        long allocs = 0;
        Out o;
        std::thread([&] {
            const long a0 = g_aligned_allocs.load();
            o = run(s, j);
            allocs = g_aligned_allocs.load() - a0;
            inside = settled_thread_count(before + 3 + 1);
        }).join();
        EXPECT_TRUE(o == ref);
        EXPECT_EQ(allocs, 0);
        EXPECT_EQ(inside, before + 3 + 1) << "the calling thread and the stream's three workers";
    }
    // A smaller team stops workers; destroying the stream stops the rest.
    calvane_stream_set_threads(s, 2);
    EXPECT_TRUE(run(s, j) == ref);
    EXPECT_EQ(settled_thread_count(before + 1), before + 1);
    calvane_stream_destroy(s);
    EXPECT_EQ(settled_thread_count(before), before);
}

// Rows whose pitch is below the width share bytes; whichever team filters
// them, they are written top to bottom, as one thread alone writes them.
TEST(Stream, OverlappingRowsAreWrittenTopToBottom) {
    const int w = 120, h = 90, pitch = 70;
    const std::vector<uint8_t> src = calvane_test::noise_frame(pitch * (h - 1) + w, 1, 5);
    std::vector<uint8_t> packed(size_t(w) * h);
    calvane_stream *s = calvane_stream_create();
    for (int mode : {0, 2}) {
        calvane_stream_set_threads(s, 1);
        std::vector<uint8_t> ref = src;
        calvane_stream_filter(s, ref.data(), packed.data(), w, pitch, h, 4, 0.2, 8, 0.5, mode, 3, 6);
        ASSERT_NE(ref, src);
        for (int threads : {2, 3, 8})
            for (int round = 0; round < 3; ++round) {
                calvane_stream_set_threads(s, threads);
                std::vector<uint8_t> got = src;
                calvane_stream_filter(s, got.data(), packed.data(), w, pitch, h, 4, 0.2, 8, 0.5, mode, 3, 6);
                EXPECT_EQ(got, ref) << "mode " << mode << ", " << threads << " threads";
            }
    }
    calvane_stream_destroy(s);
}

// A child of fork() has none of its parent's threads: streams (and
// spfilter2) must still filter there with a team of their own, change team
// sizes and be destroyed without waiting for workers that do not exist.
TEST(Stream, WorksInAChildProcessAfterFork) {
    calvane_stream *s = calvane_stream_create();
    calvane_stream_set_threads(s, 4);
    const Job j{200, 150, 0, 4, 6, 8, 0.2, 41};
    const Out ref = run(s, j);
    ASSERT_TRUE(run(nullptr, j) == ref);
    // Fork once every other thread sleeps: a thread still starting up may
    // hold a lock of the runtime (the sanitizers' thread registry) that the
    // child could never take.
    for (int tries = 0; tries < 400 && !others_asleep(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a hang fails the test instead of stalling it
        bool ok = run(s, j) == ref;
        ok = ok && settled_thread_count(1 + 3) == 1 + 3;  // the stream started its team again
        calvane_stream_set_threads(s, 2);
        ok = ok && run(s, j) == ref && run(nullptr, j) == ref;
        calvane_stream_destroy(s);
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    EXPECT_TRUE(run(s, j) == ref);  // the parent's team is untouched
    calvane_stream_destroy(s);
}

// Threads that cannot be started leave the team smaller: the call filters
// with those there are, and a later call starts the rest.
TEST(Stream, ThreadsThatCannotStartLeaveASmallerTeam) {
    const Job j{320, 200, 0, 4, 6, 8, 0.2, 51};
    const Out ref = run(nullptr, j);
    for (int allowed : {0, 1}) {
        calvane_stream *s = calvane_stream_create();
        calvane_stream_set_threads(s, 4);
        const int before = quiet_thread_count();
        t_threads_allowed = allowed;
        const Out o = run(s, j);
        t_threads_allowed = -1;
        EXPECT_TRUE(o == ref) << allowed << " threads allowed";
        EXPECT_EQ(settled_thread_count(before + allowed), before + allowed);
        EXPECT_TRUE(run(s, j) == ref);
        EXPECT_EQ(settled_thread_count(before + 3), before + 3);
        calvane_stream_destroy(s);
    }
}
