// The CUDA back-end: libcalvanecuda's spfilter2imcuda, with the device block
// allocated here through the CUDA runtime.
#include <cuda_runtime.h>

#include <vector>

#include "calvane.h"
#include "engines.hpp"
#include "imageio.hpp"

namespace calvane_cli {

std::string cuda_size_problem(int w, int h, const Settings &s) {
    const int ww = calvanecuda_working_width(w, s.mode), wh = calvanecuda_working_height(h, s.mode);
    const int lo = s.levels >= 1 ? 16 : 1;
    if (ww >= lo && ww <= 3000 && wh >= lo && wh <= 3000) return "";
    return "image " + std::to_string(w) + "x" + std::to_string(h) +
           " cannot be filtered by the CUDA back-end in mode " + std::to_string(s.mode) +
           " (working size " + std::to_string(ww) + "x" + std::to_string(wh) + ", must be " +
           std::to_string(lo) + "..3000 on each side)";
}

void cuda_filter(uint8_t *frame, int w, int h, const Settings &s) {
    void *dev = nullptr;
    const cudaError_t e = cudaMalloc(&dev, calvanecuda_devblock_bytes(w, h, s.mode, s.levels));
    if (e != cudaSuccess)
        throw CliError(std::string("CUDA back-end: ") + cudaGetErrorString(e), 1);
    std::vector<float> host(calvanecuda_hostimage_bytes(w, h, s.mode) / sizeof(float));
    uint8_t err = 1;
    spfilter2imcuda(frame, nullptr, static_cast<float *>(dev), nullptr, host.data(), w, w, h,
                    s.gradth, s.edge, s.sigma, s.coeffexp, s.mode, s.levels, s.filtertype, &err);
    cudaFree(dev);
    if (err) throw CliError("CUDA back-end: the filter reported an error", 1);
}

std::string cuda_device_name() {
    int dev = 0;
    cudaDeviceProp p;
    if (cudaGetDevice(&dev) == cudaSuccess && cudaGetDeviceProperties(&p, dev) == cudaSuccess)
        return p.name;
    return "no CUDA device";
}

}  // namespace calvane_cli
