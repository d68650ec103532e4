// The OpenCL back-end: libOpenCLcalvane's spfilter2imcl on the CPU device
// of the first suitable OpenCL platform.
#include <vector>

#include "calvane.h"
#include "engines.hpp"
#include "imageio.hpp"

namespace calvane_cli {

std::string opencl_size_problem(int w, int h, const Settings &s) {
    const int ww = (s.mode == 1 || s.mode == 2) ? (w + 1) / 2 : w;
    const int wh = s.mode == 2 ? (h + 1) / 2 : h;
    const int lo = s.levels >= 1 ? 16 : 1;
    if (ww >= lo && ww <= 3000 && wh >= lo && wh <= 3000) return "";
    return "image " + std::to_string(w) + "x" + std::to_string(h) +
           " cannot be filtered by the OpenCL back-end in mode " + std::to_string(s.mode) +
           " (working size " + std::to_string(ww) + "x" + std::to_string(wh) + ", must be " +
           std::to_string(lo) + "..3000 on each side)";
}

void opencl_filter(uint8_t *frame, int w, int h, const Settings &s) {
    // One host block for the process: the library keeps its device buffers
    // while the block's address and the geometry stay the same.
    static std::vector<float> block;
    const size_t floats = spfilter2imcl_hostblock_size(w, h, s.mode, s.levels) / sizeof(float);
    if (block.size() < floats) block.assign(floats, 0.0f);
    const int32_t r = spfilter2imcl(frame, nullptr, block.data(), nullptr, nullptr, w, w, h,
                                    s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels);
    if (r != 0)
        throw CliError("OpenCL back-end: the filter failed (result " + std::to_string(r) + ")", 1);
}

std::string opencl_device() { return "OpenCL CPU device"; }

}  // namespace calvane_cli
