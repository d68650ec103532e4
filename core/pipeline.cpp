#include "pipeline.hpp"

#include <cstdlib>
#include <cstring>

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

Planes planes_in_block(float *block, const PlaneLayout &layout, int levels, uint8_t *noedge) {
    Planes p;
    p.work = block + layout.work;
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        p.hi_fast[i] = block + layout.hi_fast[i];
        p.hi_slow[i] = block + layout.hi_slow[i];
        p.hi_both[i] = block + layout.hi_both[i];
    }
    for (int k = 0; k < 5; ++k) p.s[k] = block + layout.s[k];
    p.noedge = noedge;
    return p;
}

FilterParams filter_params_from_call(int32_t gradth, double edge, double sigma, double coeffexp,
                                     int32_t levels) {
    FilterParams s;
    s.levels = levels < 0 ? 0 : (levels > kMaxLevels ? kMaxLevels : levels);
    const float sg = float(sigma);
    s.sigma = sg >= 1.0f ? sg : 1.0f;  // NaN too
    s.gradth5 = 5.0f * float(gradth);
    s.edge = float(edge);
    s.coeffexp = float(coeffexp);
    return s;
}

int frame_memory(const Planes &p, int wp, int hp, int levels, int L, MemoryRange *out) {
    int n = 0;
    const auto add = [&](const void *start, size_t bytes) {
        if (start && bytes && n < kMaxWarmRanges) out[n++] = {start, bytes};
    };
    const auto floats = [](size_t w, size_t h) { return w * h * sizeof(float); };
    add(p.work, floats(wp, hp));
    if (levels <= 0) return n;
    const LevelSizes sz = level_sizes(wp, hp, levels, L);
    for (int i = 0; i < levels && i < kMaxLevels; ++i) {
        const size_t band = floats(sz.w[i + 1], sz.h[i + 1]);
        add(p.hi_fast[i], band);
        add(p.hi_slow[i], band);
        add(p.hi_both[i], band);
    }
    // Level 0 uses the most of each scratch plane, each use from the plane's
    // start and cut into rows its own way: S1 and S2 in the analysis
    // (wp x h1), the approximation of level 1 in S3 (w1 x h1), yr and the
    // tensor planes (w1 x h1), the fast-axis syntheses (synthesis_width x h1,
    // the second after the first tensor product). Each use is a range of its
    // own, so that a thread reads the rows it will work on.
    const int wb = sz.w[1], hb = sz.h[1];
    const size_t analysis = floats(wp, hb), product = floats(wb, hb),
                 synthesis = floats(size_t(synthesis_width(wb, L)), hb);
    add(p.s[0], analysis);
    add(p.s[0], product);
    add(p.s[1], analysis);
    add(p.s[1], synthesis);
    add(p.s[2], product);
    add(reinterpret_cast<const char *>(p.s[2]) + second_synthesis_offset(wb, hb) * sizeof(float), synthesis);
    add(p.s[3], product);
    add(p.s[4], product);
    add(p.noedge, size_t(wb) * size_t(hb));
    return n;
}

