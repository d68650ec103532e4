/*
 * Generates the demo's synthetic images and measures them. make_phantom sums complex Gaussian
 * scatterers scaled by an echogenicity map, blurs them with a separable Gaussian point-spread
 * function, adds receiver noise and log-compresses the result to 8 bits. make_flow_phantom draws
 * laminar velocities in two straight vessels plus correlated estimator noise and stores them as
 * signed bytes. Both draw from a splitmix64 generator seeded by the caller, so the same seed and
 * size repeat the same random draws. region_stats, disc_stats and cnr give mean, spread and
 * contrast-to-noise over areas of a result.
 */
#include "phantom.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace calvane::cli {

namespace {

// splitmix64: a small generator whose sequence is the same everywhere.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, adds one half and scales by 2^-53, so the result is never 0 or 1 and
    // the log in cgauss stays finite.
    double uniform() { return ((next() >> 11) + 0.5) * (1.0 / 9007199254740992.0); }  // (0, 1)
    // Circular complex Gaussian of unit power (Box-Muller).
    std::complex<double> cgauss() {
        // -log(u) is exponential with mean 1, so |z|^2 averages 1. Each of the real and imaginary
        // parts then has variance 1/2.
        const double r = std::sqrt(-std::log(uniform()));
        const double t = 2.0 * M_PI * uniform();
        return {r * std::cos(t), r * std::sin(t)};
    }
};

// Gaussian taps with unit sum of squares, so blurring keeps the mean power.
std::vector<double> psf_taps(double sigma) {
    // The radius is 3 sigma rounded up: sigma 1.5 gives r = 5, which is 11 taps.
    const int r = int(std::ceil(3.0 * sigma));
    std::vector<double> k(2 * r + 1);
    double ss = 0;
    for (int i = -r; i <= r; ++i) {
        k[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
        ss += k[i + r] * k[i + r];
    }
    for (double &v : k) v /= std::sqrt(ss);
    return k;
}

constexpr double kNoiseDb = -20;  // receiver noise power, relative to the background

}  // namespace

PhantomLayout phantom_layout(int w, int h) {
    const double s = std::min(w, h);
    PhantomLayout l;
    l.bright = {0.20 * w, 0.27 * h, 0.10 * s};
    l.dark = {0.50 * w, 0.25 * h, 0.09 * s};
    l.cyst = {0.80 * w, 0.27 * h, 0.075 * s};
    l.small = {0.66 * w, 0.47 * h, 0.04 * s};
    l.boundary_slope = 0.10 * h / w;
    l.boundary_y0 = 0.57 * h;
    const int x0 = int(0.04 * w), y0 = int(0.42 * h);
    l.background = {x0, y0, int(0.40 * w) - x0, int(0.52 * h) - y0};
    return l;
}

double phantom_echogenicity_db(const PhantomLayout &l, int w, double x, double y) {
    // Tested first, so everything below the tilted line is tissue and any inclusion crossing the
    // line is cut off there. The tissue level rises from 5 dB at x = 0 to 14 dB at x = w.
    if (y > l.boundary_y0 + l.boundary_slope * x) return 5.0 + 9.0 * x / w;
    if (l.bright.contains(x, y)) return 10.0;
    if (l.dark.contains(x, y)) return -10.0;
    // A -infinite level gives amplitude pow(10, -inf) = 0, an anechoic cyst that holds only the
    // receiver noise added later.
    if (l.cyst.contains(x, y)) return -HUGE_VAL;
    if (l.small.contains(x, y)) return 6.0;
    return 0.0;
}

Image make_phantom(int w, int h, uint64_t seed, const Imaging &im) {
    const PhantomLayout l = phantom_layout(w, h);
    const std::vector<double> kx = psf_taps(im.psf_x), ky = psf_taps(im.psf_y);
    const int rx = int(kx.size() / 2), ry = int(ky.size() / 2);
    // Scatterers cover a margin around the image so that the borders are
    // speckle like the rest.
    const int fw = w + 2 * rx, fh = h + 2 * ry;
    Rng rng{seed};
    std::vector<std::complex<double>> field(size_t(fw) * fh);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < fw; ++x) {
            // Field indices are shifted back to image coordinates and sampled at pixel centres, so
            // margin scatterers follow the map just outside the image.
            const double db = phantom_echogenicity_db(l, w, x - rx + 0.5, y - ry + 0.5);
            // Dividing the dB value by 20 turns a power level into an amplitude: 10 dB gives about
            // 3.16.
            field[size_t(y) * fw + x] = rng.cgauss() * std::pow(10.0, db / 20.0);
        }
    // Separable blur: across the beam, then along it.
    std::vector<std::complex<double>> across(size_t(w) * fh);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < w; ++x) {
            std::complex<double> acc = 0;
            for (size_t k = 0; k < kx.size(); ++k) acc += kx[k] * field[size_t(y) * fw + x + k];
            across[size_t(y) * w + x] = acc;
        }
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * h);
    const double noise_amp = std::pow(10.0, kNoiseDb / 20.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::complex<double> acc = 0;
            for (size_t k = 0; k < ky.size(); ++k) acc += ky[k] * across[(y + k) * w + x];
            // The noise is added after the blur, so unlike the speckle it is uncorrelated between
            // pixels; -20 dB is amplitude 0.1.
            acc += noise_amp * rng.cgauss();
            const double db = 10.0 * std::log10(std::max(std::norm(acc), 1e-30));
            // Maps top_db to 255 and top_db - range_db to 0. With top 30 and range 60, for
            // example, a 0 dB pixel gives 30 * 255 / 60 = 127.5, which rounds to 128.
            const double v = (db - (im.top_db - im.range_db)) * (255.0 / im.range_db);
            img.pixels[size_t(y) * w + x] = uint8_t(std::lround(std::clamp(v, 0.0, 255.0)));
        }
    return img;
}

