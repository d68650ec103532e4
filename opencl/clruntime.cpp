// The OpenCL 2.0 queue call is used when a device reports version 2.0; the
// rest of the back-end keeps to the 1.2 API.
#define CL_TARGET_OPENCL_VERSION 200
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include "clruntime.h"

#include "clcache.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
// Lets save_binary name its temporary file with the process id on both platforms.
#define getpid _getpid
#else
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#endif

namespace calvane::opencl {

namespace {

// Process-wide state shared by every call: the context, the one program, the kernels made from it
// and their slot table, and the directory override used by tests. Only g() reaches it.
struct Global {
    cl_context context = nullptr;
    cl_program program = nullptr;
    // Owns every kernel handle made from the program, including any not named by a slot; an empty
    // list tells kernel_table_fill the table still has to be filled.
    std::vector<cl_kernel> list;
    KernelSlots slots;
    // When not empty, file_dir() returns it instead of looking up a directory.
    std::string dir_override;
};

Global &g() {
    // A function-local static, built on first use and shared by all later calls.
    static Global s;
    return s;
}

// Reads an info string (length first, then into a zero-filled buffer).
template <typename F>
cl_int info_string(F query, std::string &out, cl_int *length_status) {
    size_t len = 0;
    // The first query asks only for the length; its status goes to length_status so callers can
    // tell which of the two queries failed.
    cl_int st = query(0, nullptr, &len);
    *length_status = st;
    if (st != CL_SUCCESS) return st;
    // One spare zero byte ends the text even when the runtime writes no terminator, and the
    // assignment to out stops at the first zero.
    std::vector<char> buf(len + 1, '\0');
    st = query(len, buf.data(), nullptr);
    if (st == CL_SUCCESS) out = buf.data();
    return st;
}

// An info string, printing `length_msg` or `value_msg` (with the status name)
// when the length or the value query fails.
template <typename F>
bool query_text(F query, const char *length_msg, const char *value_msg, std::string &out) {
    cl_int length_status = CL_SUCCESS;
    const cl_int st = info_string(query, out, &length_status);
    // The message names the failed step: the length query when that failed, otherwise the value
    // query.
    if (st != CL_SUCCESS) msg_err(length_status != CL_SUCCESS ? length_msg : value_msg, error_name(st));
    return st == CL_SUCCESS;
}

// Version field from a version text: 2.0 only when it names `tag`.
float version_of(const std::string &text, const char *tag) {
    // Only a text containing `tag` counts as 2.0; any other text, such as "OpenCL 3.0", gives 1.2,
    // which selects the older queue call.
    return text.find(tag) != std::string::npos ? 2.0f : 1.2f;
}

}  // namespace

void msg_out(const char *fmt, ...) {
    // A null format prints nothing.
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stdout, fmt, ap);
    va_end(ap);
    // Flushed at once, so a message is out even if the process stops right after it.
    std::fflush(stdout);
}

void msg_err(const char *fmt, ...) {
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fflush(stderr);
}

