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
    u ^= 0x80000000u;
    std::memcpy(&x, &u, sizeof u);
    return x;
}
}  // namespace

// Published reconstruction low-pass filter of sym8.
const double kSym8[16] = {
    0.0018899503327594609, -0.0003029205147213668, -0.01495225833704823,   0.003808752013890615,
    0.049137179673607506,  -0.027219029917056003,  -0.05194583810770904,   0.3644418948353314,
    0.7771857517005235,    0.4813596512583722,     -0.061273359067658524,  -0.1432942383508097,
    0.007607487324917605,  0.03169508781149298,    -0.0005421323317911481, -0.0033824159510061256};

int build_filters(int selector, Filters &f) {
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