FlowLayout flow_layout(int w, int h) {
    const double s = std::min(w, h);
    FlowLayout l;
    // Both ends lie outside the image, so each vessel crosses the full width. The peaks have
    // opposite signs, 96 and -56.
    l.artery = {-0.05 * w, 0.30 * h, 1.05 * w, 0.42 * h, 0.07 * s, 96.0};
    l.vein = {-0.05 * w, 0.72 * h, 1.05 * w, 0.60 * h, 0.10 * s, -56.0};
    return l;
}

// Laminar flow: peak * (1 - (d/r)^2) at distance d from the centre line.
double vessel_velocity(const FlowVessel &v, double x, double y) {
    const double dx = v.x1 - v.x0, dy = v.y1 - v.y0;
    const double len = std::hypot(dx, dy);
    // The cross product divided by the length is the distance to the infinite line through both
    // ends, not to the segment.
    const double d = std::abs((x - v.x0) * dy - (y - v.y0) * dx) / len;  // distance to the centre line
    if (d >= v.radius) return 0.0;
    const double q = d / v.radius;
    return v.peak * (1.0 - q * q);
}

namespace {

constexpr double kFlowNoiseSd = 14.0;      // estimator noise inside a vessel
constexpr double kClutterFraction = 0.02;  // pixels outside with weak noise
constexpr double kClutterSd = 10.0;

}  // namespace

double flow_velocity(const FlowLayout &l, double x, double y) {
    const double a = vessel_velocity(l.artery, x, y);
    // Where the vessels overlap the artery wins; zero means a point outside both.
    return a != 0.0 ? a : vessel_velocity(l.vein, x, y);
}

Image make_flow_phantom(int w, int h, uint64_t seed) {
    const FlowLayout l = flow_layout(w, h);
    // The estimator's noise is correlated over about the resolution cell:
    // white Gaussian noise blurred by the same point-spread function as the
    // B-mode speckle (the demo's imaging), scaled back to kFlowNoiseSd.
    const Imaging im;
    const std::vector<double> kx = psf_taps(im.psf_x), ky = psf_taps(im.psf_y);
    const int rx = int(kx.size() / 2), ry = int(ky.size() / 2);
    const int fw = w + 2 * rx, fh = h + 2 * ry;
    // The XOR makes the flow noise sequence differ from the B-mode one for the same seed.
    Rng rng{seed ^ 0xc0f1e7ull};
    std::vector<double> white(size_t(fw) * fh);
    for (double &v : white) v = rng.cgauss().real() * std::sqrt(2.0);  // unit variance
    std::vector<double> across(size_t(w) * fh);
    for (int y = 0; y < fh; ++y)
        for (int x = 0; x < w; ++x) {
            double acc = 0;
            for (size_t k = 0; k < kx.size(); ++k) acc += kx[k] * white[size_t(y) * fw + x + k];
            across[size_t(y) * w + x] = acc;
        }
    Image img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double noise = 0;
            for (size_t k = 0; k < ky.size(); ++k) noise += ky[k] * across[(y + k) * w + x];
            const double truth = flow_velocity(l, x + 0.5, y + 0.5);
            double v = 0;
            if (truth != 0.0) {
                // The taps have unit sum of squares, so the blurred noise still has unit variance
                // and the added noise has SD kFlowNoiseSd.
                v = truth + kFlowNoiseSd * noise;
            } else if (rng.uniform() < kClutterFraction) {
                v = kClutterSd * rng.cgauss().real() * std::sqrt(2.0);
            }
            // The value is clamped to the signed-byte range and stored as two's complement: -56
            // becomes byte 200.
            const long q = std::lround(std::clamp(v, -128.0, 127.0));
            img.pixels[size_t(y) * w + x] = uint8_t(int8_t(q));
        }
    return img;
}

namespace {

template <class Inside>
PixelStats stats_where(const Image &img, Inside inside) {
    // Population SD from running sums. The max with 0 absorbs rounding that would make the
    // variance negative, and an empty area returns a default-constructed PixelStats.
    double n = 0, sum = 0, sum2 = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            if (inside(x, y)) {
                const double v = img.pixels[size_t(y) * img.width + x];
                n += 1;
                sum += v;
                sum2 += v * v;
            }
    PixelStats s;
    if (n > 0) {
        s.mean = sum / n;
        s.sd = std::sqrt(std::max(0.0, sum2 / n - s.mean * s.mean));
    }
    return s;
}

}  // namespace

PixelStats region_stats(const Image &img, const calvane::region::Rect &r) {
    // The rectangle is half-open: x runs from r.x up to but not including r.x + r.w.
    return stats_where(img,
                       [&](int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; });
}

PixelStats disc_stats(const Image &img, const Disc &d) {
    // A pixel counts when its centre lies in the disc, the same convention make_phantom uses.
    return stats_where(img, [&](int x, int y) { return d.contains(x + 0.5, y + 0.5); });
}

// The mean difference divided by the combined SD, or 0 when both areas are flat. Means 100 and 40
// with SDs 3 and 4 give 60 / 5 = 12.
double cnr(const PixelStats &a, const PixelStats &b) {
    const double n = std::sqrt(a.sd * a.sd + b.sd * b.sd);
    return n > 0 ? std::abs(a.mean - b.mean) / n : 0;
}

}  // namespace calvane::cli
