// Which frames a call filters, by their size alone, and why not in one line
// for a person: libcalvane answers calvane_frame_filtered with the rules, the
// command-line tool and the Python package refuse such frames with the words
// instead of returning them untouched as if filtered.
#pragma once

#include <cstdint>
#include <string>

namespace calvane::core {

// Whether libcalvane (spfilter2, calvane_stream_filter) filters a width x
// height frame in this mode.
bool frame_filtered(int64_t width, int64_t height, int mode);

// Whether the OpenCL and CUDA back-ends do: both halve the width in modes 1
// and 2 and the height in mode 2, and filter working sizes of 16..3000
// (1..3000 with no levels).
bool halving_frame_filtered(int64_t width, int64_t height, int mode, int levels);

// Empty when libcalvane filters a width x height frame in this mode,
// otherwise why not.
std::string size_problem(int64_t width, int64_t height, int mode);

// The same for the OpenCL and CUDA back-ends (`backend` names one in the
// text).
std::string halving_size_problem(const char *backend, int64_t width, int64_t height, int mode, int levels);

}  // namespace calvane::core
