#include "convert.hpp"

#include <cmath>
#include <cstring>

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
inline uint8_t code_double(double v) {
    const int i = int(v);
    return uint8_t(i >= 255 ? 255 : i);
}
}  // namespace

void decimate_rows(const FrameView &frame, Decimation d, bool is_signed, int wp, float *work,
                   int y0, int y1) {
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

void restore_rows(const float *work, int wp, Decimation d, ByteCoding c, uint8_t *packed, int width,
                  int y0, int y1) {
    const int f = d.fx;
    for (int y = y0; y < y1; ++y) {
        const float *w = work + size_t(y) * size_t(wp);
        uint8_t *out = packed + size_t(y) * size_t(d.fy) * size_t(width);
        if (f == 1) {
            // clamp in float, then truncate: the same bytes, and a loop the
            // compiler turns into vector code
            const float lo = float(c.lo), hi = float(c.hi);
            for (int x = 0; x < wp; ++x) {
                float v = w[x];
                v = v > lo ? v : lo;
                v = v < hi ? v : hi;
                out[x] = uint8_t(int(v));
            }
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
        std::memcpy(packed + size_t(y) * size_t(width), packed + size_t(last) * size_t(width),
                    size_t(width));
}

void copy_rows_out(const uint8_t *packed, const FrameView &frame, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
        std::memcpy(frame.row(y), packed + size_t(y) * size_t(frame.width), size_t(frame.width));
}

}  // namespace calvane::core
