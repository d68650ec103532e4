#pragma once

#include <string>

#include "imageio.hpp"
#include "options.hpp"

namespace calvane::cli {

// `calvane demo OUTDIR`: filters the speckle phantom, writes phantom.png,
// filtered.png and compare.png into OUTDIR and prints what it did.
int run_demo(const std::string &outdir, const Options &o);

// Two images side by side: a on the left, b on the right, a white bar of
// kSideBySideGap columns between them.
constexpr int kSideBySideGap = 4;
Image side_by_side(const Image &a, const Image &b);

}  // namespace calvane::cli
