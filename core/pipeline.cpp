#include "pipeline.hpp"

#include <cstring>

#include "parallel.hpp"
#include "params.hpp"

namespace calvane::core {

const KernelTable &kernels_for(Path p) {
    switch (p) {
        case Path::AVX512: return kKernelsAvx512;
        case Path::FMA: return kKernelsFma;
        case Path::AVX: return kKernelsAvx;
        default: return kKernelsSse;
    }
}

Planes planes_in_block(float *block, const PlaneLayout &layout, int levels, uint8_t *mask) {
    Planes p;
    p.work = block + layout.work;
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        p.h[i] = block + layout.h[i];
        p.v[i] = block + layout.v[i];
        p.d[i] = block + layout.d[i];
    }
    for (int k = 0; k < 5; ++k) p.s[k] = block + layout.s[k];
    p.mask = mask;
    return p;
}

Settings settings_from_call(int32_t gradth, double edge, double sigma, double coeffexp,
                            int32_t levels) {
    Settings s;
    s.levels = levels < 0 ? 0 : (levels > kMaxLevels ? kMaxLevels : levels);
    const float sg = float(sigma);
    s.sigma = sg >= 1.0f ? sg : 1.0f;  // NaN too
    s.gradth5 = 5.0f * float(gradth);
    s.edge = float(edge);
    s.coeffexp = float(coeffexp);
    return s;
}

namespace {

constexpr float kEdgeMin = 1e-5f;

// One analysis step: approximation of level i (w x h in work) into the
// bands of level i and the approximation of level i + 1.
void analyse(const KernelTable &k, const Filters &f, const Planes &p, int i, int w, int h, int wn,
             int hn) {
    float *s1 = p.s[0], *s2 = p.s[1];
    split_lines(hn, [&](long r0, long r1) {
        k.analysis_slow(p.work, w, h, f, s1, s2, int(r0), int(r1));
    });
    // Both halves of the fast-axis pass in one split: lines of S1, then of S2.
    split_lines(2L * hn, [&](long a, long b) {
        if (a < hn) k.analysis_fast(s1, w, f, p.work, p.h[i], wn, int(a), int(b < hn ? b : hn));
        if (b > hn)
            k.analysis_fast(s2, w, f, p.v[i], p.d[i], wn, int(a > hn ? a - hn : 0), int(b - hn));
    });
}

// The per-level stage: level i's approximation (wb x hb) and bands into the
// approximation of level i - 1 (wo x ho).
void rebuild_level(const KernelTable &k, const Filters &f, const Planes &p, int i, int wb, int hb,
                   int wo, int ho, const LevelParams &lp) {
    const size_t n = size_t(wb) * size_t(hb);
    float *yr = p.s[0];
    const bool edges = lp.edge > kEdgeMin;
    // Mask reset with the products of the edge map (they touch other planes).
    split_lines(hb, [&](long y0, long y1) {
        std::memset(p.mask + size_t(y0) * wb, 1, size_t(y1 - y0) * size_t(wb));
        if (edges) k.edge_products(p.work, wb, hb, p.s[2], p.s[3], p.s[4], int(y0), int(y1));
    });
    if (edges) {
        const float gradth2 = lp.gradth * lp.gradth;
        split_lines(hb, [&](long y0, long y1) {
            k.edge_enhance(p.work, wb, hb, p.s[2], p.s[3], p.s[4], gradth2, lp.edge, yr, p.mask,
                           int(y0), int(y1));
        });
    }
    split_elements(n, [&](size_t a, size_t b) {
        k.shrink(p.h[i], p.v[i], p.d[i], p.mask, a, b, lp.sigma, lp.coeff);
    });
    // Synthesis: (approximation, h) into S2 and (v, d) into S3 (the products
    // are spent; S1 may hold the enhanced approximation), then both along
    // the slow axis into the working image.
    const float *approx = edges ? yr : p.work;
    const int pitch = f.L + 2 * wb - 2;
    float *t1 = p.s[1], *t2 = p.s[2];
    split_lines(2L * hb, [&](long a, long b) {
        if (a < hb) k.synthesis_fast(approx, p.h[i], wb, f, t1, pitch, int(a), int(b < hb ? b : hb));
        if (b > hb)
            k.synthesis_fast(p.v[i], p.d[i], wb, f, t2, pitch, int(a > hb ? a - hb : 0), int(b - hb));
    });
    split_lines((ho + 1) / 2, [&](long q0, long q1) {
        k.synthesis_slow(t1, t2, pitch, f, p.work, wo, ho, int(q0), int(q1));
    });
}

}  // namespace

void run_pipeline(const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                  const Settings &s) {
    const int n = s.levels < 0 ? 0 : (s.levels > kMaxLevels ? kMaxLevels : s.levels);
    const LevelSizes sz = level_sizes(wp, hp, n, f.L);
    for (int i = 0; i < n; ++i) analyse(k, f, p, i, sz.w[i], sz.h[i], sz.w[i + 1], sz.h[i + 1]);
    const float gain = gain_normalisation(s.coeffexp, n);
    for (int i = n - 1; i >= 0; --i) {
        const LevelParams lp = level_params(i, s.edge, s.gradth5, s.sigma, s.coeffexp, gain);
        rebuild_level(k, f, p, i, sz.w[i + 1], sz.h[i + 1], sz.w[i], sz.h[i], lp);
    }
    split_elements(size_t(wp) * size_t(hp), [&](size_t a, size_t b) {
        k.clamp(p.work, a, b, s.clamp_lo, s.clamp_hi);
    });
}

void filter_frame_planes(const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                         const Settings &s, const FrameJob &job, int threads) {
    const FrameView &frame = job.frame;
    // The bytes read (only read, although FrameView points to writable ones).
    const FrameView input = job.source ? FrameView{const_cast<uint8_t *>(job.source), job.source_pitch,
                                                   frame.width, frame.height}
                                       : frame;
    const Decimation dec = job.dec;
    // One parallel region for the whole frame; every step splits its lines
    // over the team and ends with a barrier. By default at most 10 threads,
    // also when the caller's thread is not the one that loaded the library.
    const int team = threads > 0 ? threads : default_team_size();
#pragma omp parallel num_threads(team)
    {
        split_lines(hp, [&](long y0, long y1) {
            decimate_rows(input, dec, job.coding.is_signed, wp, p.work, int(y0), int(y1));
        });
        run_pipeline(k, f, p, wp, hp, s);
        split_lines(hp, [&](long y0, long y1) {
            restore_rows(p.work, wp, dec, job.coding, job.packed, frame.width, int(y0), int(y1));
        });
        if (dec.fy > 1) {
            split_lines(hp - 1, [&](long j0, long j1) {
                restore_between_rows(job.packed, frame.width, dec.fy, int(j0), int(j1));
            });
#pragma omp single
            fill_bottom(job.packed, frame.width, frame.height, dec.fy, hp);
        }
        split_lines(frame.height, [&](long y0, long y1) {
            copy_rows_out(job.packed, frame, int(y0), int(y1));
        });
    }
}

}  // namespace calvane::core
