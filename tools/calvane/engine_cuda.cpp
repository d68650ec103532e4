// The CUDA back-end: libcalvanecuda's spfilter2imcuda, with the device block
// allocated here through the CUDA runtime.
#include <cuda_runtime.h>

#include <vector>

#include "calvane.h"
#include "engines.hpp"
#include "imageio.hpp"

namespace calvane::cli {

std::string cuda_size_problem(int w, int h, const EngineSettings &s) {
    return halving_size_problem("CUDA", CALVANE_SPFILTER2IMCUDA, w, h, s);
}

namespace {

// The tool's own words for a failed CUDA step: "no usable CUDA device" when
// the runtime has none to offer (no GPU, no driver, a driver too old),
// otherwise what failed and the runtime's error text.
[[noreturn]] void cuda_failure(const std::string &what, cudaError_t e) {
    int count = 0;
    const cudaError_t probe = cudaGetDeviceCount(&count);
    if (probe != cudaSuccess || count == 0)
        throw CliError("CUDA back-end: no usable CUDA device (" +
                           std::string(cudaGetErrorString(probe != cudaSuccess ? probe : e)) + ")",
                       1);
    throw CliError(
        "CUDA back-end: " + what + (e != cudaSuccess ? std::string(": ") + cudaGetErrorString(e) : ""), 1);
}

}  // namespace

void cuda_filter(uint8_t *frame, int w, int h, const EngineSettings &s) {
    // The device block is kept for the process and grows when a frame needs
    // more; the host image likewise.
    static void *dev = nullptr;
    static size_t dev_bytes = 0;
    const size_t need = calvanecuda_devblock_bytes(w, h, s.mode, s.levels);
    if (need > dev_bytes) {
        if (dev) cudaFree(dev);
        dev = nullptr;
        dev_bytes = 0;
        const cudaError_t e = cudaMalloc(&dev, need);
        if (e != cudaSuccess)
            cuda_failure("cannot allocate " + std::to_string(need) + " bytes of device memory", e);
        dev_bytes = need;
    }
    static std::vector<float> host;
    float *h_img = kept(host, calvanecuda_hostimage_bytes(w, h, s.mode) / sizeof(float));
    uint8_t err = 1;
    {
        const StdoutToStderr library_lines;
        spfilter2imcuda(frame, nullptr, static_cast<float *>(dev), nullptr, h_img, w, w, h, s.gradth, s.edge,
                        s.sigma, s.coeffexp, s.mode, s.levels, s.filtertype, &err);
    }
    if (err) cuda_failure("the filter reported a CUDA error (the lines above)", cudaGetLastError());
}

std::string cuda_device_name() {
    int dev = 0;
    cudaDeviceProp p;
    if (cudaGetDevice(&dev) == cudaSuccess && cudaGetDeviceProperties(&p, dev) == cudaSuccess) return p.name;
    return "no CUDA device";
}

}  // namespace calvane::cli
