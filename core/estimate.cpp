#include "estimate.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "filterbank.hpp"
#include "kernels/kernels.hpp"

namespace calvane::core {

namespace {

constexpr int kPatch = 32;        // patch side (smaller frames: their smaller side)
constexpr int kGrid = 12;         // candidate patches per axis at most
constexpr int kScreenStep = 4;    // screening reads every 4th pixel of every 4th row
constexpr int kBlack = 2;         // at or below: black background
constexpr int kSaturated = 250;   // at or above: saturated pixels and white overlays
constexpr double kMinSd = 2.0;    // flatter patches are background, bars or labels
constexpr double kMaxBlack = 0.6; // more black pixels: background (dark tissue clips some)
constexpr int kL = 16;            // the 16-tap filter, the tool's default
constexpr int kFirst = (kL - 2) / 2;  // first analysis output whose support lies inside a line

// Outputs r of an analysis step of an n-sample line whose taps all fall on
// the line: r in [kFirst, (n - 2) / 2].
constexpr int interior_count(int n) { return (n - 2) / 2 - kFirst + 1; }
constexpr int kMaxInterior = interior_count(kPatch);        // 9
constexpr int kMaxMu = kMaxInterior - 4;                    // tensor positions per axis
constexpr int kMaxFine = kEstimatePatches * kMaxInterior * kMaxInterior;
constexpr int kMaxGrad = kEstimatePatches * kMaxMu * kMaxMu;

struct PixelCounts {
    int n = 0, black = 0, saturated = 0;
    double sum = 0, sum2 = 0;
    void add(int v) {
        ++n;
        black += v <= kBlack;
        saturated += v >= kSaturated;
        sum += v;
        sum2 += double(v) * v;
    }
    double mean() const { return n ? sum / n : 0; }
    double sd() const {
        if (!n) return 0;
        const double m = mean();
        return std::sqrt(std::max(0.0, sum2 / n - m * m));
    }
    // Textured tissue: not black background, no overlay or saturation, not flat.
    bool textured(int max_saturated) const {
        return n > 0 && black <= kMaxBlack * n && saturated <= max_saturated && sd() >= kMinSd;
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

// Cheap look at a candidate patch on a sparse grid of its pixels.
bool screen(const Frame &f, int x0, int y0, int p) {
    PixelCounts c;
    for (int y = y0 + 1; y < y0 + p; y += kScreenStep) {
        const uint8_t *r = f.row(y);
        for (int x = x0 + 1; x < x0 + p; x += kScreenStep) {
            if (!f.counts(x, y)) return false;
            c.add(r[x]);
        }
    }
    return c.textured(0);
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

struct Accumulator {
    double means[kEstimatePatches], sds[kEstimatePatches];
    float fine[kMaxFine];
    float grad[kMaxGrad];
    int patches = 0, nfine = 0, ngrad = 0;
};

// One analysis step of a p x p patch, its interior outputs only: the
// diagonal detail band (high-pass along both axes) and the approximation,
// summed in ascending input position like the filter's analysis.
void measure_patch(const Frame &fr, int x0, int y0, int p, const Filters &f, Accumulator &acc) {
    float px[kPatch][kPatch];
    PixelCounts c;
    for (int y = 0; y < p; ++y) {
        const uint8_t *r = fr.row(y0 + y) + x0;
        for (int x = 0; x < p; ++x) {
            if (!fr.counts(x0 + x, y0 + y)) return;
            c.add(r[x]);
            px[y][x] = float(r[x]);
        }
    }
    if (!c.textured(p * p / 256)) return;
    // Dark tissue clips some pixels to black, scattered; a quarter of the
    // patch nearly all black is the border of the scan area.
    const int q = p / 2;
    for (int qy = 0; qy < 2; ++qy)
        for (int qx = 0; qx < 2; ++qx) {
            int black = 0;
            for (int y = qy * q; y < qy * q + q; ++y)
                for (int x = qx * q; x < qx * q + q; ++x) black += px[y][x] <= float(kBlack);
            if (black * 10 > q * q * 9) return;
        }
    const int ni = interior_count(p);
    // Slow axis: rows kFirst .. of the low-pass and high-pass halves.
    float lo[kMaxInterior][kPatch], hi[kMaxInterior][kPatch];
    for (int i = 0; i < ni; ++i) {
        const int r = kFirst + i;
        for (int x = 0; x < p; ++x) lo[i][x] = hi[i][x] = 0.0f;
        for (int s = 0; s < kL; ++s) {
            const float *in = px[2 * r + s - (kL - 2)];
            const float cl = f.loR[s], ch = f.hiR[s];
            for (int x = 0; x < p; ++x) {
                lo[i][x] = cl * in[x] + lo[i][x];
                hi[i][x] = ch * in[x] + hi[i][x];
            }
        }
    }
    // Fast axis: the diagonal band from the high rows, the approximation
    // from the low rows.
    float ll[kMaxInterior][kMaxInterior];
    for (int i = 0; i < ni; ++i)
        for (int j = 0; j < ni; ++j) {
            const int q = 2 * (kFirst + j) - (kL - 2);
            float a = 0.0f, d = 0.0f;
            for (int s = 0; s < kL; ++s) {
                a = f.loR[s] * lo[i][q + s] + a;
                d = f.hiR[s] * hi[i][q + s] + d;
            }
            ll[i][j] = a;
            acc.fine[acc.nfine++] = std::fabs(d);
        }
    // The edge map's structure tensor on the approximation, as the filter
    // computes it at level 0: unhalved central differences, products
    // smoothed by the (k, 1, k) kernel along both axes, larger eigenvalue.
    if (ni >= 5) {
        float gxx[kMaxInterior][kMaxInterior], gyy[kMaxInterior][kMaxInterior],
            gxy[kMaxInterior][kMaxInterior];
        for (int i = 1; i < ni - 1; ++i)
            for (int j = 1; j < ni - 1; ++j) {
                const float gf = ll[i][j - 1] - ll[i][j + 1];
                const float gs = ll[i + 1][j] - ll[i - 1][j];
                gxx[i][j] = gs * gs;
                gyy[i][j] = gf * gf;
                gxy[i][j] = gs * gf;
            }
        auto smooth = [](const float (*g)[kMaxInterior], int i, int j) {
            auto row = [&](int y) { return (g[y][j - 1] + g[y][j + 1]) * kGauss3 + g[y][j]; };
            return (row(i - 1) + row(i + 1)) * kGauss3 + row(i);
        };
        for (int i = 2; i < ni - 2; ++i)
            for (int j = 2; j < ni - 2; ++j) {
                const float a = smooth(gxx, i, j), b = smooth(gyy, i, j), e = smooth(gxy, i, j);
                const float ab = a - b;
                const float mu1 = (std::sqrt(ab * ab + 4.0f * e * e) + (a + b)) * 0.5f;
                acc.grad[acc.ngrad++] = std::sqrt(mu1);
            }
    }
    // Robust centre and spread of the patch (median and interquartile
    // range, interpolated within the histogram's bins): a few stray bright
    // pixels, the tip of a caliper, must not move them.
    int hist[256] = {};
    for (int y = 0; y < p; ++y)
        for (int x = 0; x < p; ++x) ++hist[int(px[y][x])];
    auto quantile = [&](double q) {
        const double want = q * double(p * p);
        int below = 0, k = 0;
        while (k < 255 && below + hist[k] < want) below += hist[k++];
        return k - 0.5 + (want - below) / double(hist[k] ? hist[k] : 1);
    };
    acc.means[acc.patches] = quantile(0.5);
    acc.sds[acc.patches] = (quantile(0.75) - quantile(0.25)) / 1.349;
    ++acc.patches;
}

}  // namespace

FrameStats measure_frame(const uint8_t *frame, int width, int64_t pitch, int height,
                         const uint8_t *mask) {
    FrameStats st;
    const Frame fr{frame, width, height, pitch, mask};
    const int p = std::min({kPatch, width, height});
    if (p < kL) return st;
    // Candidate patches on a regular grid over the frame, at most kGrid per
    // axis, visited in a fixed scattered order until enough are textured:
    // a candidate that drops out (an overlay, the border) is replaced by the
    // next in the order, while the others stay the same.
    const int nx = std::min(kGrid, width / p), ny = std::min(kGrid, height / p);
    const int ncells = nx * ny;
    int stride = int(ncells * 0.6180339887) | 1;
    while (std::gcd(stride, ncells) != 1) stride += 2;
    Filters f;
    build_filters(6, f);
    Accumulator acc;
    for (int k = 0; k < ncells && acc.patches < kEstimatePatches; ++k) {
        const int cell = int(int64_t(k) * stride % ncells);
        const int gx = cell % nx, gy = cell / nx;
        const int x0 = std::clamp(int(int64_t(2 * gx + 1) * width / (2 * nx)) - p / 2, 0, width - p);
        const int y0 = std::clamp(int(int64_t(2 * gy + 1) * height / (2 * ny)) - p / 2, 0, height - p);
        if (screen(fr, x0, y0, p)) measure_patch(fr, x0, y0, p, f, acc);
    }
    st.patches = acc.patches;
    if (acc.patches == 0) return st;
    st.mean = median(acc.means, acc.patches);
    st.sd = median(acc.sds, acc.patches);
    st.fine = median(acc.fine, acc.nfine) / 0.6745;
    st.grad = acc.ngrad ? median(acc.grad, acc.ngrad) : 0.0;
    return st;
}

calvane_settings settings_from_stats(const FrameStats &st) {
    calvane_settings s = calvane_standard_settings();
    if (st.patches < kMinPatches) return s;
    // Placeholder mapping until calibrated.
    s.sigma = std::max(1.0, 0.8 * st.sd);
    s.gradth = std::max(1, int(std::lround(st.grad / 5.0)));
    return s;
}

}  // namespace calvane::core
