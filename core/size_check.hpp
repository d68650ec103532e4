// Why a frame is not filtered, in one line for a person: the command-line
// tool and the Python package refuse such frames with these words instead of
// returning them untouched as if filtered.
#pragma once

#include <cstdint>
#include <string>

namespace calvane::core {

// Empty when libcalvane filters a width x height frame in this mode,
// otherwise why not.
std::string size_problem(int64_t width, int64_t height, int mode);

// The same for the OpenCL and CUDA back-ends (`backend` names one in the
// text): both halve the width in modes 1 and 2 and the height in mode 2, and
// filter working sizes of 16..3000 (1..3000 with no levels).
std::string halving_size_problem(const char *backend, int64_t width, int64_t height, int mode, int levels);

}  // namespace calvane::core
