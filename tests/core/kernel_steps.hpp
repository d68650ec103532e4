// One analysis step and one synthesis step through a kernel table, run on
// the calling thread, for the filter-bank tests and the DWT dump tool.
#pragma once

#include <vector>

#include "filterbank.hpp"
#include "geometry.hpp"
#include "kernels/kernels.hpp"

namespace calvane_core_test {

using namespace calvane::core;

struct Bands {
    int w = 0, h = 0;  // band size
    std::vector<float> a, bh, bv, bd;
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
    b.bh.resize(n);
    b.bv.resize(n);
    b.bd.resize(n);
    k.analysis_fast(s1.data(), w, f, b.a.data(), b.bh.data(), b.w, 0, b.h);
    k.analysis_fast(s2.data(), w, f, b.bv.data(), b.bd.data(), b.w, 0, b.h);
    return b;
}

inline std::vector<float> synthesis_step(const KernelTable &k, const Filters &f, const Bands &b, int w,
                                         int h) {
    const int p = f.L + 2 * b.w - 2;
    std::vector<float> t1(size_t(p) * b.h), t2(size_t(p) * b.h), out(size_t(w) * h);
    k.synthesis_fast(b.a.data(), b.bh.data(), b.w, f, t1.data(), p, 0, b.h);
    k.synthesis_fast(b.bv.data(), b.bd.data(), b.w, f, t2.data(), p, 0, b.h);
    k.synthesis_slow(t1.data(), t2.data(), p, f, out.data(), w, h, 0, (h + 1) / 2);
    return out;
}

inline std::vector<Path> supported_paths() {
    std::vector<Path> v;
    for (Path p : {Path::SSE, Path::AVX, Path::FMA, Path::AVX512})
        if (path_runs_here(p)) v.push_back(p);
    return v;
}

}  // namespace calvane_core_test
