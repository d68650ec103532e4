// Kernel bodies, written once over a vector type V (simd.hpp) and
// instantiated per code path by kernels_{sse,avx,fma,avx512}.cpp. Lines are
// processed U vectors at a time so that independent accumulation chains
// hide the add latency; the ends of lines use partial loads and stores and
// so compute exactly what a full vector would.
#pragma once

#include <cmath>
#include <cstring>

#include "kernels.hpp"
#include "simd.hpp"

// Everything here is internal to each including translation unit: the same
// inline code built with other -m flags must never be merged by the linker.
namespace calvane::core {
namespace {
namespace impl {

using simd::load_part;
using simd::store_part;

// Vectors per block of the analysis loops: enough independent accumulator
// chains (two per vector) to hide the multiply-add latency, few enough to
// leave registers for the coefficients (measured: 6 beats 4 and 8 with
// AVX and AVX-512; SSE, with no multiply-add, keeps 4). The block size
// never changes a result: every output lane sums the same terms in the
// same order.
template <class V>
constexpr int kAnalysisBlock = V::N == 4 ? 4 : 6;

// ---------------------------------------------------------------- analysis

// out_lo/out_hi[x] = sum over s ascending of loR[s]/hiR[s] * rows[s][x], for
// x in [0, w). Ascending s is ascending input position.
template <class V, int L>
inline void combine_rows(const float *const *rows, const Filters &f, float *out_lo, float *out_hi, int w) {
    using R = typename V::reg;
    constexpr int U = kAnalysisBlock<V>;
    int x = 0;
    for (; x + U * V::N <= w; x += U * V::N) {
        R al[U], ah[U];
        for (int u = 0; u < U; ++u) al[u] = ah[u] = V::zero();
        auto tap = [&](int s) {
            const R cl = V::set1(f.loR[s]), ch = V::set1(f.hiR[s]);
            for (int u = 0; u < U; ++u) {
                const R v = simd::in_register(V::load(rows[s] + x + u * V::N));
                al[u] = V::madd(cl, v, al[u]);
                ah[u] = V::madd(ch, v, ah[u]);
            }
        };
        if constexpr (V::N == 4) {
            // not unrolled: SSE's 16 registers cannot hold the coefficients
            // an unrolled loop would hoist
            for (int s = 0; s < L; ++s) tap(s);
        } else {
#pragma GCC unroll 16
            for (int s = 0; s < L; ++s) tap(s);
        }
        for (int u = 0; u < U; ++u) {
            V::store(out_lo + x + u * V::N, al[u]);
            V::store(out_hi + x + u * V::N, ah[u]);
        }
    }
    for (; x < w; x += V::N) {
        const int n = w - x < V::N ? w - x : V::N;
        R al = V::zero(), ah = V::zero();
        for (int s = 0; s < L; ++s) {
            const R v = n == V::N ? V::load(rows[s] + x) : load_part<V>(rows[s] + x, n);
            al = V::madd(V::set1(f.loR[s]), v, al);
            ah = V::madd(V::set1(f.hiR[s]), v, ah);
        }
        if (n == V::N) {
            V::store(out_lo + x, al);
            V::store(out_hi + x, ah);
        } else {
            store_part<V>(out_lo + x, al, n);
            store_part<V>(out_hi + x, ah, n);
        }
    }
}

// Two output rows at once, for rows whose input rows overlap as they do away
// from the column ends: rows_b[s] == rows_a[s + 2] for s < L - 2. Each
// input vector is loaded once for four multiply-adds (both rows, both
// bands); each output still sums its L products in ascending s, so every
// value is the one combine_rows gives.
// Two vectors a block: eight accumulator chains (measured best on 8 and 16
// lanes).
template <class V>
constexpr int kPairBlock = 2;

template <class V, int L>
inline void combine_two_rows(const float *const *rows_a, const float *const *rows_b, const Filters &f,
                             float *a_lo, float *a_hi, float *b_lo, float *b_hi, int w) {
    using R = typename V::reg;
    constexpr int U = kPairBlock<V>;
    int x = 0;
    for (; x + U * V::N <= w; x += U * V::N) {
        R al[U], ah[U], bl[U], bh[U];
        for (int u = 0; u < U; ++u) al[u] = ah[u] = bl[u] = bh[u] = V::zero();
        // step t: row a takes tap t (t < L), row b tap t - 2 (t >= 2), both
        // from input row rows_a[t] (= rows_b[t - 2])
        auto step = [&](int t) {
            const float *src = t < L ? rows_a[t] : rows_b[t - 2];
            if (t < L) {
                const R cl = V::set1(f.loR[t]), ch = V::set1(f.hiR[t]);
                if (t >= 2) {
                    const R dl = V::set1(f.loR[t - 2]), dh = V::set1(f.hiR[t - 2]);
                    for (int u = 0; u < U; ++u) {
                        const R v = simd::in_register(V::load(src + x + u * V::N));
                        al[u] = V::madd(cl, v, al[u]);
                        ah[u] = V::madd(ch, v, ah[u]);
                        bl[u] = V::madd(dl, v, bl[u]);
                        bh[u] = V::madd(dh, v, bh[u]);
                    }
                } else {
                    for (int u = 0; u < U; ++u) {
                        const R v = simd::in_register(V::load(src + x + u * V::N));
                        al[u] = V::madd(cl, v, al[u]);
                        ah[u] = V::madd(ch, v, ah[u]);
                    }
                }
            } else {
                const R dl = V::set1(f.loR[t - 2]), dh = V::set1(f.hiR[t - 2]);
                for (int u = 0; u < U; ++u) {
                    const R v = simd::in_register(V::load(src + x + u * V::N));
                    bl[u] = V::madd(dl, v, bl[u]);
                    bh[u] = V::madd(dh, v, bh[u]);
                }
            }
        };
#pragma GCC unroll 18
        for (int t = 0; t < L + 2; ++t) step(t);
        for (int u = 0; u < U; ++u) {
            V::store(a_lo + x + u * V::N, al[u]);
            V::store(a_hi + x + u * V::N, ah[u]);
            V::store(b_lo + x + u * V::N, bl[u]);
            V::store(b_hi + x + u * V::N, bh[u]);
        }
    }
    if (x < w) {
        const float *ta[L], *tb[L];
        for (int s = 0; s < L; ++s) {
            ta[s] = rows_a[s] + x;
            tb[s] = rows_b[s] + x;
        }
        combine_rows<V, L>(ta, f, a_lo + x, a_hi + x, w - x);
        combine_rows<V, L>(tb, f, b_lo + x, b_hi + x, w - x);
    }
}

// Columns are taken in strips, and each strip walks all the output rows of
// the range: the L input rows under a strip stay in the first-level cache
// from one output row to the next instead of streaming whole lines. A strip
// is a whole number of blocks, so only the last one has a partial vector.
template <class V>
constexpr int kStrip = (256 + kAnalysisBlock<V> * V::N - 1) / (kAnalysisBlock<V> * V::N) *
                       (kAnalysisBlock<V> * V::N);

template <class V, int L>
void analysis_slow_L(const float *in, int w, int n, const Filters &f, float *lo, float *hi, int r0, int r1) {
    const float *rows[L], *next[L];
    auto rows_of = [&](int r, const float **out, int x0) {
        const int i = 2 * r + 1;
        for (int s = 0; s < L; ++s) {
            const int p = 2 * r + s - (L - 2);
            out[s] = in + size_t(extension_index(p, i, n, L)) * size_t(w) + x0;
        }
    };
    for (int x0 = 0; x0 < w; x0 += kStrip<V>) {
        const int nx = w - x0 < kStrip<V> ? w - x0 : kStrip<V>;
        for (int r = r0; r < r1;) {
            rows_of(r, rows, x0);
            const size_t o = size_t(r) * size_t(w) + size_t(x0);
            if (V::N > 4 && r + 1 < r1) {
                rows_of(r + 1, next, x0);
                bool overlap = true;
                for (int s = 0; s + 2 < L; ++s) overlap = overlap && next[s] == rows[s + 2];
                if (overlap) {
                    combine_two_rows<V, L>(rows, next, f, lo + o, hi + o, lo + o + size_t(w),
                                           hi + o + size_t(w), nx);
                    r += 2;
                    continue;
                }
            }
            combine_rows<V, L>(rows, f, lo + o, hi + o, nx);
            ++r;
        }
    }
}

template <class V>
void analysis_slow(const float *in, int w, int n, const Filters &f, float *lo, float *hi, int r0, int r1) {
    if (f.L == 8)
        analysis_slow_L<V, 8>(in, w, n, f, lo, hi, r0, r1);
    else
        analysis_slow_L<V, 16>(in, w, n, f, lo, hi, r0, r1);
}

// Line buffers (on the stack of each call): the even and odd samples of an
// extended line.
struct alignas(32) LineBuffers {
    float even[kMaxLine / 2 + 192];  // room for a block of zeros past the line
    float odd[kMaxLine / 2 + 192];
};

template <class V, int L>
void analysis_fast_L(const float *in, int w, const Filters &f, float *lo, float *hi, int m, int y0, int y1) {
    using R = typename V::reg;
    constexpr int U = kAnalysisBlock<V>;
    LineBuffers buf;                             // on the stack: per call, so per thread
    float *const half[2] = {buf.even, buf.odd};  // samples 2k and 2k + 1
    // Sample j of the extended line is x~[j - (L - 2)]; output r reads
    // samples 2r .. 2r + L - 1, i.e. even[r + s/2] or odd[r + s/2].
    const int count = 2 * m + L - 2;
    const int pad = U * V::N + L;
    // zeros past the line for the last block; no row writes there
    for (int j = count / 2; j < count / 2 + pad; ++j) half[0][j] = half[1][j] = 0.0f;
    for (int y = y0; y < y1; ++y) {
        const float *x = in + size_t(y) * size_t(w);
        // mirrored start, the line itself in pairs, mirrored end
        constexpr int off = L - 2;
        int j = 0;
        for (; j < off; ++j) half[j & 1][j >> 1] = x[off - 1 - j];
        const int inside = count < w + off ? count : w + off;
        float *ev = half[0], *od = half[1];
        for (; j + 2 * V::N <= inside; j += 2 * V::N) {
            R e, o;
            V::deinterleave(x + (j - off), e, o);
            V::store(ev + (j >> 1), e);
            V::store(od + (j >> 1), o);
        }
        for (; j + 1 < inside; j += 2) {
            ev[j >> 1] = x[j - off];
            od[j >> 1] = x[j + 1 - off];
        }
        for (; j < count; ++j) {
            const int idx = j - off;
            half[j & 1][j >> 1] = x[idx < w ? idx : 2 * w - 1 - idx];
        }
        float *ol = lo + size_t(y) * size_t(m);
        float *oh = hi + size_t(y) * size_t(m);
        for (int r = 0; r < m; r += U * V::N) {
            R al[U], ah[U];
            for (int u = 0; u < U; ++u) al[u] = ah[u] = V::zero();
#pragma GCC unroll 16
            for (int s = 0; s < L; ++s) {
                const float *src = half[s & 1] + r + (s >> 1);
                const R cl = V::set1(f.loR[s]), ch = V::set1(f.hiR[s]);
                for (int u = 0; u < U; ++u) {
                    const R v = simd::in_register(V::load(src + u * V::N));
                    al[u] = V::madd(cl, v, al[u]);
                    ah[u] = V::madd(ch, v, ah[u]);
                }
            }
            for (int u = 0; u < U; ++u) {
                const int at = r + u * V::N;
                const int n = m - at;
                if (n >= V::N) {
                    V::store(ol + at, al[u]);
                    V::store(oh + at, ah[u]);
                } else if (n > 0) {
                    store_part<V>(ol + at, al[u], n);
                    store_part<V>(oh + at, ah[u], n);
                }
            }
        }
    }
}

template <class V>
void analysis_fast(const float *in, int w, const Filters &f, float *lo, float *hi, int m, int y0, int y1) {
    if (f.L == 8)
        analysis_fast_L<V, 8>(in, w, f, lo, hi, m, y0, y1);
    else
        analysis_fast_L<V, 16>(in, w, f, lo, hi, m, y0, y1);
}

// --------------------------------------------------------------- synthesis

// Fast axis: for p in [L/2 - 1, wb - 1],
//   t[2p]   = sum_m loR[2m] a[p-m] + hiR[2m] b[p-m],
//   t[2p+1] = sum_m loR[2m+1] a[p-m] + hiR[2m+1] b[p-m],
// summed with the a-terms in ascending input position, then the b-terms.
// The pairs starting at p0, n of them (n <= U * V::N; the last vector may be
// partial), for one row.
template <class V, int L, int U>
inline void synthesis_fast_block(const float *ar, const float *br, const Filters &f, float *tr, int p0,
                                 int n) {
    using R = typename V::reg;
    constexpr int H = L / 2;
    const bool full = n == U * V::N;
    auto ld = [&](const float *src, int u) {
        const int left = n - u * V::N;
        return full || left >= V::N ? V::load(src) : load_part<V>(src, left > 0 ? left : 0);
    };
    R e[U], o[U];
    for (int u = 0; u < U; ++u) e[u] = o[u] = V::zero();
    // input position p - m, ascending: m from H - 1 down to 0; the a-terms,
    // then the b-terms
    for (int k = H - 1; k >= 0; --k) {
        const R ce = V::set1(f.loR[2 * k]), co = V::set1(f.loR[2 * k + 1]);
        for (int u = 0; u < U; ++u) {
            const R v = simd::in_register(ld(ar + p0 + u * V::N - k, u));
            e[u] = V::madd(ce, v, e[u]);
            o[u] = V::madd(co, v, o[u]);
        }
    }
    for (int k = H - 1; k >= 0; --k) {
        const R ce = V::set1(f.hiR[2 * k]), co = V::set1(f.hiR[2 * k + 1]);
        for (int u = 0; u < U; ++u) {
            const R v = simd::in_register(ld(br + p0 + u * V::N - k, u));
            e[u] = V::madd(ce, v, e[u]);
            o[u] = V::madd(co, v, o[u]);
        }
    }
    for (int u = 0; u < U; ++u) {
        const int m = n - u * V::N < V::N ? n - u * V::N : V::N;
        if (m <= 0) break;
        R lo, hi;
        V::interleave(e[u], o[u], lo, hi);
        float *dst = tr + 2 * (p0 + u * V::N);
        if (m == V::N) {
            V::store(dst, lo);
            V::store(dst + V::N, hi);
        } else if (2 * m <= V::N) {
            store_part<V>(dst, lo, 2 * m);
        } else {
            V::store(dst, lo);
            store_part<V>(dst + V::N, hi, 2 * m - V::N);
        }
    }
}

template <class V, int L>
void synthesis_fast_L(const float *a, const float *b, int wb, const Filters &f, float *t, int p, int y0,
                      int y1) {
    constexpr int U = 4;
    for (int y = y0; y < y1; ++y) {
        const float *ar = a + size_t(y) * size_t(wb);
        const float *br = b + size_t(y) * size_t(wb);
        float *tr = t + size_t(y) * size_t(p);
        int p0 = L / 2 - 1;
        for (; p0 + U * V::N <= wb; p0 += U * V::N)
            synthesis_fast_block<V, L, U>(ar, br, f, tr, p0, U * V::N);
        // the rest as one block of partial vectors: independent chains there too
        if (p0 < wb) synthesis_fast_block<V, L, U>(ar, br, f, tr, p0, wb - p0);
    }
}

template <class V>
void synthesis_fast(const float *a, const float *b, int wb, const Filters &f, float *t, int p, int y0,
                    int y1) {
    if (f.L == 8)
        synthesis_fast_L<V, 8>(a, b, wb, f, t, p, y0, y1);
    else
        synthesis_fast_L<V, 16>(a, b, wb, f, t, p, y0, y1);
}

// Slow axis: output rows 2q and 2q+1 read rows q .. q + L/2 - 1 of t1 and t2
// at columns L-2+x; the a- and b-terms interleaved, ascending input row.
template <class V, int L>
void synthesis_slow_L(const float *t1, const float *t2, int p, const Filters &f, float *out, int wo, int ho,
                      int q0, int q1) {
    using R = typename V::reg;
    constexpr int H = L / 2;
    constexpr int U = 4;
    // in column strips, as the slow-axis analysis
    for (int x0 = 0; x0 < wo; x0 += kStrip<V>) {
        const int xe = wo - x0 < kStrip<V> ? wo : x0 + kStrip<V>;
        for (int q = q0; q < q1; ++q) {
            const bool both = 2 * q + 1 < ho;
            const float *r1[H], *r2[H];
            for (int j = 0; j < H; ++j) {
                r1[j] = t1 + size_t(q + j) * size_t(p) + (L - 2);
                r2[j] = t2 + size_t(q + j) * size_t(p) + (L - 2);
            }
            float *even = out + size_t(2 * q) * size_t(wo);
            float *odd = even + wo;
            // row q + j pairs with tap index 2(H - 1 - j) (+1 for the odd line)
            int x = x0;
            for (; x + U * V::N <= xe; x += U * V::N) {
                R e[U], o[U];
                for (int u = 0; u < U; ++u) e[u] = o[u] = V::zero();
                for (int j = 0; j < H; ++j) {
                    const int k = 2 * (H - 1 - j);
                    const R le = V::set1(f.loR[k]), lo = V::set1(f.loR[k + 1]);
                    const R he = V::set1(f.hiR[k]), ho_ = V::set1(f.hiR[k + 1]);
                    for (int u = 0; u < U; ++u) {
                        const R va = simd::in_register(V::load(r1[j] + x + u * V::N));
                        const R vb = simd::in_register(V::load(r2[j] + x + u * V::N));
                        e[u] = V::madd(le, va, e[u]);
                        e[u] = V::madd(he, vb, e[u]);
                        o[u] = V::madd(lo, va, o[u]);
                        o[u] = V::madd(ho_, vb, o[u]);
                    }
                }
                for (int u = 0; u < U; ++u) {
                    V::store(even + x + u * V::N, e[u]);
                    if (both) V::store(odd + x + u * V::N, o[u]);
                }
            }
            for (; x < xe; x += V::N) {
                const int n = xe - x < V::N ? xe - x : V::N;
                R e = V::zero(), o = V::zero();
                for (int j = 0; j < H; ++j) {
                    const int k = 2 * (H - 1 - j);
                    const R va = n == V::N ? V::load(r1[j] + x) : load_part<V>(r1[j] + x, n);
                    const R vb = n == V::N ? V::load(r2[j] + x) : load_part<V>(r2[j] + x, n);
                    e = V::madd(V::set1(f.loR[k]), va, e);
                    e = V::madd(V::set1(f.hiR[k]), vb, e);
                    o = V::madd(V::set1(f.loR[k + 1]), va, o);
                    o = V::madd(V::set1(f.hiR[k + 1]), vb, o);
                }
                if (n == V::N) {
                    V::store(even + x, e);
                    if (both) V::store(odd + x, o);
                } else {
                    store_part<V>(even + x, e, n);
                    if (both) store_part<V>(odd + x, o, n);
                }
            }
        }
    }
}

template <class V>
void synthesis_slow(const float *t1, const float *t2, int p, const Filters &f, float *out, int wo, int ho,
                    int q0, int q1) {
    if (f.L == 8)
        synthesis_slow_L<V, 8>(t1, t2, p, f, out, wo, ho, q0, q1);
    else
        synthesis_slow_L<V, 16>(t1, t2, p, f, out, wo, ho, q0, q1);
}

// ---------------------------------------------------------------- edge map

// Three-tap (k, 1, k) smoothing of the products p[j] = a[j] * b[j] of one
// line, with the end samples repeated: out[j] = (p[j-1] + p[j+1]) * k + p[j].
// Each product is formed where it is used (a product is the same float
// however often it is formed).
template <class V>
inline void gauss3_products(const float *a, const float *b, float *out, int n) {
    using R = typename V::reg;
    const R k = V::set1(kGauss3);
    auto p = [&](int j) { return a[j] * b[j]; };
    if (n == 1) {
        out[0] = V::smadd(p(0) + p(0), kGauss3, p(0));
        return;
    }
    out[0] = V::smadd(p(0) + p(1), kGauss3, p(0));
    int j = 1;
    for (; j + V::N <= n - 1; j += V::N) {
        const R l = V::mul(V::load(a + j - 1), V::load(b + j - 1));
        const R c = V::mul(V::load(a + j), V::load(b + j));
        const R r = V::mul(V::load(a + j + 1), V::load(b + j + 1));
        V::store(out + j, V::madd(V::add(l, r), k, c));
    }
    for (; j < n - 1; ++j) out[j] = V::smadd(p(j - 1) + p(j + 1), kGauss3, p(j));
    out[n - 1] = V::smadd(p(n - 1) + p(n - 2), kGauss3, p(n - 1));
}

template <class V>
void edge_products(const float *xr, int w, int h, float *grad_slow2, float *grad_fast2, float *grad_slow_fast,
                   int y0, int y1) {
    struct alignas(64) Rows {
        float diff_slow[kMaxLine], diff_fast[kMaxLine];
    };
    Rows b;
    for (int y = y0; y < y1; ++y) {
        const float *row = xr + size_t(y) * size_t(w);
        const float *prev = xr + size_t(y > 0 ? y - 1 : 0) * size_t(w);
        const float *next = xr + size_t(y < h - 1 ? y + 1 : h - 1) * size_t(w);
        // Differences, one-sided at the borders: the fast-axis one is left
        // minus right, the slow-axis one next line minus previous line.
        b.diff_fast[0] = row[0] - row[w > 1 ? 1 : 0];
        if (w > 1) b.diff_fast[w - 1] = row[w - 2] - row[w - 1];
        int x = 1;
        for (; x + V::N <= w - 1; x += V::N)
            V::store(b.diff_fast + x, V::sub(V::load(row + x - 1), V::load(row + x + 1)));
        for (; x < w - 1; ++x) b.diff_fast[x] = row[x - 1] - row[x + 1];
        x = 0;
        for (; x + V::N <= w; x += V::N)
            V::store(b.diff_slow + x, V::sub(V::load(next + x), V::load(prev + x)));
        for (; x < w; ++x) b.diff_slow[x] = next[x] - prev[x];
        const size_t o = size_t(y) * size_t(w);
        gauss3_products<V>(b.diff_slow, b.diff_fast, grad_slow_fast + o, w);
        gauss3_products<V>(b.diff_fast, b.diff_fast, grad_fast2 + o, w);
        gauss3_products<V>(b.diff_slow, b.diff_slow, grad_slow2 + o, w);
    }
}

template <class V>
void edge_enhance(const float *xr, int w, int h, const float *grad_slow2, const float *grad_fast2,
                  const float *grad_slow_fast, float gradth2, float edge, float *yr, uint8_t *noedge, int y0,
                  int y1) {
    using R = typename V::reg;
    const R zero = V::zero(), one = V::set1(1.0f), half = V::set1(0.5f), four = V::set1(4.0f);
    const R k3 = V::set1(kGauss3);
    const R g2 = V::set1(gradth2), ve = V::set1(edge);
    for (int y = y0; y < y1; ++y) {
        const size_t o = size_t(y) * size_t(w);
        const float *c = xr + o;
        float *out = yr + o;
        if (y == 0 || y == h - 1 || w <= 2) {
            std::memcpy(out, c, sizeof(float) * size_t(w));
            continue;
        }
        out[0] = c[0];
        out[w - 1] = c[w - 1];
        const float *up = c - w;
        const float *dn = c + w;
        uint8_t *m = noedge + o;
        // Interior positions 1 .. w-2, a vector of them at a time; the ends
        // use partial loads and stores. Every operation is a plain IEEE
        // single-precision one (no fusing), so each lane computes exactly
        // what the position-by-position formula gives.
        for (int x = 1; x < w - 1; x += V::N) {
            const int n = w - 1 - x < V::N ? w - 1 - x : V::N;
            auto ld = [n](const float *p) { return n == V::N ? V::load(p) : load_part<V>(p, n); };
            // the tensor planes smoothed along the slow axis, (up + down) * k + centre
            auto smooth = [&](const float *plane) {
                const float *pc = plane + o + x;
                return V::madd(V::add(ld(pc - w), ld(pc + w)), k3, ld(pc));
            };
            const R a = smooth(grad_slow2), b = smooth(grad_fast2), e = smooth(grad_slow_fast), f = ld(c + x);
            const R ab = V::sub(a, b);
            const R sd = V::add(V::mul(ab, ab), V::mul(V::mul(e, e), four));
            const R mu1 = V::mul(V::add(V::sqrt(sd), V::add(a, b)), half);
            const R is_edge = V::gt(mu1, g2);
            const int edges = V::movemask(is_edge) & ((1 << n) - 1);
            if (!edges) {
                if (n == V::N)
                    V::store(out + x, f);
                else
                    store_part<V>(out + x, f, n);
                continue;
            }
            // the eigenvector, only where some lane is an edge
            const R ma = V::sub(mu1, a);
            const R norm = V::sqrt(V::add(V::mul(ma, ma), V::mul(e, e)));
            const R inv = V::and_(V::gt(norm, zero), V::div(one, norm));
            const R w11 = V::mul(e, inv), w12 = V::mul(ma, inv);
            const R opposite = V::or_(V::and_(V::gt(zero, w11), V::gt(w12, zero)),
                                      V::and_(V::gt(w11, zero), V::gt(zero, w12)));
            const R a11 = V::abs(w11), a12 = V::abs(w12);
            const R tt = V::select(opposite, a12, a11);
            const R u = V::select(opposite, a11, a12);
            const R hs = V::add(ld(c + x - 1), ld(c + x + 1));
            const R vv = V::add(ld(up + x), ld(dn + x));
            const R dg = V::add(ld(dn + x + 1), ld(up + x - 1));
            const R ad = V::add(ld(dn + x - 1), ld(up + x + 1));
            const R f2 = V::add(f, f);
            const R omu = V::sub(one, u), omt = V::sub(one, tt);
            const R s1 = V::add(V::mul(tt, V::add(V::mul(omu, hs), V::mul(u, dg))),
                                V::mul(omt, V::add(V::mul(omu, f2), V::mul(u, vv))));
            const R s2 = V::add(V::mul(u, V::add(V::mul(tt, ad), V::mul(omt, hs))),
                                V::mul(omu, V::add(V::mul(tt, vv), V::mul(omt, f2))));
            const R along = V::select(opposite, s2, s1);
            const R across = V::select(opposite, s1, s2);
            const R gain = V::mul(V::sub(one, V::div(g2, mu1)), ve);
            const R enhanced = V::add(V::mul(gain, V::sub(along, across)), f);
            const R res = V::select(is_edge, enhanced, f);
            if (n == V::N)
                V::store(out + x, res);
            else
                store_part<V>(out + x, res, n);
            for (int j = 0; j < n; ++j)
                if (edges >> j & 1) m[x + j] = 0;
        }
    }
}

// --------------------------------------------------------------- shrinkage

inline float shrink_one(float x, bool noedge, float sigma, float coeff) {
    if (!noedge) return x * coeff;
    const float ax = std::fabs(x);
    if (ax > sigma) return ((1.0f - sigma / ax) * x) * coeff;
    return 0.0f;
}

// off edges: ((1 - sigma/|x|) * x) * coeff where |x| > sigma, else +0;
// on edges: x * coeff
template <class V>
inline typename V::reg shrink_vec(typename V::reg v, typename V::reg ne, typename V::reg vs,
                                  typename V::reg vc) {
    const typename V::reg ax = V::abs(v);
    const typename V::reg r = V::mul(V::mul(V::sub(V::set1(1.0f), V::div(vs, ax)), v), vc);
    const typename V::reg off_edge = V::and_(V::gt(ax, vs), r);
    return V::select(ne, off_edge, V::mul(v, vc));
}

// The three bands in one pass, each noedge vector read once.
template <class V>
void shrink(float *hi_fast, float *hi_slow, float *hi_both, const uint8_t *noedge, size_t i0, size_t i1,
            float sigma, float coeff) {
    using R = typename V::reg;
    const R vs = V::set1(sigma), vc = V::set1(coeff);
    size_t i = i0;
    for (; i + V::N <= i1; i += V::N) {
        const R ne = V::bytes_nonzero(noedge + i);
        V::store(hi_fast + i, shrink_vec<V>(V::load(hi_fast + i), ne, vs, vc));
        V::store(hi_slow + i, shrink_vec<V>(V::load(hi_slow + i), ne, vs, vc));
        V::store(hi_both + i, shrink_vec<V>(V::load(hi_both + i), ne, vs, vc));
    }
    for (; i < i1; ++i) {
        const bool ne = noedge[i] != 0;
        hi_fast[i] = shrink_one(hi_fast[i], ne, sigma, coeff);
        hi_slow[i] = shrink_one(hi_slow[i], ne, sigma, coeff);
        hi_both[i] = shrink_one(hi_both[i], ne, sigma, coeff);
    }
}

// ------------------------------------------------------------------- clamp

template <class V>
void clamp(float *x, size_t i0, size_t i1, float lo, float hi) {
    using R = typename V::reg;
    const R vl = V::set1(lo), vh = V::set1(hi);
    size_t i = i0;
    // max(v, lo) gives lo for NaN; then min(., hi)
    for (; i + V::N <= i1; i += V::N) V::store(x + i, V::min(V::max(V::load(x + i), vl), vh));
    for (; i < i1; ++i) {
        const float v = x[i];
        x[i] = (v < lo || v != v) ? lo : (v >= hi ? hi : v);
    }
}

template <class V>
constexpr KernelTable make_table() {
    return KernelTable{&analysis_slow<V>, &analysis_fast<V>, &synthesis_fast<V>, &synthesis_slow<V>,
                       &edge_products<V>, &edge_enhance<V>,  &shrink<V>,         &clamp<V>};
}

}  // namespace impl
}  // namespace
}  // namespace calvane::core
