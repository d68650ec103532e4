#include "estimate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "filterbank.hpp"
#include "kernels/kernels.hpp"

namespace calvane::core {

namespace {

constexpr int kPatch = 32;            // patch side (smaller frames: their smaller side)
constexpr int kGrid = 12;             // candidate patches per axis at most
constexpr int kScreenStep = 4;        // screening reads every 4th pixel of every 4th row
constexpr int kStatRowStep = 2;       // a patch's grey-level statistics read every other row
constexpr int kBlack = 2;             // at or below: black background
constexpr int kSaturated = 250;       // at or above: saturated pixels and white overlays
constexpr double kMinSd = 2.0;        // flatter patches are background, bars or labels
constexpr double kMaxBlack = 0.6;     // more black pixels: background (dark tissue clips some)
constexpr int kL = 16;                // the 16-tap filter, the tool's default
constexpr int kFirst = (kL - 2) / 2;  // first analysis output whose support lies inside a line

// Outputs r of an analysis step of an n-sample line whose taps all fall on
// the line: r in [kFirst, (n - 2) / 2].
constexpr int interior_count(int n) { return (n - 2) / 2 - kFirst + 1; }
constexpr int kMaxInterior = interior_count(kPatch);  // 9
constexpr int kMaxMu = kMaxInterior - 4;              // tensor positions per axis
constexpr int kGradPatches = 8;                       // patches whose structure tensor is measured
constexpr int kMaxGrad = kGradPatches * kMaxMu * kMaxMu;

// Running sums of a patch or a screening sample: is it textured tissue?
struct Moments {
    int n = 0, black = 0, saturated = 0;
    int64_t s = 0, s2 = 0;
    void add(int v) {
        ++n;
        s += v;
        s2 += v * v;
        black += v <= kBlack;
        saturated += v >= kSaturated;
    }
    bool textured(int max_saturated) const {
        if (n == 0) return false;
        const double mean = double(s) / n, var = double(s2) / n - mean * mean;
        return black <= kMaxBlack * n && saturated <= max_saturated && var >= kMinSd * kMinSd;
    }
};

// Pixel counts of a patch, for its quantiles.
struct Histogram {
    int h[256] = {};
    int n = 0;
    // Quantiles q[0] < q[1] < ... (n of them), each interpolated within the
    // bin it falls in, in one pass over the bins.
    void quantiles(const double *q, double *out, int count) const {
        int acc = 0, k = 0;
        for (int i = 0; i < count; ++i) {
            const double want = q[i] * n;
            while (k < 255 && acc + h[k] < want) acc += h[k++];
            out[i] = k - 0.5 + (want - acc) / double(h[k] ? h[k] : 1);
        }
    }
};

struct Frame {
    const uint8_t *data;
    int width, height;
    int64_t pitch;
    const uint8_t *mask;
    const uint8_t *row(int y) const { return data + int64_t(y) * pitch; }
    bool counts(int x, int y) const { return !mask || mask[size_t(y) * size_t(width) + size_t(x)]; }
};

// A patch of the last resort may hold up to this share of masked-out
// pixels (a caliper line, flow pixels, the corner of an ROI box).
constexpr int kMaxMaskedShare = 8;  // 1/8

// Cheap look at a candidate patch on a sparse grid of its pixels; a
// tolerant look skips masked-out pixels, up to kMaxMaskedShare of them.
bool screen(const Frame &f, int x0, int y0, int p, bool tolerant) {
    Moments c;
    int masked = 0;
    for (int y = y0 + 1; y < y0 + p; y += kScreenStep) {
        const uint8_t *r = f.row(y);
        for (int x = x0 + 1; x < x0 + p; x += kScreenStep) {
            if (!f.counts(x, y)) {
                if (!tolerant) return false;
                ++masked;
                continue;
            }
            c.add(r[x]);
        }
    }
    return masked * kMaxMaskedShare <= masked + c.n && c.textured(0);
}

// n-th smallest of v[0..n) (reorders v).
double median(float *v, int n) {
    if (n <= 0) return 0;
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
}

double median(double *v, int n) {
    if (n <= 0) return 0;
    std::nth_element(v, v + n / 2, v + n);
    return v[n / 2];
}

// The candidate patches' corners in visiting order: first the grid of nx x
// ny cells over the frame, then the grids shifted by half a cell along x,
// along y and along both (each one cell fewer along its shifted axes), each
// grid in a fixed scattered order (a stride near the golden section, prime
// to the cell count).
class Candidates {
public:
    Candidates(int width, int height, int p, int nx, int ny)
        : width_(width), height_(height), p_(p), nx_(nx), ny_(ny) {
        const int shifts[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (const auto &sh : shifts) {
            Grid g{sh[0], sh[1], nx - sh[0], ny - sh[1], 0, 1, total_};
            const int cells = g.nx * g.ny;
            if (cells <= 0) continue;
            g.stride = int(cells * 0.6180339887) | 1;
            while (std::gcd(g.stride, cells) != 1) g.stride += 2;
            g.cells = cells;
            total_ += cells;
            grids_[ngrids_++] = g;
        }
    }
    int count() const { return total_; }
    void at(int k, int &x0, int &y0) const {
        int i = 0;
        while (k >= grids_[i].first + grids_[i].cells) ++i;
        const Grid &g = grids_[i];
        const int cell = int(int64_t(k - g.first) * g.stride % g.cells);
        const int gx = cell % g.nx, gy = cell / g.nx;
        // Cell centres at (2 g + 1) / (2 n) of the side; a shifted grid's
        // centres sit halfway between the unshifted ones, at (g + 1) / n.
        x0 = std::clamp(int(int64_t(2 * gx + 1 + g.sx) * width_ / (2 * nx_)) - p_ / 2, 0, width_ - p_);
        y0 = std::clamp(int(int64_t(2 * gy + 1 + g.sy) * height_ / (2 * ny_)) - p_ / 2, 0, height_ - p_);
    }

private:
    struct Grid {
        int sx, sy, nx, ny, cells, stride, first;
    };
    int width_, height_, p_, nx_, ny_, total_ = 0, ngrids_ = 0;
    Grid grids_[4];
};

// What one patch gives; ok is false when it turned out not to be textured
// tissue after all.
struct PatchStats {
    bool ok = false;
    double mean = 0, sd = 0;
    float grad[kMaxMu * kMaxMu];
    int ngrad = 0;
};

// The grey-level statistics of a p x p patch: is it textured tissue, and
// its robust centre and spread. A strict look takes only patches whose
// every pixel counts; a tolerant one only patches with some masked-out
// pixels (at most kMaxMaskedShare of them), measured on the others.
void patch_stats(const Frame &fr, int x0, int y0, int p, bool tolerant, PatchStats &acc) {
    Histogram hist;
    int part[4][256] = {};
    const int q = p / 2;
    // Black and counted pixels of each quarter (upper / lower half, left /
    // right half).
    int black[2][2] = {}, seen[2][2] = {}, masked = 0;
    for (int y = 0; y < p; ++y) {
        const uint8_t *r = fr.row(y0 + y) + x0;
        const uint8_t *m = fr.mask ? fr.mask + size_t(y0 + y) * size_t(fr.width) + size_t(x0) : nullptr;
        int row_masked = 0;
        if (m)
            for (int x = 0; x < p; ++x) row_masked += !m[x];
        if (row_masked && !tolerant) return;
        masked += row_masked;
        if (masked * kMaxMaskedShare > p * p) return;
        // The grey-level statistics read every other row: speckle cells
        // span rows, and half the pixels give the same spread.
        if (y % kStatRowStep) continue;
        int *b = black[y < q ? 0 : 1], *n = seen[y < q ? 0 : 1];
        if (row_masked) {
            for (int x = 0; x < p; ++x)
                if (m[x]) {
                    ++part[0][r[x]];
                    b[x >= q] += r[x] <= kBlack;
                    ++n[x >= q];
                }
            continue;
        }
        int x = 0;
        n[0] += q;
        n[1] += q;
        // Four partial histograms: consecutive pixels of equal value do not
        // wait on each other's increment.
        for (x = 0; x + 4 <= p; x += 4)
            for (int k = 0; k < 4; ++k) ++part[k][r[x + k]];
        for (; x < p; ++x) ++part[0][r[x]];
        for (x = 0; x < q; ++x) b[0] += r[x] <= kBlack;
        for (x = q; x < p; ++x) b[1] += r[x] <= kBlack;
    }
    if (tolerant && masked == 0) return;  // a whole patch: the strict look has had it
    Moments mo;
    for (int v = 0; v < 256; ++v) {
        const int c = part[0][v] + part[1][v] + part[2][v] + part[3][v];
        hist.h[v] = c;
        mo.n += c;
        mo.s += int64_t(v) * c;
        mo.s2 += int64_t(v) * v * c;
        mo.black += v <= kBlack ? c : 0;
        mo.saturated += v >= kSaturated ? c : 0;
    }
    hist.n = mo.n;
    // Dark tissue clips some pixels to black, scattered; a quarter of the
    // patch nearly all black is the border of the scan area.
    for (int half = 0; half < 2; ++half)
        for (int side = 0; side < 2; ++side)
            if (black[half][side] * 10 > seen[half][side] * 9) return;
    if (!mo.textured(mo.n / 256)) return;
    // Robust centre and spread (median and interquartile range): a few
    // stray bright pixels, the tip of a caliper, must not move them.
    const double quarters[3] = {0.25, 0.5, 0.75};
    double v[3];
    hist.quantiles(quarters, v, 3);
    acc.mean = v[1];
    acc.sd = (v[2] - v[0]) / 1.349;
    acc.ok = true;
}

// One analysis step of a p x p patch, the approximation (low-pass along
// both axes) at its interior outputs only, each output summed in ascending
// input position like the filter's analysis, and the level-0 edge map's
// structure tensor on it. The inner loops run over independent outputs, so
// the compiler vectorises them without changing any sum.
__attribute__((target_clones("avx2", "default"))) void patch_grad(const Frame &fr, int x0, int y0, int p,
                                                                  const Filters &f, PatchStats &acc) {
    alignas(32) float px[kPatch][kPatch];
    for (int y = 0; y < p; ++y) {
        const uint8_t *r = fr.row(y0 + y) + x0;
        int x = 0;
        for (; x < p; ++x) px[y][x] = float(r[x]);
        for (; x < kPatch; ++x) px[y][x] = 0.0f;  // beyond a smaller patch
        // Masked-out pixels of a tolerant patch take the patch's median:
        // flat, so that an overlay's edges do not count as the tissue's.
        if (fr.mask)
            for (x = 0; x < p; ++x)
                if (!fr.counts(x0 + x, y0 + y)) px[y][x] = float(acc.mean);
    }
    const int q = p / 2;
    const int ni = interior_count(p);
    // Slow axis: rows kFirst .. of the low-pass half, split into even and
    // odd samples for the fast axis.
    alignas(32) float lo[kMaxInterior][kPatch];
    for (int i = 0; i < ni; ++i) {
        const int r = kFirst + i;
        alignas(32) float l[kPatch] = {};
        for (int s = 0; s < kL; ++s) {
            const float *in = px[2 * r + s - (kL - 2)];
            const float cl = f.loR[s];
            for (int x = 0; x < kPatch; ++x) l[x] = cl * in[x] + l[x];
        }
        for (int k = 0; k < q; ++k) {
            lo[i][k] = l[2 * k];
            lo[i][q + k] = l[2 * k + 1];
        }
    }
    // Fast axis: output j reads samples 2j .. 2j + L - 1 of the row (the
    // first interior output starts at sample 0).
    float ll[kMaxInterior][kMaxInterior];
    for (int i = 0; i < ni; ++i) {
        float a[kMaxInterior] = {};
        for (int s = 0; s < kL; ++s) {
            const int off = (s & 1) * q + s / 2;
            const float cl = f.loR[s];
            for (int j = 0; j < ni; ++j) a[j] = cl * lo[i][off + j] + a[j];
        }
        for (int j = 0; j < ni; ++j) ll[i][j] = a[j];
    }
    // The edge map's structure tensor on the approximation, as the filter
    // computes it at level 0: unhalved central differences, products
    // smoothed by the (k, 1, k) kernel along both axes, larger eigenvalue.
    if (ni >= 5) {
        float grad_slow2[kMaxInterior][kMaxInterior], grad_fast2[kMaxInterior][kMaxInterior],
            grad_slow_fast[kMaxInterior][kMaxInterior];
        for (int i = 1; i < ni - 1; ++i)
            for (int j = 1; j < ni - 1; ++j) {
                const float diff_fast = ll[i][j - 1] - ll[i][j + 1];
                const float diff_slow = ll[i + 1][j] - ll[i - 1][j];
                grad_slow2[i][j] = diff_slow * diff_slow;
                grad_fast2[i][j] = diff_fast * diff_fast;
                grad_slow_fast[i][j] = diff_slow * diff_fast;
            }
        auto smooth = [](const float(*g)[kMaxInterior], int i, int j) {
            auto row = [&](int y) { return (g[y][j - 1] + g[y][j + 1]) * kGauss3 + g[y][j]; };
            return (row(i - 1) + row(i + 1)) * kGauss3 + row(i);
        };
        for (int i = 2; i < ni - 2; ++i)
            for (int j = 2; j < ni - 2; ++j) {
                const float a = smooth(grad_slow2, i, j), b = smooth(grad_fast2, i, j),
                            e = smooth(grad_slow_fast, i, j);
                const float ab = a - b;
                const float mu1 = (std::sqrt(ab * ab + 4.0f * e * e) + (a + b)) * 0.5f;
                acc.grad[acc.ngrad++] = std::sqrt(mu1);
            }
    }
}

}  // namespace

FrameStats measure_frame(const uint8_t *frame, int width, int64_t pitch, int height, const uint8_t *mask) {
    FrameStats st;
    const Frame fr{frame, width, height, pitch, mask};
    const int p = std::min({kPatch, width, height});
    if (p < kL) return st;
    // Candidate patches on a regular grid over the frame, at most kGrid per
    // axis, visited in a fixed scattered order until enough are textured:
    // a candidate that drops out (an overlay, the border) is replaced by the
    // next in the order, while the others stay the same. When the grid runs
    // out first (a narrow scan area, or one cut up by colour flow, an ROI
    // box and labels, where few whole patches fit), the grids shifted by
    // half a cell along x, along y and along both follow.
    const int nx = std::min(kGrid, width / p), ny = std::min(kGrid, height / p);
    Candidates cand(width, height, p, nx, ny);
    Filters f;
    build_filters(6, f);
    double means[kEstimatePatches], sds[kEstimatePatches];
    float grad[kMaxGrad];
    int patches = 0, ngrad = 0, grad_patches = 0;
    // Rounds: screen candidates until enough for the patches still wanted,
    // measure them, keep what is textured in candidate order. When every
    // grid leaves fewer than kMinPatches (the flow, an ROI box and
    // calipers cut up a small scan area), the candidates are looked at once
    // more, tolerating a few masked-out pixels, rather than falling back to
    // the standard settings; frames measured without that are measured as
    // before.
    for (const bool tolerant : {false, true}) {
        if (tolerant && patches >= kMinPatches) break;
        for (int k = 0; patches < kEstimatePatches && k < cand.count();) {
            int xy[kEstimatePatches][2], n = 0;
            for (; k < cand.count() && n < kEstimatePatches - patches; ++k) {
                int x0, y0;
                cand.at(k, x0, y0);
                if (screen(fr, x0, y0, p, tolerant)) {
                    xy[n][0] = x0;
                    xy[n][1] = y0;
                    ++n;
                }
            }
            for (int i = 0; i < n; ++i) {
                PatchStats r;
                patch_stats(fr, xy[i][0], xy[i][1], p, tolerant, r);
                if (!r.ok) continue;
                means[patches] = r.mean;
                sds[patches] = r.sd;
                ++patches;
                // The gradient level from the first patches: the median of
                // their tensor values is as steady as that of all of them.
                if (grad_patches < kGradPatches) {
                    patch_grad(fr, xy[i][0], xy[i][1], p, f, r);
                    std::copy_n(r.grad, r.ngrad, grad + ngrad);
                    ngrad += r.ngrad;
                    ++grad_patches;
                }
            }
        }
    }
    st.patches = patches;
    if (patches == 0) return st;
    st.mean = median(means, patches);
    st.sd = median(sds, patches);
    st.grad = ngrad ? median(grad, ngrad) : 0.0;
    return st;
}

calvane_settings settings_from_stats(const FrameStats &st) {
    calvane_settings s = calvane_standard_settings();
    if (st.patches < kMinPatches || st.grad <= 0) return s;
    s.levels = kMapping.levels;
    s.sigma = std::max(1.0, kMapping.sigma_per_sd * st.sd);
    s.gradth = std::max(1, int(std::lround(kMapping.gradth_per_grad * st.grad)));
    s.edge = kMapping.edge;
    s.coeffexp = kMapping.coeffexp;
    return s;
}

}  // namespace calvane::core
