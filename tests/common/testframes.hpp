// Test frames and the shared tolerance table for comparing any back-end or
// variant with the CPU reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace calvane_test {

// Deterministic 32-bit generator (xorshift), so frames are the same on every
// machine and every run.
struct Rng {
    uint32_t s;
    explicit Rng(uint32_t seed) : s(seed ? seed : 0x9e3779b9u) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    float uniform() { return (next() >> 8) * (1.0f / 16777216.0f); }
};

// A frame with the structure the filter reacts to: a bright disc, a dark
// disc, a sharp vertical boundary, a gradient, and multiplicative speckle.
// Row stride is `pitch` (>= w); bytes beyond w are filled with 0xEE.
inline std::vector<uint8_t> speckle_frame(int w, int h, uint32_t seed, int pitch = 0) {
    if (pitch < w) pitch = w;
    std::vector<uint8_t> f(static_cast<size_t>(pitch) * h, 0xEE);
    Rng r(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float base = 60.0f + 80.0f * x / (w > 1 ? w - 1 : 1);
            if (x > w * 2 / 3) base = 150.0f;
            float dx = x - w * 0.3f, dy = y - h * 0.4f;
            if (dx * dx + dy * dy < (w * 0.12f) * (w * 0.12f)) base = 210.0f;
            dx = x - w * 0.55f;
            dy = y - h * 0.7f;
            if (dx * dx + dy * dy < (h * 0.1f) * (h * 0.1f)) base = 20.0f;
            float s = -std::log(1.0f - 0.999f * r.uniform());  // exponential speckle
            float v = base * (0.3f + 0.7f * s);
            f[static_cast<size_t>(y) * pitch + x] = static_cast<uint8_t>(v > 255.0f ? 255.0f : v);
        }
    return f;
}

// Uniform random bytes.
inline std::vector<uint8_t> noise_frame(int w, int h, uint32_t seed) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h);
    Rng r(seed);
    for (auto &b : f) b = static_cast<uint8_t>(r.next() >> 24);
    return f;
}

// The one tolerance table: back-ends, code paths and variants differ from
// the reference only by float rounding, which can move a truncated byte by
// one, and only at a few pixels.
struct Tolerance {
    int max_abs_diff = 1;             // bytes
    double max_diff_fraction = 0.02;  // fraction of pixels that may differ at all
    float float_rel = 1e-3f;          // floats: |a-b| <= rel * max(1, |a|, |b|)
};

inline ::testing::AssertionResult bytes_close(const uint8_t *a, const uint8_t *b, size_t n,
                                              Tolerance tol = {}) {
    size_t ndiff = 0, worst_at = 0;
    int worst = 0;
    for (size_t i = 0; i < n; ++i) {
        int d = std::abs(int(a[i]) - int(b[i]));
        if (d) ++ndiff;
        if (d > worst) {
            worst = d;
            worst_at = i;
        }
    }
    if (worst <= tol.max_abs_diff && ndiff <= tol.max_diff_fraction * double(n))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "max |diff| " << worst << " at " << worst_at << " (" << int(a[worst_at]) << " vs "
           << int(b[worst_at]) << "), " << ndiff << " of " << n << " bytes differ";
}

inline ::testing::AssertionResult floats_close(const float *a, const float *b, size_t n, Tolerance tol = {}) {
    for (size_t i = 0; i < n; ++i) {
        float m = std::fmax(1.0f, std::fmax(std::fabs(a[i]), std::fabs(b[i])));
        if (!(std::fabs(a[i] - b[i]) <= tol.float_rel * m))
            return ::testing::AssertionFailure() << "element " << i << ": " << a[i] << " vs " << b[i];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace calvane_test
