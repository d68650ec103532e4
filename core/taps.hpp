// The published sym8 reconstruction low-pass taps in double precision: the
// one definition behind the CPU filter bank and the GPU back-ends (which pass
// them to their kernels rounded to single precision). Plain C++ so that nvcc
// compiles it too.
#pragma once

namespace calvane::core {

inline constexpr double kSym8[16] = {
    0.0018899503327594609, -0.0003029205147213668, -0.01495225833704823,   0.003808752013890615,
    0.049137179673607506,  -0.027219029917056003,  -0.05194583810770904,   0.3644418948353314,
    0.7771857517005235,    0.4813596512583722,     -0.061273359067658524,  -0.1432942383508097,
    0.007607487324917605,  0.03169508781149298,    -0.0005421323317911481, -0.0033824159510061256};

// The taps rounded to single precision, as the GPU kernels take them
// (coef0..coef15). The CPU filter bank builds its own from a scaled table,
// which differs from these in the last bit of a few taps.
struct SingleTaps {
    float c[16];
    constexpr const float &operator[](int k) const { return c[k]; }
};
constexpr SingleTaps single_precision(const double (&t)[16]) {
    SingleTaps s{};
    for (int k = 0; k < 16; ++k) s.c[k] = float(t[k]);
    return s;
}
inline constexpr SingleTaps kSym8Single = single_precision(kSym8);

}  // namespace calvane::core
