// OpenCL runtime management of the OpenCLcalvane back-end: platform and
// device choice, the process-wide context, program and kernel slots, the
// per-call queue, the error-name table and the two message channels.
#pragma once

#ifndef CL_TARGET_OPENCL_VERSION
#define CL_TARGET_OPENCL_VERSION 120
#endif
#include <CL/cl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kernelnames.h"

namespace calvane::opencl {

// Messages: informational lines on standard output, errors on standard
// error, printf-formatted; a null format prints nothing.
void msg_out(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void msg_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Name of an OpenCL status code as the 1.2 headers spell it (and -1001, the
// ICD loader's CL_PLATFORM_NOT_FOUND_KHR), or "UNKNOWN ERROR CODE".
const char *error_name(cl_int status);

// Platform choice over the platforms in the order the runtime returns them:
// `names[i]` is the name of platform i (empty when its name query failed),
// `cpu_devices(i)` its number of CPU devices (asked only when needed). The
// first platform whose name contains "Intel" (case-sensitive) and that has a
// CPU device wins; failing that, the first platform with a CPU device.
// Returns the index, or -1 when no platform has a CPU device.
int choose_platform(const std::vector<std::optional<std::string>> &names,
                    const std::function<cl_uint(size_t)> &cpu_devices);

// Per-call record.
struct CallRecord {
    cl_device_id device = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    float device_version = 1.2f;
};

// The kernel slots of the process-wide program (filled by kernel_table_fill).
struct KernelSlots {
    cl_kernel k[kSlotCount] = {};

    // The argument values last set on each kernel (every argument is a
    // buffer handle, int or float: at most 8 bytes, held zero-extended), and
    // which of them are known. Most arguments (the 16 filter taps above all)
    // repeat from launch to launch, and the runtime copies every value it is
    // given, so a launch sets only those that changed.
    static constexpr int kMaxArgs = 40;
    mutable uint64_t last[kSlotCount][kMaxArgs] = {};
    mutable uint64_t known[kSlotCount] = {};
    // Forgets the values: the next launch of every kernel sets all of them.
    void forget_args() const {
        for (uint64_t &k : known) k = 0;
    }
};

// Process-wide objects; created on the first successful call, kept for the
// life of the process.
cl_context context();
const KernelSlots &kernels();

// Steps of one call, in this order: call_setup, program_setup,
// kernel_table_fill, (the filter's own work), call_release.
cl_int call_setup(CallRecord &rec);
// Text that names the call's platform and device (names, versions, driver);
// empty when a query fails. The program cache is valid only for it.
std::string device_identity(const CallRecord &rec);
cl_int program_setup(CallRecord &rec);
cl_int kernel_table_fill(CallRecord &rec);
void call_release(CallRecord &rec);

// Directory of "OpenCLcalvane.cl" and "OpenCLcalvane.bin": the directory
// of the loaded library (the system directory on Windows).
std::string file_dir();
constexpr const char *kSourceName = "OpenCLcalvane.cl";
constexpr const char *kCacheName = "OpenCLcalvane.bin";

// Test hooks, not exported from the shared library: point the file lookup at
// another directory (empty: back to the default), and forget the program and
// its kernels so that the next call loads them again.
void set_file_dir_for_testing(const std::string &dir);
void reset_program_for_testing();

// Builds a program from `source` with `options` for the call's device
// (tests build instrumented variants of the kernel source with this) and
// fills `table` from it. Returns the build status.
cl_int build_program_for_testing(const CallRecord &rec, const std::string &source, const char *options,
                                 cl_program *program, KernelSlots *table);

}  // namespace calvane::opencl