namespace {

constexpr float kEdgeMin = 1e-5f;

// One analysis level: the approximation of level i (w x h in `in`) into the
// bands of level i and the approximation of level i + 1 (wn x hn in `out`).
// A chunk of output rows runs the slow-axis pass into rows of S1 and S2 and
// then the fast-axis pass of the same rows, which read nothing else: one
// step per level. When `out` is `in` (a single level in place) the slow-axis
// pass of every row must be done before the first row is overwritten: two
// steps.
void analyse(Crew &crew, const KernelTable &k, const Filters &f, const Planes &p, int i, const float *in,
             float *out, int w, int h, int wn, int hn) {
    float *s1 = p.s[0], *s2 = p.s[1];
    const auto slow = [&](long r0, long r1) { k.analysis_slow(in, w, h, f, s1, s2, int(r0), int(r1)); };
    const auto fast = [&](long r0, long r1) {
        k.analysis_fast(s1, w, f, out, p.hi_fast[i], wn, int(r0), int(r1));
        k.analysis_fast(s2, w, f, p.hi_slow[i], p.hi_both[i], wn, int(r0), int(r1));
    };
    if (in != out) {
        crew.split_lines(hn, [&](long r0, long r1) {
            slow(r0, r1);
            fast(r0, r1);
        });
        return;
    }
    crew.split_lines(hn, slow);
    crew.split_lines(hn, fast);
}

// The per-level stage: level i's approximation (wb x hb in the working
// image) and bands into the approximation of level i - 1 (wo x ho). After
// the slow-axis synthesis of a chunk of output row pairs, `rows_done(y0, y1)`
// runs on its output rows [y0, y1) in the same chunk; `ends_job`: that step
// is the job's last.
template <class RowsDone>
void rebuild_level(Crew &crew, const KernelTable &k, const Filters &f, const Planes &p, int i, int wb, int hb,
                   int wo, int ho, const LevelParams &lp, RowsDone &&rows_done, bool ends_job) {
    float *yr = p.s[0];
    const bool edges = lp.edge > kEdgeMin;
    const int pitch = int(synthesis_width(wb, f.L));
    float *t1 = p.s[1], *t2 = p.s[2] + second_synthesis_offset(wb, hb);
    // Rows [y0, y1) of the noedge reset (no edge anywhere until the edge map
    // says otherwise), and their shrinkage, which reads only the noedge
    // elements of the same rows.
    const auto reset_noedge = [&](long y0, long y1) {
        std::memset(p.noedge + size_t(y0) * wb, 1, size_t(y1 - y0) * size_t(wb));
    };
    const auto shrink_rows = [&](long y0, long y1) {
        k.shrink(p.hi_fast[i], p.hi_slow[i], p.hi_both[i], p.noedge, size_t(y0) * wb, size_t(y1) * wb,
                 lp.sigma, lp.coeff);
    };
    if (!edges) {
        // Without an edge map a row of the synthesis needs nothing but the
        // same row of the bands and approximation: one step.
        crew.split_lines(hb, [&](long y0, long y1) {
            reset_noedge(y0, y1);
            shrink_rows(y0, y1);
            k.synthesis_fast(p.work, p.hi_fast[i], wb, f, t1, pitch, int(y0), int(y1));
            k.synthesis_fast(p.hi_slow[i], p.hi_both[i], wb, f, t2, pitch, int(y0), int(y1));
        });
    } else {
        // The noedge reset with the tensor planes of the edge map (S3..S5:
        // grad_slow2, grad_fast2, grad_slow_fast); the edge map of a row
        // needs the tensor rows of its neighbours, and its shrinkage and
        // fast-axis synthesis only its own rows of noedge, the bands and the
        // enhanced approximation.
        crew.split_lines(hb, [&](long y0, long y1) {
            reset_noedge(y0, y1);
            k.edge_products(p.work, wb, hb, p.s[2], p.s[3], p.s[4], int(y0), int(y1));
        });
        const float gradth2 = lp.gradth * lp.gradth;
        crew.split_lines(hb, [&](long y0, long y1) {
            k.edge_enhance(p.work, wb, hb, p.s[2], p.s[3], p.s[4], gradth2, lp.edge, yr, p.noedge, int(y0),
                           int(y1));
            shrink_rows(y0, y1);
            k.synthesis_fast(yr, p.hi_fast[i], wb, f, t1, pitch, int(y0), int(y1));
            k.synthesis_fast(p.hi_slow[i], p.hi_both[i], wb, f, t2, pitch, int(y0), int(y1));
        });
    }
    // Both along the slow axis into the working image.
    if (ends_job) crew.next_step_is_last();
    crew.split_lines((ho + 1) / 2, [&](long q0, long q1) {
        k.synthesis_slow(t1, t2, pitch, f, p.work, wo, ho, int(q0), int(q1));
        rows_done(2 * q0, 2 * q1 < ho ? 2 * q1 : ho);
    });
}

// Every level, without the final clamp. `rows_done(y0, y1)` runs on rows
// [y0, y1) of the filtered working image as soon as a chunk has written
// them (`ends_job`: the job has no step after that one); returns false
// (having run nothing) when there are no levels.
template <class RowsDone>
bool run_levels(Crew &crew, const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                const FilterParams &s, RowsDone &&rows_done, bool ends_job) {
    const int n = s.levels < 0 ? 0 : (s.levels > kMaxLevels ? kMaxLevels : s.levels);
    if (n == 0) return false;
    const LevelSizes sz = level_sizes(wp, hp, n, f.L);
    // The approximations between the first and the last level go back and
    // forth between S3 and S4 (free until the edge map), so that no level
    // overwrites the plane it reads; the last one lands in the working image.
    const float *in = p.work;
    for (int i = 0; i < n; ++i) {
        float *out = i == n - 1 ? p.work : p.s[2 + i % 2];
        analyse(crew, k, f, p, i, in, out, sz.w[i], sz.h[i], sz.w[i + 1], sz.h[i + 1]);
        in = out;
    }
    const float gain = gain_normalisation(s.coeffexp, n);
    const auto nothing = [](long, long) {};
    for (int i = n - 1; i >= 0; --i) {
        const LevelParams lp = level_params(i, s.edge, s.gradth5, s.sigma, s.coeffexp, gain);
        if (i == 0)
            rebuild_level(crew, k, f, p, i, sz.w[1], sz.h[1], sz.w[0], sz.h[0], lp, rows_done, ends_job);
        else
            rebuild_level(crew, k, f, p, i, sz.w[i + 1], sz.h[i + 1], sz.w[i], sz.h[i], lp, nothing, false);
    }
    return true;
}

// The steps of a frame at kMaxLevels levels: decimation, one per analysis
// (two for a single level), at most three per rebuilt level, and three at
// the end.
static_assert(1 + 4 * kMaxLevels + 3 <= kMaxSteps, "a frame needs more steps than a job has");

}  // namespace

