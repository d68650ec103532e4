// `calvane compare IN OUT`: one frame of IN beside its filtered result,
// labelled with what was done, as one image.
#pragma once

#include <string>
#include <vector>

#include "imageio.hpp"
#include "options.hpp"

namespace calvane::cli {

int run_compare(const Options &o);

// `before` and `after` side by side under a black band holding the label
// lines (white, the built-in font), widened to fit the longest line.
Image labelled_side_by_side(const Image &before, const Image &after, const std::vector<std::string> &lines);

}  // namespace calvane::cli
