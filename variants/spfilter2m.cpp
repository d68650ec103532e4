// libcalvanem: greyscale frames filtered in the caller's work area.
#include "calvane.h"
#include "variant_common.hpp"

// A null workarea leaves the frame untouched, and this is not reported; otherwise workarea must
// hold the total floats that plane_layout gives.
extern "C" CALVANE_EXPORT void spfilter2m(uint8_t *frame, uint8_t *packed, float *workarea, int32_t width,
                                          int32_t pitch, int32_t height, int32_t gradth, double edge,
                                          double sigma, double coeffexp, int32_t mode, int32_t levels,
                                          int32_t filtertype) {
    using namespace calvane::variants;
    // Under kM, filtertype is never overridden by frame height, and columns, like rows, need L - 1
    // samples.
    filter_call(kM, {frame, packed, workarea, width, pitch, height, gradth, edge, sigma, coeffexp, mode,
                     levels, filtertype});
}
