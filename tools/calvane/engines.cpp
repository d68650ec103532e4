/*
 * Holds the table of engines, the size check shared by the OpenCL and CUDA rows, the redirection
 * of standard output around back-end calls, and the lookup that turns --backend/--variant into an
 * engine. find_engine scans engines() in table order and hands a match to applying, which throws
 * CliError with status 2 when the engine would ignore the asked mode or filtertype. Every
 * StdoutToStderr constructor and destructor shares one mutex, one user count and one saved
 * descriptor, so each object must be destroyed for standard output to come back.
 */
#include "engines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "calvane.h"
#include "imageio.hpp"
#include "size_check.hpp"

namespace calvane::cli {

const std::vector<Engine> &engines() {
    // A function-local static, built once on first use; rows that leave out the last two fields
    // take the struct's defaults, 0x1f and true.
    static const std::vector<Engine> table = {
        {"cpu", "", "libcalvane, the multi-core CPU reference (spfilter2)", cpu_size_problem, cpu_filter,
         cpu_code_path_name},
        {"cpu", "pdi",
         "libcalvanepdi, power-Doppler frames; results limited to 0..127, modes 0 and 1 (spfilter2pdi)",
         pdi_size_problem, pdi_filter, variant_code_path, 0x3},
        {"cpu", "cfm",
         "libcalvanecfm, colour-flow frames: each byte of IN and OUT is a signed value -128..127 in two's "
         "complement (0x80 = -128, 0xFF = -1); modes 0 and 1 (spfilter2cfm)",
         cfm_size_problem, cfm_filter, variant_code_path, 0x3},
        {"cpu", "m",
         "libcalvanem, greyscale frames filtered in a caller-supplied work area; modes 0 and 1 (spfilter2m)",
         m_size_problem, m_filter, variant_code_path, 0x3},
#ifdef CALVANE_CLI_OPENCL
        {"opencl", "",
         "libOpenCLcalvane, OpenCL kernels on a CPU device; always the 16-tap filter, modes 0 to 2 "
         "(spfilter2imcl)",
         opencl_size_problem, opencl_filter, opencl_device, 0x7, false},
#endif
#ifdef CALVANE_CLI_CUDA
        {"cuda", "",
         "libcalvanecuda, the NVIDIA GPU back-end; always the 16-tap filter, modes 0 to 2 (spfilter2imcuda)",
         cuda_size_problem, cuda_filter, cuda_device_name, 0x7, false},
#endif
    };
    return table;
}

std::string halving_size_problem(const char *name, int32_t function, int w, int h, const EngineSettings &s) {
    // The library's own verdict decides; the core helper is asked only for the wording of a
    // refusal.
    if (calvane_frame_filtered(function, w, h, s.mode, s.levels, s.filtertype) == 1) return "";
    return calvane::core::halving_size_problem(name, w, h, s.mode, s.levels);
}

namespace {

// One redirection for the process however many threads are inside a
// back-end call: the first to enter points descriptor 1 at standard error,
// the last to leave points it back.
std::mutex g_stdout_mutex;
int g_stdout_users = 0;
int g_saved_stdout = -1;

}  // namespace

StdoutToStderr::StdoutToStderr() {
    const std::lock_guard<std::mutex> lock(g_stdout_mutex);
    // Post-increment: only the call that takes the count from 0 to 1 sets up the redirection, and
    // later ones only count.
    if (g_stdout_users++ > 0) return;
    // Both C++ and C buffers are emptied before the swap, so output written earlier still reaches
    // the real standard output.
    std::cout.flush();
    std::fflush(stdout);
    // Close-on-exec: an OpenCL runtime may start its compiler as a process.
    g_saved_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    // Without a spare descriptor the lines stay on standard output: they are
    // never lost, only in the wrong stream.
    if (g_saved_stdout >= 0 && dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        // A failed dup2 leaves descriptor 1 untouched; -1 tells the destructor there is nothing to
        // restore.
        close(g_saved_stdout);
        g_saved_stdout = -1;
    }
}

StdoutToStderr::~StdoutToStderr() {
    const std::lock_guard<std::mutex> lock(g_stdout_mutex);
    // The count drops on every exit, but only the last user restores, and only when a copy was
    // saved.
    if (--g_stdout_users > 0 || g_saved_stdout < 0) return;
    std::cout.flush();
    // What was buffered during the redirection is flushed to standard error before descriptor 1
    // points back.
    std::fflush(stdout);
    dup2(g_saved_stdout, STDOUT_FILENO);
    close(g_saved_stdout);
    g_saved_stdout = -1;
}

namespace {

// The engine, unless it would not apply the mode or filtertype asked for.
const Engine &applying(const Engine &e, const EngineSettings &s) {
    const std::string name =
        std::string(e.backend) + (*e.variant ? std::string(" --variant ") + e.variant : "");
    // An engine without a filtertype of its own accepts only the default 6.
    if (!e.takes_filtertype && s.filtertype != 6)
        throw CliError("--backend " + name + " always runs the 16-tap filter: --filtertype " +
                           std::to_string(s.filtertype) + " would not be applied",
                       2);
    // Bit m of distinct_modes is set when mode m gives results of its own: 0x3 with mode 2 gives
    // 0x3 >> 2 = 0, so the call is refused.
    if (!(e.distinct_modes >> s.mode & 1u)) {
        std::vector<std::string> modes;
        for (int m = 0; m < 5; ++m)
            if (e.distinct_modes >> m & 1u) modes.push_back(std::to_string(m));
        // Each row's mask includes bit 0, so the list is never empty.
        std::string list = modes.front();
        // For 0x7 this builds "0, 1 or 2"; for 0x3, "0 or 1".
        for (size_t i = 1; i < modes.size(); ++i) list += (i + 1 == modes.size() ? " or " : ", ") + modes[i];
        throw CliError("--backend " + name + " filters mode " + std::to_string(s.mode) +
                           " as mode 0 (at full resolution); choose --mode " + list,
                       2);
    }
    return e;
}

}  // namespace

const Engine &find_engine(const std::string &backend, const std::string &variant, const EngineSettings &s) {
    std::string backends, variants;
    bool backend_known = false;
    for (const Engine &e : engines()) {
        if (e.backend == backend) {
            // Both names must match exactly; a plain engine's variant is "", which is what an
            // absent --variant must be.
            if (e.variant == variant) return applying(e, s);
            backend_known = true;
            if (*e.variant) variants += std::string(variants.empty() ? "" : ", ") + e.variant;
        }
        // A back-end is listed once, however many rows share it: searching ", cpu, " inside ",
        // cpu, opencl, " finds it already present.
        if ((", " + backends + ", ").find(", " + std::string(e.backend) + ", ") == std::string::npos)
            backends += std::string(backends.empty() ? "" : ", ") + e.backend;
    }
    // With no row of that back-end, only the back-ends are listed; otherwise the back-end's
    // variants are named, or "none".
    if (!backend_known) throw CliError("unknown back-end '" + backend + "' (available: " + backends + ")", 2);
    throw CliError("variant '" + variant + "' is not available with the " + backend +
                       " back-end (available: " + (variants.empty() ? "none" : variants) + ")",
                   2);
}

}  // namespace calvane::cli