// Maps a status to its constant's name for messages; the result is a string literal.
const char *error_name(cl_int status) {
    switch (status) {
// Each use becomes a case that returns the constant's name as text through the # operator.
#define CALVANE_CL_ERR(code) \
    case code: return #code;
        CALVANE_CL_ERR(CL_SUCCESS)
        CALVANE_CL_ERR(CL_DEVICE_NOT_FOUND)
        CALVANE_CL_ERR(CL_DEVICE_NOT_AVAILABLE)
        CALVANE_CL_ERR(CL_COMPILER_NOT_AVAILABLE)
        CALVANE_CL_ERR(CL_MEM_OBJECT_ALLOCATION_FAILURE)
        CALVANE_CL_ERR(CL_OUT_OF_RESOURCES)
        CALVANE_CL_ERR(CL_OUT_OF_HOST_MEMORY)
        CALVANE_CL_ERR(CL_PROFILING_INFO_NOT_AVAILABLE)
        CALVANE_CL_ERR(CL_MEM_COPY_OVERLAP)
        CALVANE_CL_ERR(CL_IMAGE_FORMAT_MISMATCH)
        CALVANE_CL_ERR(CL_IMAGE_FORMAT_NOT_SUPPORTED)
        CALVANE_CL_ERR(CL_BUILD_PROGRAM_FAILURE)
        CALVANE_CL_ERR(CL_MAP_FAILURE)
        CALVANE_CL_ERR(CL_MISALIGNED_SUB_BUFFER_OFFSET)
        CALVANE_CL_ERR(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
        CALVANE_CL_ERR(CL_COMPILE_PROGRAM_FAILURE)
        CALVANE_CL_ERR(CL_LINKER_NOT_AVAILABLE)
        CALVANE_CL_ERR(CL_LINK_PROGRAM_FAILURE)
        CALVANE_CL_ERR(CL_DEVICE_PARTITION_FAILED)
        CALVANE_CL_ERR(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
        CALVANE_CL_ERR(CL_INVALID_VALUE)
        CALVANE_CL_ERR(CL_INVALID_DEVICE_TYPE)
        CALVANE_CL_ERR(CL_INVALID_PLATFORM)
        CALVANE_CL_ERR(CL_INVALID_DEVICE)
        CALVANE_CL_ERR(CL_INVALID_CONTEXT)
        CALVANE_CL_ERR(CL_INVALID_QUEUE_PROPERTIES)
        CALVANE_CL_ERR(CL_INVALID_COMMAND_QUEUE)
        CALVANE_CL_ERR(CL_INVALID_HOST_PTR)
        CALVANE_CL_ERR(CL_INVALID_MEM_OBJECT)
        CALVANE_CL_ERR(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
        CALVANE_CL_ERR(CL_INVALID_IMAGE_SIZE)
        CALVANE_CL_ERR(CL_INVALID_SAMPLER)
        CALVANE_CL_ERR(CL_INVALID_BINARY)
        CALVANE_CL_ERR(CL_INVALID_BUILD_OPTIONS)
        CALVANE_CL_ERR(CL_INVALID_PROGRAM)
        CALVANE_CL_ERR(CL_INVALID_PROGRAM_EXECUTABLE)
        CALVANE_CL_ERR(CL_INVALID_KERNEL_NAME)
        CALVANE_CL_ERR(CL_INVALID_KERNEL_DEFINITION)
        CALVANE_CL_ERR(CL_INVALID_KERNEL)
        CALVANE_CL_ERR(CL_INVALID_ARG_INDEX)
        CALVANE_CL_ERR(CL_INVALID_ARG_VALUE)
        CALVANE_CL_ERR(CL_INVALID_ARG_SIZE)
        CALVANE_CL_ERR(CL_INVALID_KERNEL_ARGS)
        CALVANE_CL_ERR(CL_INVALID_WORK_DIMENSION)
        CALVANE_CL_ERR(CL_INVALID_WORK_GROUP_SIZE)
        CALVANE_CL_ERR(CL_INVALID_WORK_ITEM_SIZE)
        CALVANE_CL_ERR(CL_INVALID_GLOBAL_OFFSET)
        CALVANE_CL_ERR(CL_INVALID_EVENT_WAIT_LIST)
        CALVANE_CL_ERR(CL_INVALID_EVENT)
        CALVANE_CL_ERR(CL_INVALID_OPERATION)
        CALVANE_CL_ERR(CL_INVALID_GL_OBJECT)
        CALVANE_CL_ERR(CL_INVALID_BUFFER_SIZE)
        CALVANE_CL_ERR(CL_INVALID_MIP_LEVEL)
        CALVANE_CL_ERR(CL_INVALID_GLOBAL_WORK_SIZE)
        CALVANE_CL_ERR(CL_INVALID_PROPERTY)
        CALVANE_CL_ERR(CL_INVALID_IMAGE_DESCRIPTOR)
        CALVANE_CL_ERR(CL_INVALID_COMPILER_OPTIONS)
        CALVANE_CL_ERR(CL_INVALID_LINKER_OPTIONS)
        CALVANE_CL_ERR(CL_INVALID_DEVICE_PARTITION_COUNT)
#undef CALVANE_CL_ERR
        // The ICD loader's answer when no platform is installed.
        case -1001: return "CL_PLATFORM_NOT_FOUND_KHR";
        // Codes not listed, positive ones included, share this text.
        default: return "UNKNOWN ERROR CODE";
    }
}

// Returns the index of the platform to use, or -1. The first pass takes the first platform whose
// name contains the searched text and that has a CPU device. Failing that, the second pass takes
// the first platform with any CPU device. A name that could not be read (empty optional) is
// skipped by the first pass only.
int choose_platform(const std::vector<std::optional<std::string>> &names,
                    const std::function<cl_uint(size_t)> &cpu_devices) {
    // -1 means not asked yet, then 0 or 1. With names {X, Y}, where only Y matches and Y has no
    // CPU device, the first pass asks about Y, and the second asks about X and reuses Y's answer.
    std::vector<int> count(names.size(), -1);  // asked lazily, at most once each
    auto has_cpu = [&](size_t i) {
        if (count[i] < 0) count[i] = cpu_devices(i) > 0 ? 1 : 0;
        return count[i] == 1;
    };
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] && names[i]->find("Intel") != std::string::npos && has_cpu(i)) return int(i);
    for (size_t i = 0; i < names.size(); ++i)
        if (has_cpu(i)) return int(i);
    return -1;
}

// Null until call_setup has created the context.
cl_context context() { return g().context; }
// The slot table that kernel_table_fill fills once per process.
const KernelSlots &kernels() { return g().slots; }

namespace {

// Platform search: the chosen platform, or nullptr.
cl_platform_id find_platform() {
    // The usual two-step query: the count first, then the ids.
    cl_uint n = 0;
    cl_int st = clGetPlatformIDs(0, nullptr, &n);
    if (st != CL_SUCCESS) {
        msg_err("Error: clGetplatform_ids() to get num platforms returned %s.\n", error_name(st));
        return nullptr;
    }
    msg_out("Number of available platforms: %u\n", n);
    if (n == 0) {
        msg_err("Error: No platforms found!\n");
        return nullptr;
    }
    std::vector<cl_platform_id> ids(n);
    st = clGetPlatformIDs(n, ids.data(), nullptr);
    if (st != CL_SUCCESS) {
        msg_err("Error: clGetplatform_ids() to get platforms returned %s.\n", error_name(st));
        return nullptr;
    }
    // One entry per platform; it stays empty when the name query fails, so choose_platform can
    // still pick that platform by its devices.
    std::vector<std::optional<std::string>> names(n);
    for (cl_uint i = 0; i < n; ++i) {
        std::string name;
        if (query_text([&](size_t len, void *v,
                           size_t *r) { return clGetPlatformInfo(ids[i], CL_PLATFORM_NAME, len, v, r); },
                       "Error: clGetPlatformInfo() to get CL_PLATFORM_NAME length returned '%s'.\n",
                       "Error: clGetplatform_ids() to get CL_PLATFORM_NAME returned %s.\n", name))
            names[i] = name;
    }
    int pick = choose_platform(names, [&](size_t i) -> cl_uint {
        cl_uint count = 0;
        // Counts CPU devices only; a failing query is reported and counted as none.
        cl_int s = clGetDeviceIDs(ids[i], CL_DEVICE_TYPE_CPU, 0, nullptr, &count);
        if (s != CL_SUCCESS) {
            msg_err("clGetDeviceIDs() returned %s.\n", error_name(s));
            return 0;
        }
        return count;
    });
    return pick < 0 ? nullptr : ids[size_t(pick)];
}

}  // namespace

// Runs on every call. It finds a platform, creates the process-wide context on the first success
// only, takes the context's first device and makes a fresh queue in rec. Later calls reuse the
// context, and the platform found each time serves only the version probe. Each failure returns
// before rec.queue is set, and call_release undoes whatever was set.
cl_int call_setup(CallRecord &rec) {
    Global &G = g();
    cl_platform_id platform = find_platform();
    if (!platform) {
        msg_err("Error: Failed to find OpenCL platform.\n");
        return CL_INVALID_VALUE;
    }
    cl_int st = CL_SUCCESS;
    if (!G.context) {
        cl_context_properties props[] = {CL_CONTEXT_PLATFORM, (cl_context_properties)platform, 0};
        // CPU devices only, matching what choose_platform looked for.
        cl_context c = clCreateContextFromType(props, CL_DEVICE_TYPE_CPU, nullptr, nullptr, &st);
        if (st != CL_SUCCESS || !c) {
            msg_err("Couldn't create a context, clCreateContextFromType() returned '%s'.\n", error_name(st));
            // A context returned alongside a failing status is released, so G.context stays null
            // and the next call tries again.
            if (c) clReleaseContext(c);
            return st != CL_SUCCESS ? st : CL_INVALID_CONTEXT;
        }
        G.context = c;
    }
    // A context with several devices uses the first.
    size_t bytes = 0;
    // Size in bytes first; the device count is bytes / sizeof(cl_device_id).
    st = clGetContextInfo(G.context, CL_CONTEXT_DEVICES, 0, nullptr, &bytes);
    std::vector<cl_device_id> devs(bytes / sizeof(cl_device_id));
    // An empty list becomes CL_DEVICE_NOT_FOUND, which keeps devs[0] below in range.
    if (st == CL_SUCCESS && devs.empty()) st = CL_DEVICE_NOT_FOUND;
    if (st == CL_SUCCESS) st = clGetContextInfo(G.context, CL_CONTEXT_DEVICES, bytes, devs.data(), nullptr);
    if (st != CL_SUCCESS) {
        msg_err("Error: clGetContextInfo() to get list of devices returned %s.\n", error_name(st));
        return st;
    }
    rec.device = devs[0];

    // Version probe; a failing query stops it and leaves the rest at 1.2.
    // Only the device's version is used (it picks the queue call); the
    // platform's and the compiler's are queried as part of the probe.
    std::string text;
    // Both queries write into `text`, and the device query runs second, so version_of sees the
    // device's version. A failing platform query skips the device query and leaves
    // rec.device_version as it was.
    if (query_text([&](size_t n, void *p,
                       size_t *r) { return clGetPlatformInfo(platform, CL_PLATFORM_VERSION, n, p, r); },
                   "Error: clGetPlatformInfo() to get CL_PLATFORM_VERSION length returned '%s'.\n",
                   "Error: clGetplatform_ids() to get CL_PLATFORM_VERSION returned %s.\n", text) &&
        query_text([&](size_t n, void *p,
                       size_t *r) { return clGetDeviceInfo(rec.device, CL_DEVICE_VERSION, n, p, r); },
                   "Error: clGetDeviceInfo() to get CL_DEVICE_VERSION length returned '%s'.\n",
                   "Error: clGetDeviceInfo() to get CL_DEVICE_VERSION returned %s.\n", text)) {
        rec.device_version = version_of(text, "OpenCL 2.0");
        // Its text is not used; only a failure is reported.
        query_text(
            [&](size_t n, void *p, size_t *r) {
                return clGetDeviceInfo(rec.device, CL_DEVICE_OPENCL_C_VERSION, n, p, r);
            },
            "Error: clGetDeviceInfo() to get CL_DEVICE_OPENCL_C_VERSION length returned '%s'.\n",
            "Error: clGetDeviceInfo() to get CL_DEVICE_OPENCL_C_VERSION returned %s.\n", text);
    }

    // In-order queue with profiling enabled.
    cl_command_queue q = nullptr;
    // Exact comparison holds because version_of returns one of two constants.
    if (rec.device_version == 2.0f) {
        // The property list ends with 0.
        cl_queue_properties props[] = {CL_QUEUE_PROPERTIES, CL_QUEUE_PROFILING_ENABLE, 0};
        q = clCreateCommandQueueWithProperties(G.context, rec.device, props, &st);
    } else {
        q = clCreateCommandQueue(G.context, rec.device, CL_QUEUE_PROFILING_ENABLE, &st);
    }
    // rec.queue stays null on failure, which call_release accepts.
    if (st != CL_SUCCESS || !q) {
        msg_err("Error: clCreateCommandQueue() returned %s.\n", error_name(st));
        return st != CL_SUCCESS ? st : CL_INVALID_COMMAND_QUEUE;
    }
    rec.queue = q;
    return CL_SUCCESS;
}

// The directory in which the cache and the kernel source are looked for.
std::string file_dir() {
    Global &G = g();
    // The test override wins over any lookup.
    if (!G.dir_override.empty()) return G.dir_override;
#if defined(_WIN32)
    std::vector<wchar_t> w(32767);
    UINT n = GetSystemWow64DirectoryW(w.data(), UINT(w.size()));
    // Falls back to the system directory when the first call returns 0 or a length that does not
    // fit the buffer.
    if (n == 0 || n >= w.size()) n = GetSystemDirectoryW(w.data(), UINT(w.size()));
    if (n == 0 || n >= w.size()) return std::string();
    // The first wcstombs only measures; one more byte leaves room for the terminator.
    std::string out(std::wcstombs(nullptr, w.data(), 0) + 1, '\0');
    size_t m = std::wcstombs(&out[0], w.data(), out.size());
    // A character that cannot be converted gives an empty path.
    out.resize(m == size_t(-1) ? 0 : m);
    return out;
#else
    // The directory of the loaded library itself: needs no user input.
    Dl_info info{};
    // dladdr on this function's own address names the module that contains this code; when that
    // fails, the current directory is used.
    if (!dladdr(reinterpret_cast<void *>(&file_dir), &info) || !info.dli_fname) return ".";
    char resolved[PATH_MAX];
    // Symbolic links are resolved when realpath succeeds; otherwise the name as loaded is kept.
    std::string path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    size_t slash = path.rfind('/');
    // "/lib/a.so" gives "/lib", "/a.so" gives "/", and a bare "a.so" gives ".".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
#endif
}

namespace {

// Joins with the platform's separator; dir is not checked for a trailing one.
std::string join(const std::string &dir, const char *name) {
#if defined(_WIN32)
    return dir + "\\" + name;
#else
    return dir + "/" + name;
#endif
}

// Whole file into memory; false when it cannot be opened. `size_out` gets
// the file's size, also when it could not be held; a file larger than `cap`
// counts as one that could not be held.
bool read_file(const std::string &path, std::vector<unsigned char> &out, bool *alloc_failed,
               long *size_out = nullptr, size_t cap = size_t(-1)) {
    *alloc_failed = false;
    // Returns false only when the file cannot be opened; every later problem returns true, with
    // alloc_failed set or a shorter vector.
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    // A failing ftell gives -1, which is read here as an empty file.
    long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    if (size < 0) size = 0;
    if (size_out) *size_out = size;
    try {
        // Thrown on purpose so an oversized file takes the same path as a failed allocation: no
        // data, and alloc_failed set.
        if (size_t(size) > cap) throw std::bad_alloc();
        out.assign(size_t(size), 0);
    } catch (...) {
        *alloc_failed = true;
        std::fclose(f);
        out.clear();
        return true;
    }
    // A short read keeps only the bytes read; for a cache, cache_binary then refuses the length
    // mismatch.
    size_t got = size ? std::fread(out.data(), 1, out.size(), f) : 0;
    out.resize(got);
    std::fclose(f);
    return true;
}

// The program from the cache file, or nullptr (silently when there is no
// file). Only a cache that passes every check of cache_binary() reaches the
// runtime; `source_sum` is null when the kernel source cannot be read, and a
// cache intact for this device is then used as it is.
cl_program program_from_cache(const CallRecord &rec, const std::string &path, const std::string &identity,
                              const uint64_t *source_sum) {
    std::vector<unsigned char> file;
    bool alloc_failed = false;
    // A missing file returns here before any message is printed.
    if (!read_file(path, file, &alloc_failed, nullptr, kCacheMaxBytes)) return nullptr;
    size_t offset = 0, len = 0;
    // An empty identity means the device could not be described, and no cache is accepted then.
    if (alloc_failed || identity.empty() ||
        !cache_binary(file.data(), file.size(), identity, source_sum, &offset, &len)) {
        msg_err("Invalid binary for device. \n");
        return nullptr;
    }
    const unsigned char *ptr = file.data() + offset;
    cl_int binst = CL_SUCCESS, st = CL_SUCCESS;
    // The runtime reports two statuses, st for the call and binst for this one binary, and each is
    // checked.
    cl_program p = clCreateProgramWithBinary(g().context, 1, &rec.device, &len, &ptr, &binst, &st);
    if (st != CL_SUCCESS) {
        msg_err("Error loading program binary. \n");
        if (p) clReleaseProgram(p);
        return nullptr;
    }
    if (binst != CL_SUCCESS) {
        msg_err("Invalid binary for device. \n");
        if (p) clReleaseProgram(p);
        return nullptr;
    }
    // A program made from a binary still has to be built before kernels can be created from it.
    st = clBuildProgram(p, 1, &rec.device, "", nullptr, nullptr);
    if (st != CL_SUCCESS) {
        msg_err("Error in program: \n");
        clReleaseProgram(p);
        return nullptr;
    }
    return p;
}

// Writes the program's binary for the call's device to the cache file,
// behind the header that lets a later process check it.
void save_binary(const CallRecord &rec, cl_program p, const std::string &path, const std::string &identity,
                 uint64_t source_sum) {
    // Without an identity no later process could check a header, so nothing is written.
    if (identity.empty()) return;
    cl_uint ndev = 0;
    if (clGetProgramInfo(p, CL_PROGRAM_NUM_DEVICES, sizeof ndev, &ndev, nullptr) != CL_SUCCESS) {
        msg_err("Error querying for number of devices. \n");
        return;
    }
    // The queries run in this order because each needs results from the ones before: the binaries
    // are copied into buffers sized from CL_PROGRAM_BINARY_SIZES.
    std::vector<cl_device_id> devs(ndev);
    if (clGetProgramInfo(p, CL_PROGRAM_DEVICES, ndev * sizeof(cl_device_id), devs.data(), nullptr) !=
        CL_SUCCESS) {
        msg_err("Error querying for devices. \n");
        return;
    }
    std::vector<size_t> sizes(ndev);
    if (clGetProgramInfo(p, CL_PROGRAM_BINARY_SIZES, ndev * sizeof(size_t), sizes.data(), nullptr) !=
        CL_SUCCESS) {
        msg_err("Error querying for program binary sizes. \n");
        return;
    }
    std::vector<std::vector<unsigned char>> bins(ndev);
    std::vector<unsigned char *> ptrs(ndev);
    for (cl_uint i = 0; i < ndev; ++i) {
        // A zero size still gets one byte, so every pointer handed to the runtime is non-null.
        bins[i].resize(sizes[i] ? sizes[i] : 1);
        ptrs[i] = bins[i].data();
    }
    if (clGetProgramInfo(p, CL_PROGRAM_BINARIES, ndev * sizeof(unsigned char *), ptrs.data(), nullptr) !=
        CL_SUCCESS) {
        msg_err("Error querying for program binaries \n");
        return;
    }
    for (cl_uint i = 0; i < ndev; ++i) {
        // Only the binary for the call's device is written; the others are dropped.
        if (devs[i] != rec.device) continue;
        // An empty binary ends the save, since cache_binary refuses a zero length anyway.
        if (sizes[i] == 0) return;
        const std::vector<unsigned char> head = cache_header(identity, source_sum, ptrs[i], sizes[i]);
        // Written beside and renamed into place: a process that stops while
        // writing, or two processes writing at once, never leave a partial
        // cache behind.
        const std::string tmp = path + ".tmp" + std::to_string(long(getpid()));
        FILE *f = std::fopen(tmp.c_str(), "wb");
        if (!f) return;
        bool ok = std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
                  std::fwrite(ptrs[i], 1, sizes[i], f) == sizes[i];
        // Each step runs even after an earlier failure, so the file is always closed; ok keeps any
        // failure.
        ok = std::fflush(f) == 0 && ok;
#if !defined(_WIN32)
        // Pushes the data to disk before the rename makes the file visible under its final name.
        ok = fsync(fileno(f)) == 0 && ok;
#endif
        ok = std::fclose(f) == 0 && ok;
#if defined(_WIN32)
        // std::rename there does not replace an existing file, so the old cache is removed first.
        if (ok) std::remove(path.c_str());
#endif
        // On any failure the temporary file is removed.
        if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) std::remove(tmp.c_str());
        return;
    }
}

// Creates the kernels of `p` and sorts them into `table` by name.
cl_int fill_table(cl_program p, std::vector<cl_kernel> &list, KernelSlots &table) {
    // Only fills slots; the caller resets the table first. A kernel whose name matches no slot
    // stays in list without a slot.
    cl_uint n = 0;
    size_t nk = 0;
    // The count is queried as a size_t. If the query fails, n stays 0, no kernels are made, and
    // the slot check below returns CL_INVALID_KERNEL_NAME.
    if (clGetProgramInfo(p, CL_PROGRAM_NUM_KERNELS, sizeof nk, &nk, nullptr) == CL_SUCCESS) n = cl_uint(nk);
    list.assign(n, nullptr);
    cl_uint got = 0;
    if (n) clCreateKernelsInProgram(p, n, list.data(), &got);
    // Only as many kernels as the runtime reports created are kept.
    list.resize(got);
    for (cl_kernel k : list) {
        // A name longer than 59 characters makes the query fail and ends the fill with that
        // status.
        char name[60] = {};
        cl_int st = clGetKernelInfo(k, CL_KERNEL_FUNCTION_NAME, sizeof name, name, nullptr);
        if (st != CL_SUCCESS) return st;
        // When two kernels share a slot's name, the later one in the list takes the slot.
        for (int s = 0; s < kSlotCount; ++s)
            if (std::strcmp(name, slot_name(s)) == 0) table.k[s] = k;
    }
    // A program without one of the kernels cannot run the filter: say so now
    // rather than with a failing launch in the middle of a call.
    for (cl_kernel k : table.k)
        if (!k) return CL_INVALID_KERNEL_NAME;
    return CL_SUCCESS;
}

}  // namespace

