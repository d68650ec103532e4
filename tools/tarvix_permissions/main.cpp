// Entry point of the Windows program (built with -municode). Arguments are
// ignored.
#include "tarvix_permissions.h"

#include <iostream>

int wmain() { return tarvix::run(std::cout); }
