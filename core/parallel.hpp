// Work splitting inside one OpenMP parallel region: every thread of the team
// calls the same function, each takes a contiguous share of the lines, and
// a barrier ends the step. Outside a parallel region the team is the calling
// thread alone. Each line is computed the same way whichever thread takes
// it, so results never depend on the number of threads.
#pragma once

#include <omp.h>

#include <cstddef>

namespace calvane::core {

template <class F>
inline void split_lines(long n, F &&fn) {
    const long nt = omp_get_num_threads(), t = omp_get_thread_num();
    const long a = n * t / nt, b = n * (t + 1) / nt;
    if (a < b) fn(a, b);
#pragma omp barrier
}

// The same over elements, in shares that are multiples of 64 so that vector
// loops stay aligned to their blocks.
template <class F>
inline void split_elements(size_t n, F &&fn) {
    const size_t blocks = (n + 63) / 64;
    const size_t nt = size_t(omp_get_num_threads()), t = size_t(omp_get_thread_num());
    size_t a = blocks * t / nt * 64, b = blocks * (t + 1) / nt * 64;
    if (b > n) b = n;
    if (a < b) fn(a, b);
#pragma omp barrier
}

}  // namespace calvane::core

namespace calvane::core {

// Load-time setup of every CPU library: a team of one thread per processor,
// at most 10, with dynamic adjustment of team sizes.
constexpr int kMaxTeam = 10;

// The team a call gets by default: the calling thread's OpenMP default, at
// most kMaxTeam.
inline int default_team_size() {
    const int n = omp_get_max_threads();
    return n < kMaxTeam ? n : kMaxTeam;
}

inline void set_default_team() {
    const int n = omp_get_num_procs();
    omp_set_num_threads(n < kMaxTeam ? n : kMaxTeam);
    omp_set_dynamic(1);
}

}  // namespace calvane::core
