// The Symlet filter pairs: sym4 (8 taps) and sym8 (16 taps).
#pragma once

#include "taps.hpp"

namespace calvane::core {

constexpr int kMaxTaps = 20;  // tap arrays are sized for the longest filter plus slack

struct Filters {
    int L = 16;
    float loD[kMaxTaps] = {};  // analysis low-pass
    float hiD[kMaxTaps] = {};  // analysis high-pass
    float loR[kMaxTaps] = {};  // synthesis low-pass
    float hiR[kMaxTaps] = {};  // synthesis high-pass
};

// Selector 2 gives sym4 (L = 8), anything else sym8 (L = 16). Returns L.
int build_filters(int selector, Filters &f);

// Selector after the entry's rules: negative -> 0, then 2 and 6 kept, else 6.
inline int effective_selector(int filtertype) {
    if (filtertype < 0) filtertype = 0;
    return (filtertype == 2 || filtertype == 6) ? filtertype : 6;
}

}  // namespace calvane::core