void run_pipeline(Crew &crew, const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                  const FilterParams &s) {
    const auto clamp_rows = [&](long y0, long y1) {
        k.clamp(p.work, size_t(y0) * wp, size_t(y1) * wp, s.clamp_lo, s.clamp_hi);
    };
    if (run_levels(crew, k, f, p, wp, hp, s, clamp_rows, true)) return;
    crew.next_step_is_last();
    crew.split_lines(hp, clamp_rows);
}

void filter_frame_planes(Team *team, const KernelTable &k, const Filters &f, const Planes &p, int wp, int hp,
                         const FilterParams &s, const FrameJob &job) {
    const FrameView &frame = job.frame;
    // The bytes read (only read, although FrameView points to writable ones).
    const FrameView input =
        job.source ? FrameView{const_cast<uint8_t *>(job.source), job.source_pitch, frame.width, frame.height}
                   : frame;
    const Decimation dec = job.dec;
    // The whole frame is one job of the team: every step shares its lines
    // among the threads that are there and ends when all are done.
    auto frame_job = [&](Crew &crew) {
        crew.split_lines(hp, [&](long y0, long y1) {
            decimate_rows(input, dec, job.coding.is_signed, wp, p.work, int(y0), int(y1));
        });
        // Rows of a frame whose pitch is below its width share bytes: they
        // are copied in one piece, top to bottom, so that the result does
        // not depend on which thread wrote last. Otherwise every chunk
        // copies the rows it completes.
        const bool rows_overlap = std::abs(frame.pitch) < int64_t(frame.width);
        // A working row's clamp, its restored output row and, without
        // decimation of the rows, the copy of that row into the frame: in
        // the chunk of the last synthesis that wrote the row.
        const auto finish_rows = [&](long y0, long y1) {
            k.clamp(p.work, size_t(y0) * wp, size_t(y1) * wp, s.clamp_lo, s.clamp_hi);
            restore_rows(p.work, wp, dec, job.coding, job.packed, frame.width, int(y0), int(y1));
            if (dec.fy == 1 && !rows_overlap) copy_rows_out(job.packed, frame, int(y0), int(y1));
        };
        // The last step's workers need not wait for the others' chunks.
        const bool restored = dec.fy == 1 && !rows_overlap;
        if (!run_levels(crew, k, f, p, wp, hp, s, finish_rows, restored)) {
            if (restored) crew.next_step_is_last();
            crew.split_lines(hp, finish_rows);
        }
        if (dec.fy > 1) {
            // The rows between sampled rows j and j + 1 for j in [j0, j1),
            // those below the last sampled one in the last chunk, and the
            // copy of every row these complete.
            if (!rows_overlap) crew.next_step_is_last();
            crew.split_lines(hp, [&](long j0, long j1) {
                long rows_end = j1 * dec.fy;
                if (j1 == hp) {
                    fill_bottom(job.packed, frame.width, frame.height, dec.fy, hp);
                    --j1;
                    rows_end = frame.height;
                }
                restore_between_rows(job.packed, frame.width, dec.fy, int(j0), int(j1));
                if (!rows_overlap) copy_rows_out(job.packed, frame, int(j0 * dec.fy), int(rows_end));
            });
        }
        if (rows_overlap) {
            crew.next_step_is_last();
            crew.once([&] { copy_rows_out(job.packed, frame, 0, frame.height); });
        }
    };
    if (team) {
        team->run(frame_job);
    } else {
        Crew alone;
        frame_job(alone);
    }
}

}  // namespace calvane::core
