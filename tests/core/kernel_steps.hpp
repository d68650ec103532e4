// One analysis step and one synthesis step through a kernel table, run on
// the calling thread, for the filter-bank tests and the DWT dump tool.
#pragma once

#include <vector>

#include "filterbank.hpp"
#include "geometry.hpp"
#include "kernels/kernels.hpp"

namespace core_test {

using namespace calvane::core;

// The approximation and the detail bands of one step (named as in
// core/pipeline.hpp's Planes).
struct Bands {
    int w = 0, h = 0;  // band size
    std::vector<float> a, hi_fast, hi_slow, hi_both;
};

inline Bands analysis_step(const KernelTable &k, const Filters &f, const std::vector<float> &img, int w,
                           int h) {
    Bands b;
    b.w = next_level_size(w, f.L);
    b.h = next_level_size(h, f.L);
    std::vector<float> s1(size_t(w) * b.h), s2(size_t(w) * b.h);
    k.analysis_slow(img.data(), w, h, f, s1.data(), s2.data(), 0, b.h);
    const size_t n = size_t(b.w) * b.h;
    b.a.resize(n);
    b.hi_fast.resize(n);
    b.hi_slow.resize(n);
    b.hi_both.resize(n);
    k.analysis_fast(s1.data(), w, f, b.a.data(), b.hi_fast.data(), b.w, 0, b.h);
    k.analysis_fast(s2.data(), w, f, b.hi_slow.data(), b.hi_both.data(), b.w, 0, b.h);
    return b;
}

inline std::vector<float> synthesis_step(const KernelTable &k, const Filters &f, const Bands &b, int w,
                                         int h) {
    const int p = f.L + 2 * b.w - 2;
    std::vector<float> t1(size_t(p) * b.h), t2(size_t(p) * b.h), out(size_t(w) * h);
    k.synthesis_fast(b.a.data(), b.hi_fast.data(), b.w, f, t1.data(), p, 0, b.h);
    k.synthesis_fast(b.hi_slow.data(), b.hi_both.data(), b.w, f, t2.data(), p, 0, b.h);
    k.synthesis_slow(t1.data(), t2.data(), p, f, out.data(), w, h, 0, (h + 1) / 2);
    return out;
}

}  // namespace core_test
