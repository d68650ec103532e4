#include "calvane.h"

extern "C" CALVANE_EXPORT int32_t spfilter2(uint8_t *, uint8_t *, int32_t width, int32_t, int32_t,
                                            int32_t, double, double, double, int32_t, int32_t,
                                            int32_t) {
    return width;  // placeholder until the core lands
}
