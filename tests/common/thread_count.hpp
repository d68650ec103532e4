// How many threads the process has now (Linux: the entries of
// /proc/self/task), for the tests and benchmarks of the thread teams.
#pragma once

#include <dirent.h>

namespace calvane_test {

inline int thread_count() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace calvane_test
