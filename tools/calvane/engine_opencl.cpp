// The OpenCL back-end: libOpenCLcalvane's spfilter2imcl on the CPU device
// of the first suitable OpenCL platform.
#include <vector>

#include "calvane.h"
#include "engines.hpp"
#include "imageio.hpp"

namespace calvane_cli {

std::string opencl_size_problem(int w, int h, const Settings &s) { return halving_size_problem("OpenCL", w, h, s); }

void opencl_filter(uint8_t *frame, int w, int h, const Settings &s) {
    // One host block for the process: the library keeps its device buffers
    // while the block's address and the geometry stay the same.
    static std::vector<float> block;
    float *b = kept(block, spfilter2imcl_hostblock_size(w, h, s.mode, s.levels) / sizeof(float));
    const int32_t r = spfilter2imcl(frame, nullptr, b, nullptr, nullptr, w, w, h,
                                    s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels);
    if (r != 0)
        throw CliError("OpenCL back-end: the filter failed (result " + std::to_string(r) + ")", 1);
}

std::string opencl_device() { return "OpenCL CPU device"; }

}  // namespace calvane_cli
