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

}  // namespace calvane::core
