// The module's parts besides the filter: calvane.read / calvane.write
// (files.cpp), the region and the presets (region.cpp).
#pragma once

#include <nanobind/nanobind.h>

void bind_files(nanobind::module_ &m);

// The scan region and the presets.
void bind_region(nanobind::module_ &m);
