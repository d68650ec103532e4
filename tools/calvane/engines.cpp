#include "engines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "imageio.hpp"

namespace calvane_cli {

const std::vector<Engine> &engines() {
    static const std::vector<Engine> table = {
        {"cpu", "", "libcalvane, the multi-core CPU reference (spfilter2)", cpu_size_problem,
         cpu_filter, cpu_code_path_name},
        {"cpu", "pdi", "libcalvanepdi, power-Doppler frames; results limited to 0..127, only mode 1 decimates (spfilter2pdi)",
         pdi_size_problem, pdi_filter, variant_code_path},
        {"cpu", "cfm",
         "libcalvanecfm, colour-flow frames: each byte of IN and OUT is a signed value -128..127 in two's complement (0x80 = -128, 0xFF = -1); only mode 1 decimates (spfilter2cfm)",
         cfm_size_problem, cfm_filter, variant_code_path},
        {"cpu", "m", "libcalvanem, greyscale frames filtered in a caller-supplied work area; only mode 1 decimates (spfilter2m)",
         m_size_problem, m_filter, variant_code_path},
#ifdef CALVANE_CLI_OPENCL
        {"opencl", "", "libOpenCLcalvane, OpenCL kernels on a CPU device; always the 16-tap filter, modes 3 and 4 filter at full resolution (spfilter2imcl)",
         opencl_size_problem, opencl_filter, opencl_device},
#endif
#ifdef CALVANE_CLI_CUDA
        {"cuda", "", "libcalvanecuda, the NVIDIA GPU back-end; always the 16-tap filter, modes 3 and 4 filter at full resolution (spfilter2imcuda)",
         cuda_size_problem, cuda_filter, cuda_device_name},
#endif
    };
    return table;
}

std::string halving_size_problem(const char *name, int w, int h, const Settings &s) {
    const int ww = (s.mode == 1 || s.mode == 2) ? int((int64_t(w) + 1) / 2) : w;
    const int wh = s.mode == 2 ? int((int64_t(h) + 1) / 2) : h;
    const int lo = s.levels >= 1 ? 16 : 1;
    if (ww >= lo && ww <= 3000 && wh >= lo && wh <= 3000) return "";
    return "image " + std::to_string(w) + "x" + std::to_string(h) + " cannot be filtered by the " + name +
           " back-end in mode " + std::to_string(s.mode) + " (working size " + std::to_string(ww) + "x" +
           std::to_string(wh) + ", must be " + std::to_string(lo) + "..3000 on each side)";
}

StdoutToStderr::StdoutToStderr() {
    std::cout.flush();
    std::fflush(stdout);
    // Close-on-exec: an OpenCL runtime may start its compiler as a process.
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    // Without a spare descriptor the lines stay on standard output: they are
    // never lost, only in the wrong stream.
    if (saved_ >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(saved_);
        saved_ = -1;
    }
}

StdoutToStderr::~StdoutToStderr() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

const Engine &find_engine(const std::string &backend, const std::string &variant) {
    std::string backends, variants;
    bool backend_known = false;
    for (const Engine &e : engines()) {
        if (e.backend == backend) {
            if (e.variant == variant) return e;
            backend_known = true;
            if (*e.variant) variants += std::string(variants.empty() ? "" : ", ") + e.variant;
        }
        if ((", " + backends + ", ").find(", " + std::string(e.backend) + ", ") == std::string::npos)
            backends += std::string(backends.empty() ? "" : ", ") + e.backend;
    }
    if (!backend_known)
        throw CliError("unknown back-end '" + backend + "' (available: " + backends + ")", 2);
    throw CliError("variant '" + variant + "' is not available with the " + backend +
                       " back-end (available: " + (variants.empty() ? "none" : variants) + ")",
                   2);
}

}  // namespace calvane_cli