// Lists platform name and version, then device name, vendor, version and driver version, each
// followed by a newline. Any failed query gives an empty string, which turns off both reading and
// writing the cache.
std::string device_identity(const CallRecord &rec) {
    cl_platform_id platform = nullptr;
    if (!rec.device ||
        clGetDeviceInfo(rec.device, CL_DEVICE_PLATFORM, sizeof platform, &platform, nullptr) != CL_SUCCESS)
        return std::string();
    std::string id, text;
    cl_int length_status = CL_SUCCESS;
    for (cl_platform_info what : {CL_PLATFORM_NAME, CL_PLATFORM_VERSION}) {
        if (info_string(
                [&](size_t n, void *v, size_t *r) { return clGetPlatformInfo(platform, what, n, v, r); },
                text, &length_status) != CL_SUCCESS)
            return std::string();
        id += text + "\n";
    }
    for (cl_device_info what : {CL_DEVICE_NAME, CL_DEVICE_VENDOR, CL_DEVICE_VERSION, CL_DRIVER_VERSION}) {
        if (info_string(
                [&](size_t n, void *v, size_t *r) { return clGetDeviceInfo(rec.device, what, n, v, r); },
                text, &length_status) != CL_SUCCESS)
            return std::string();
        id += text + "\n";
    }
    // Texts over kCacheMaxIdentity are refused here too, so a saved header always fits
    // cache_binary's identity bound.
    return id.size() <= kCacheMaxIdentity ? id : std::string();
}

