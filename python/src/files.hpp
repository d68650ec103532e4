// calvane.read / calvane.write (files.cpp).
#pragma once

#include <nanobind/nanobind.h>

void bind_files(nanobind::module_ &m);
