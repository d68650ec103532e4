// The filter engines the tool can run: one row per back-end and variant.
//
// Adding a back-end or variant means writing its three functions in a file
// of its own (see engine_cpu.cpp), adding one row to the table in
// engines.cpp, and linking its library in CMakeLists.txt. The option parser,
// the help text and the demo take their names from the table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace calvane::cli {

// The filter settings an engine is given. The defaults are the standard
// preset's (tuned on simulated 50 dB speckle); the tool replaces them with
// the preset it resolves for each file (plan.hpp).
struct EngineSettings {
    int mode = 0;
    int levels = 5;
    int gradth = 24;
    double edge = 0.2;
    double sigma = 32.0;
    double coeffexp = 0.5;
    int filtertype = 6;
};

struct Engine {
    const char *backend;  // value of --backend
    const char *variant;  // value of --variant; "" for the plain filter
    const char *summary;  // one line for the help text
    // Empty when the engine filters a width x height frame with these
    // settings, otherwise why not (one line).
    std::string (*size_problem)(int width, int height, const EngineSettings &s);
    // Filters the frame (rows back to back) in place.
    void (*filter)(uint8_t *frame, int width, int height, const EngineSettings &s);
    // What the next call runs on, e.g. the CPU code path.
    std::string (*code_path)();
    // The --mode values whose results differ (a bit per mode; the others
    // filter as mode 0), and whether --filtertype 2 is a filter of its own.
    // The tool refuses a setting its engine would not apply, rather than
    // report (in -v and a DICOM output's DerivationDescription) what was not
    // done.
    unsigned distinct_modes = 0x1f;
    bool takes_filtertype = true;
};

const std::vector<Engine> &engines();

// Why the OpenCL or CUDA back-end (`name`, whose export is `function`, a
// calvane_function) does not filter this frame, or empty: as
// calvane_frame_filtered answers (both halve the width in modes 1 and 2 and
// the height in mode 2, and filter working sizes of 16..3000, 1..3000 with
// no levels).
std::string halving_size_problem(const char *name, int32_t function, int width, int height,
                                 const EngineSettings &s);

// Buffers an engine keeps from frame to frame, so that a call allocates only
// when a frame needs more than any before it (the tool is single-threaded).
template <typename T>
T *kept(std::vector<T> &v, size_t n) {
    if (v.size() < n) v.resize(n);
    return v.data();
}

// While one is alive, whatever the process writes to standard output goes
// to standard error instead. The GPU back-ends print lines of their own on
// standard output by design ("Number of available platforms: N", "After
// Texture", CUDA's "Error: ..."); the tool calls them inside one of these so
// that its standard output carries only its own report. C stdio is flushed
// on both edges, so nothing buffered crosses over. Threads may overlap: the
// redirection lasts from the first one's start to the last one's end (the
// tool's own report is printed outside every back-end call).
class StdoutToStderr {
public:
    StdoutToStderr();
    ~StdoutToStderr();
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;
};

// The engine for --backend/--variant; throws CliError (status 2) naming the
// choices when there is none, or when it would not apply `s`'s mode or
// filtertype.
const Engine &find_engine(const std::string &backend, const std::string &variant, const EngineSettings &s);

// Engine functions of the CPU reference library (engine_cpu.cpp).
std::string cpu_size_problem(int width, int height, const EngineSettings &s);
void cpu_filter(uint8_t *frame, int width, int height, const EngineSettings &s);
// "SSE", "AVX" or "FMA": the path libcalvane takes on this processor.
std::string cpu_code_path_name();

// Engine functions of the imaging-mode variants (engine_variants.cpp); they
// always run the SSE path.
std::string pdi_size_problem(int width, int height, const EngineSettings &s);
std::string cfm_size_problem(int width, int height, const EngineSettings &s);
std::string m_size_problem(int width, int height, const EngineSettings &s);
void pdi_filter(uint8_t *frame, int width, int height, const EngineSettings &s);
void cfm_filter(uint8_t *frame, int width, int height, const EngineSettings &s);
void m_filter(uint8_t *frame, int width, int height, const EngineSettings &s);
std::string variant_code_path();

// Engine functions of the OpenCL back-end (engine_opencl.cpp), built when
// libOpenCLcalvane is.
std::string opencl_size_problem(int width, int height, const EngineSettings &s);
void opencl_filter(uint8_t *frame, int width, int height, const EngineSettings &s);
std::string opencl_device();

// Engine functions of the CUDA back-end (engine_cuda.cpp), built when
// libcalvanecuda is.
std::string cuda_size_problem(int width, int height, const EngineSettings &s);
void cuda_filter(uint8_t *frame, int width, int height, const EngineSettings &s);
std::string cuda_device_name();

}  // namespace calvane::cli
