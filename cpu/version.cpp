// libcalvane's version, for a host that wants to know which library it loaded
// (the header it was compiled with may be older or newer).
#include "calvane.h"

extern "C" CALVANE_EXPORT const char *calvane_version(void) { return CALVANE_VERSION_STRING; }
