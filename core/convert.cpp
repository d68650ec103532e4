#include "convert.hpp"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace calvane::core {

namespace {
constexpr float kThirdF = 1.0f / 3.0f;
constexpr double kThirdD = 1.0 / 3.0;

inline uint8_t code(int v, ByteCoding c) {
    if (v < c.lo) v = c.lo;
    if (v > c.hi) v = c.hi;
    return uint8_t(v);  // two's complement for signed codings
}
// Interpolated positions: rounded down (the same as truncation for the
// non-negative values of unsigned codings), limited to the coding's range.
inline uint8_t code_floor(float v, ByteCoding c) { return code(int(std::floor(v)), c); }
// Clamp in float, then truncate (a value that is not a number gives lo):
// written without branches so that loops of it vectorise.
inline uint8_t clamp_truncate(float v, float lo, float hi) {
    v = v > lo ? v : lo;
    v = v < hi ? v : hi;
    return uint8_t(int(v));
}
inline uint8_t code_double(double v) {
    const int i = int(v);
    return uint8_t(i >= 255 ? 255 : i);
}
}  // namespace

// The vector form gives the bytes of the scalar loop in a sixth of the time
// of the compiler's own vector code for it: values are capped at 255 (min
// with 255 first, which passes a value that is not a number through),
// truncated (that value and -inf become INT_MIN) and packed with saturation,
// which turns every negative into 0.
void truncate_to_bytes(const float *__restrict src, uint8_t *__restrict dst, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128 hi = _mm_set1_ps(255.0f);
    auto clamped = [&](size_t k) { return _mm_cvttps_epi32(_mm_min_ps(hi, _mm_loadu_ps(src + k))); };
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_packs_epi32(clamped(i), clamped(i + 4));
        const __m128i b = _mm_packs_epi32(clamped(i + 8), clamped(i + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i) dst[i] = clamp_truncate(src[i], 0.0f, 255.0f);
}

void decimate_rows(const FrameView &frame, Decimation d, bool is_signed, int wp, float *work, int y0,
                   int y1) {
    for (int y = y0; y < y1; ++y) {
        const uint8_t *src = frame.row(y * d.fy);
        float *dst = work + size_t(y) * size_t(wp);
        if (is_signed) {
            for (int x = 0; x < wp; ++x) dst[x] = float(int8_t(src[size_t(x) * d.fx]));
        } else if (d.fx == 1) {
            for (int x = 0; x < wp; ++x) dst[x] = float(src[x]);
        } else {
            for (int x = 0; x < wp; ++x) dst[x] = float(src[size_t(x) * d.fx]);
        }
    }
}

void restore_rows(const float *work, int wp, Decimation d, ByteCoding c, uint8_t *packed, int width, int y0,
                  int y1) {
    const int f = d.fx;
    for (int y = y0; y < y1; ++y) {
        const float *w = work + size_t(y) * size_t(wp);
        uint8_t *out = packed + size_t(y) * size_t(d.fy) * size_t(width);
        if (f == 1) {
            if (c.lo == 0 && c.hi == 255) {
                truncate_to_bytes(w, out, size_t(wp));
                continue;
            }
            const float lo = float(c.lo), hi = float(c.hi);
            for (int x = 0; x < wp; ++x) out[x] = clamp_truncate(w[x], lo, hi);
            continue;
        }
        for (int x = 0; x < wp; ++x) out[size_t(x) * f] = code(int(w[x]), c);
        if (f > 1) {
            for (int x = 0; x + 1 < wp; ++x) {
                const float a = w[x], b = w[x + 1];
                uint8_t *o = out + size_t(x) * f;
                if (f == 2) {
                    o[1] = code_floor(((b + a) + 1.0f) * 0.5f, c);
                } else if (f == 3) {
                    const float t = kThirdF;
                    o[1] = code_floor(((a * t + a * t) + b * t) + 0.5f, c);
                    o[2] = code_floor(((b * t + b * t) + a * t) + 0.5f, c);
                } else {
                    o[1] = code_floor((0.25f * b + 0.75f * a) + 0.5f, c);
                    o[2] = code_floor(((b + a) + 1.0f) * 0.5f, c);
                    o[3] = code_floor((0.75f * b + 0.25f * a) + 0.5f, c);
                }
            }
            const int last = f * (wp - 1);
            for (int x = last + 1; x < width; ++x) out[x] = out[last];
        }
    }
}

void restore_between_rows(uint8_t *packed, int width, int fy, int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
        const uint8_t *ra = packed + size_t(j) * size_t(fy) * size_t(width);
        const uint8_t *rb = ra + size_t(fy) * size_t(width);
        uint8_t *r1 = const_cast<uint8_t *>(ra) + width;
        for (int x = 0; x < width; ++x) {
            const int ia = ra[x], ib = rb[x];
            const double a = ia, b = ib;
            if (fy == 2) {
                r1[x] = code_double((double(ia + ib) + 1.0) * 0.5);
            } else if (fy == 3) {
                const double t = kThirdD;
                r1[x] = code_double(((a * t + a * t) + b * t) + 0.5);
                r1[x + width] = code_double(((b * t + b * t) + a * t) + 0.5);
            } else {
                r1[x] = code_double((0.25 * b + 0.75 * a) + 0.5);
                r1[x + width] = code_double((double(ia + ib) + 1.0) * 0.5);
                r1[x + 2 * size_t(width)] = code_double((0.75 * b + 0.25 * a) + 0.5);
            }
        }
    }
}

void fill_bottom(uint8_t *packed, int width, int height, int fy, int hp) {
    const int last = fy * (hp - 1);
    for (int y = last + 1; y < height; ++y)
        std::memcpy(packed + size_t(y) * size_t(width), packed + size_t(last) * size_t(width), size_t(width));
}

void copy_rows_out(const uint8_t *packed, const FrameView &frame, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
        std::memcpy(frame.row(y), packed + size_t(y) * size_t(frame.width), size_t(frame.width));
}

}  // namespace calvane::core