// Makes the program once per process. It comes from the cache when the cache passes every check;
// otherwise it is built from the source, and the fresh binary is saved. Later calls only copy
// G.program into rec.
cl_int program_setup(CallRecord &rec) {
    Global &G = g();
    if (!G.program) {
        const std::string dir = file_dir();
        const std::string cache = join(dir, kCacheName), source = join(dir, kSourceName);
        // The source is read first: a cache counts only for the source it
        // was built from.
        std::vector<unsigned char> text;
        bool alloc_failed = false;
        long size = 0;
        // The source is read before the cache is tried so that its checksum can be compared with
        // the one in the header.
        const bool have_source = read_file(source, text, &alloc_failed, &size);
        const uint64_t source_sum = checksum64(text.data(), text.size());
        const std::string identity = device_identity(rec);
        G.program =
            program_from_cache(rec, cache, identity, have_source && !alloc_failed ? &source_sum : nullptr);
        // A valid cache is used even when the source file is missing.
        if (G.program) {
            rec.program = G.program;
            return CL_SUCCESS;
        }
        // Errors about the source are reported only after the cache has failed.
        if (!have_source) {
            msg_err("Error: Couldn't find program source file '%s'.\n", source.c_str());
            msg_err("Error: ReadSourceFromFile returned %s.\n", error_name(CL_INVALID_VALUE));
            return CL_INVALID_VALUE;
        }
        if (alloc_failed) {
            msg_err("Error: Couldn't allocate %d bytes for program source from file '%s'.\n", int(size),
                    source.c_str());
            msg_err("Error: ReadSourceFromFile returned %s.\n", error_name(CL_OUT_OF_HOST_MEMORY));
            return CL_OUT_OF_HOST_MEMORY;
        }
        // An empty file still passes a valid pointer, with length 0.
        const char *src = text.empty() ? "" : reinterpret_cast<const char *>(text.data());
        size_t len = text.size();
        cl_int st = CL_SUCCESS;
        cl_program p = clCreateProgramWithSource(G.context, 1, &src, &len, &st);
        if (st != CL_SUCCESS) {
            msg_err("Error: clCreateProgramWithSource returned %s.\n", error_name(st));
            if (p) clReleaseProgram(p);
            return st;
        }
        st = clBuildProgram(p, 1, &rec.device, "", nullptr, nullptr);
        if (st != CL_SUCCESS) {
            msg_err("Error: clBuildProgram() for source program returned %s.\n", error_name(st));
            // Only a failed build has a log worth printing; the log query's own status is not
            // checked.
            if (st == CL_BUILD_PROGRAM_FAILURE) {
                std::string log;
                cl_int lst = CL_SUCCESS;
                info_string(
                    [&](size_t n, void *v, size_t *r) {
                        return clGetProgramBuildInfo(p, rec.device, CL_PROGRAM_BUILD_LOG, n, v, r);
                    },
                    log, &lst);
                msg_err("Error happened during the build of OpenCL program.\nBuild log:%s", log.c_str());
            }
            clReleaseProgram(p);
            return st;
        }
        // Stored before saving, so a failed save leaves the built program in place.
        G.program = p;
        // The program is in use whether or not the cache can be written; a
        // host allocation that fails while saving only skips the save.
        try {
            // Saves with the same source_sum that a later process will compare.
            save_binary(rec, p, cache, identity, source_sum);
        } catch (const std::bad_alloc &) {
        }
    }
    rec.program = G.program;
    return CL_SUCCESS;
}

