// The export of libOpenCLcalvane.
#include "calvane.h"
#include "clfilter.h"

// C-linkage export that hands every argument except packed, unused4 and unused5 to
// calvane::opencl::filter; the Python module finds it by name with dlsym and calls it under a
// mutex.
extern "C" CALVANE_EXPORT int32_t spfilter2imcl(uint8_t *frame, void *packed, const void *hostblock,
                                                void *unused4, void *unused5, int32_t width, int32_t pitch,
                                                int32_t height, int32_t gradth, double edge, double sigma,
                                                double coeffexp, int32_t mode, int32_t levels) {
    (void)packed;
    (void)unused4;
    (void)unused5;
    // The filter's status is returned unchanged; the Python module treats any nonzero result as a
    // failure.
    return calvane::opencl::filter(frame, hostblock, width, pitch, height, gradth, edge, sigma, coeffexp,
                                   mode, levels, nullptr);
}
