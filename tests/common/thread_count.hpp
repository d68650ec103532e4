// How many threads the process has now (Linux: the entries of
// /proc/self/task), for the tests and benchmarks of the thread teams.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace calvane_test {

inline int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A thread that has been joined (or a worker that has been stopped) may
// still show in /proc/self/task for a moment: the kernel releases its entry
// after the joiner wakes, later still on a loaded machine. The count once
// such threads are gone: polled until it is `expected` (within 2 s), the
// last count otherwise, so that a thread too many that stays is still seen.
inline int settled_thread_count(int expected) {
    int n = thread_count();
    for (int i = 0; i < 2000 && n != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

// The count before a test starts threads of its own: the least seen over
// 50 ms, so that a thread of an earlier test on its way out is not counted.
inline int quiet_thread_count() {
    int n = thread_count();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = std::min(n, thread_count());
    }
    return n;
}

}  // namespace calvane_test