cl_int kernel_table_fill(CallRecord &rec) {
    Global &G = g();
    // Filled once per process; an empty list means it has not been filled yet or the last fill
    // failed.
    if (G.list.empty()) {
        G.slots = KernelSlots{};
        cl_int st = fill_table(rec.program, G.list, G.slots);
        // On failure every created kernel is released and the table cleared, so the next call
        // starts over.
        if (st != CL_SUCCESS) {
            for (cl_kernel k : G.list) clReleaseKernel(k);
            G.list.clear();
            G.slots = KernelSlots{};
            return st;
        }
    }
    return CL_SUCCESS;
}

// Releases only what call_setup gave this call; the context, program and kernels stay for later
// calls. Handles are set to null, so a second release does nothing.
void call_release(CallRecord &rec) {
    if (rec.queue) {
        cl_int st = clReleaseCommandQueue(rec.queue);
        if (st != CL_SUCCESS) msg_err("Error: clReleaseCommandQueue returned '%s'.\n", error_name(st));
        rec.queue = nullptr;
    }
    if (rec.device) {
        cl_int st = clReleaseDevice(rec.device);
        if (st != CL_SUCCESS) msg_err("Error: clReleaseDevice returned '%s'.\n", error_name(st));
        rec.device = nullptr;
    }
}

