/*
 * Builds a sym4 or sym8 Filters set from single-precision tables made once at start-up: synthesis
 * low-pass is the table entry times sqrt(2), analysis low-pass its reverse, synthesis high-pass
 * that reverse with odd taps negated, analysis high-pass the synthesis high-pass reversed.
 */
#include "filterbank.hpp"

#include <cmath>
#include <cstring>

namespace calvane::core {

namespace {
// Published reconstruction low-pass filter of sym4.
constexpr double kSym4[8] = {0.0322231006040427,   -0.012603967262037833, -0.09921954357684722,
                             0.29785779560527736,  0.8037387518059161,    0.49761866763201545,
                             -0.02963552764599851, -0.07576571478927333};
constexpr double kSqrt2 = 1.4142135623730951;

// The stored scaling tables: taps divided by sqrt(2) (summing to 1), single precision.
struct Tables {
    float t4[8], t8[16];
    Tables() {
        for (int k = 0; k < 8; ++k) t4[k] = float(kSym4[k] / kSqrt2);
        for (int k = 0; k < 16; ++k) t8[k] = float(kSym8[k] / kSqrt2);
    }
};
const Tables kTables;

float flip_sign(float x) {
    unsigned u;
    std::memcpy(&u, &x, sizeof u);
    // Toggles only the IEEE sign bit, so a zero tap becomes negative zero and the magnitude is
    // kept bit for bit.
    u ^= 0x80000000u;
    std::memcpy(&x, &u, sizeof u);
    return x;
}
}  // namespace

int build_filters(int selector, Filters &f) {
    // Reset first, so taps past L stay zero when sym4 follows sym8.
    f = Filters{};
    const float *t = selector == 2 ? kTables.t4 : kTables.t8;
    const int L = selector == 2 ? 8 : 16;
    f.L = L;
    for (int k = 0; k < L; ++k) f.loR[k] = float(double(t[k]) * kSqrt2);
    for (int k = 0; k < L; ++k) f.loD[k] = f.loR[L - 1 - k];
    for (int k = 0; k < L; ++k) f.hiR[k] = (k & 1) ? flip_sign(f.loD[k]) : f.loD[k];
    for (int k = 0; k < L; ++k) f.hiD[k] = f.hiR[L - 1 - k];
    return L;
}

}  // namespace calvane::core
