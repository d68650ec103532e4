// The OpenCL back-end: libOpenCLcalvane's spfilter2imcl on the CPU device
// of the first suitable OpenCL platform.
#include <vector>

#include "calvane.h"
#include "engines.hpp"
#include "imageio.hpp"

namespace calvane::cli {

std::string opencl_size_problem(int w, int h, const EngineSettings &s) {
    return halving_size_problem("OpenCL", CALVANE_SPFILTER2IMCL, w, h, s);
}

void opencl_filter(uint8_t *frame, int w, int h, const EngineSettings &s) {
    // One host block for the process: the library keeps its device buffers
    // while the block's address and the geometry stay the same.
    static std::vector<float> block;
    float *b = kept(block, spfilter2imcl_hostblock_size(w, h, s.mode, s.levels) / sizeof(float));
    int32_t r;
    {
        const StdoutToStderr library_lines;
        r = spfilter2imcl(frame, nullptr, b, nullptr, nullptr, w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp,
                          s.mode, s.levels);
    }
    // The tool has already refused the sizes the library rejects with -1, so
    // -1 here means the set-up failed: no platform with a CPU device, or the
    // kernel program could not be loaded or built (the library's lines above
    // say which).
    if (r == -1) throw CliError("OpenCL back-end: no usable OpenCL CPU device or kernel program", 1);
    if (r != 0)
        throw CliError("OpenCL back-end: the filter failed with OpenCL status " + std::to_string(r), 1);
}

std::string opencl_device() { return "OpenCL CPU device"; }

}  // namespace calvane::cli