// Takes effect at the next program_setup that has no program yet.
void set_file_dir_for_testing(const std::string &dir) { g().dir_override = dir; }

// Kernels are released before their program; the next program_setup loads or builds the program
// afresh.
void reset_program_for_testing() {
    Global &G = g();
    for (cl_kernel k : G.list) clReleaseKernel(k);
    G.list.clear();
    G.slots = KernelSlots{};
    if (G.program) clReleaseProgram(G.program);
    G.program = nullptr;
}

// Builds `source` with `options` into the caller's program and table, leaving the process-wide
// program untouched. *program is left to the caller, also on failure.
cl_int build_program_for_testing(const CallRecord &rec, const std::string &source, const char *options,
                                 cl_program *program, KernelSlots *table) {
    const char *src = source.c_str();
    size_t len = source.size();
    cl_int st = CL_SUCCESS;
    *program = clCreateProgramWithSource(g().context, 1, &src, &len, &st);
    if (st != CL_SUCCESS) return st;
    st = clBuildProgram(*program, 1, &rec.device, options, nullptr, nullptr);
    if (st != CL_SUCCESS) return st;
    // The kernel list is local, so only *table keeps the kernel handles.
    std::vector<cl_kernel> list;
    *table = KernelSlots{};
    return fill_table(*program, list, *table);
}

}  // namespace calvane::opencl
