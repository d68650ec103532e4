// Per-level filter parameters derived from the call's settings.
#pragma once

namespace calvane::core {

struct LevelParams {
    float edge;    // edge-enhancement strength; the edge map runs when > 1e-5
    float gradth;  // gradient threshold (squared into gradth2 by the edge map)
    float sigma;   // shrinkage threshold
    float coeff;   // detail gain
};

// Gain normalisation G for exponent p and n levels: the gains tilted by p
// keep the weighted detail energy of unit gains. 0 when undefined.
float gain_normalisation(float p, int n);

// Parameters of level i. `edge`, `gradth5` (5 x gradth), `sigma` and p are
// the call's settings in single precision; `gain` is gain_normalisation(p, n).
LevelParams level_params(int i, float edge, float gradth5, float sigma, float p, float gain);

// The same rules computed in single precision throughout, as the CUDA
// back-end has always done: its gains and edge strengths differ from the
// double-precision ones above in the last bit for about a third of the
// exponents, so it keeps these to return the bytes it always returned.
float gain_normalisation_single(float p, int n);
LevelParams level_params_single(int i, float edge, float gradth5, float sigma, float p, float gain);

}  // namespace calvane::core
