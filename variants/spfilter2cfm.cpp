// libcalvanecfm: colour-flow frames of signed bytes, results in -128..127.
#include "calvane.h"
#include "variant_common.hpp"

// Frames under 3 rows or with a null buffer are left untouched, and this void export does not
// report it.
extern "C" CALVANE_EXPORT void spfilter2cfm(uint8_t *frame, uint8_t *packed, int32_t width, int32_t pitch,
                                            int32_t height, int32_t gradth, double edge, double sigma,
                                            double coeffexp, int32_t mode, int32_t levels,
                                            int32_t filtertype) {
    using namespace calvane::variants;
    // The null work area is never read: kCfm makes filter_call allocate its own float block.
    filter_call(kCfm, {frame, packed, nullptr, width, pitch, height, gradth, edge, sigma, coeffexp, mode,
                       levels, filtertype});
}
