// calvane_frame_filtered: each export's size rule, the same code its calls
// apply (core/size_check.cpp for libcalvane and the GPU back-ends, the
// variants' plan_call for the variants).
#include "calvane.h"
#include "size_check.hpp"
#include "variant_common.hpp"

namespace {

// Whether a variant's call with every buffer present would filter.
int32_t variant_filters(const calvane::variants::Traits &t, int32_t width, int32_t height, int32_t mode,
                        int32_t levels, int32_t filtertype) {
    uint8_t byte = 0;
    float work = 0;
    const calvane::variants::Call call{&byte, &byte, &work, width, width,  height,    0,
                                       0.0,   1.0,   0.0,   mode,  levels, filtertype};
    return calvane::variants::plan_call(t, call).filters ? 1 : 0;
}

}  // namespace

extern "C" CALVANE_EXPORT int32_t calvane_frame_filtered(int32_t function, int32_t width, int32_t height,
                                                         int32_t mode, int32_t levels, int32_t filtertype) {
    using namespace calvane;
    switch (function) {
        case CALVANE_SPFILTER2: return core::frame_filtered(width, height, mode) ? 1 : 0;
        case CALVANE_SPFILTER2PDI:
            return variant_filters(variants::kPdi, width, height, mode, levels, filtertype);
        case CALVANE_SPFILTER2CFM:
            return variant_filters(variants::kCfm, width, height, mode, levels, filtertype);
        case CALVANE_SPFILTER2M:
            return variant_filters(variants::kM, width, height, mode, levels, filtertype);
        case CALVANE_SPFILTER2IMCL:
        case CALVANE_SPFILTER2IMCUDA:
            return core::halving_frame_filtered(width, height, mode, levels) ? 1 : 0;
        default: return -1;
    }
}
