// Runtime calls of the CPU execution layer: error state, memory, copies,
// device queries, texture objects and error injection.
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "emu_internal.hpp"

#ifdef CALVANE_EMU_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace calvane::emu {
namespace detail {

namespace {
// The runtime keeps the last error per host thread.
thread_local cudaError_t tl_last_error = cudaSuccess;

// One armed failure: each matching call decrements remaining, and the call that brings it to zero
// returns code and removes the entry. An empty site matches only calls that take_injected is told
// are launches, never the runtime calls below.
struct Injection {
    std::string site;  // empty: any launch
    int remaining;     // calls still to let through before failing
    cudaError_t code;
};
// g_inject_mutex guards g_injections. g_any_injection is only written under this lock, with
// release stores, and read with an acquire load, so calls can skip the lock while nothing is
// armed.
std::mutex g_inject_mutex;
std::vector<Injection> g_injections;
bool g_any_injection = false;  // read without the lock only as a fast path hint

// Matches exactly, or as a suffix that follows a colon. For want "kernel" and site "ns::kernel", n
// is 10, so the compare starts at site+4 and site[3] is ':', which matches. "mykernel" fails
// because site[1] is 'y'. Only called with a non-empty want, so the index before the suffix is
// never negative.
bool site_matches(const std::string &want, const char *site) {
    const size_t n = std::strlen(site);
    if (want.size() > n) return false;
    if (want.size() == n) return want == site;
    // "ns::kernel" matches "kernel"
    return std::strcmp(site + (n - want.size()), want.c_str()) == 0 && site[n - want.size() - 1] == ':';
}
}  // namespace

// Overwrites the calling thread's last error and hands the code back, so callers can write return
// fail(...). Earlier errors are not kept.
cudaError_t fail(cudaError_t code) {
    tl_last_error = code;
    return code;
}

// Every matching entry is decremented on each call, not just the first. If several reach zero
// together, the earliest one's code is returned and all of them are removed. For example,
// inject_error("cudaMalloc", 2, X) lets the first cudaMalloc through and fails the second with X.
cudaError_t take_injected(const char *site, bool is_launch) {
    // Fast path: with nothing armed, the mutex is never taken.
    if (!__atomic_load_n(&g_any_injection, __ATOMIC_ACQUIRE)) return cudaSuccess;
    std::lock_guard<std::mutex> lock(g_inject_mutex);
    cudaError_t code = cudaSuccess;
    for (size_t i = 0; i < g_injections.size();) {
        Injection &inj = g_injections[i];
        const bool match = inj.site.empty() ? is_launch : site_matches(inj.site, site);
        // The short-circuit keeps non-matching entries from counting down.
        if (match && --inj.remaining == 0) {
            if (code == cudaSuccess) code = inj.code;
            // The next entry shifts into index i, so the loop continues without advancing.
            g_injections.erase(g_injections.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++i;
    }
    // Recomputed under the lock, so the fast path stays on while any entry is still pending.
    __atomic_store_n(&g_any_injection, !g_injections.empty(), __ATOMIC_RELEASE);
    return code;
}

// Slots are indexed by a handle's low 16 bits minus one. A null base marks a free slot. Claims and
// releases in this file happen under g_texture_mutex.
TextureSlot g_textures[kTextureSlots];

// The injection check comes before the argument checks, so an armed failure fires even for a zero
// count. memmove tolerates overlapping ranges.
cudaError_t copy_symbol(void *dst, const void *src, size_t count, const char *call) {
    if (cudaError_t inj = take_injected(call, false)) return fail(inj);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    return cudaSuccess;
}

}  // namespace detail

// An occurrence of 1 fails the next matching call. Occurrences below 1 and cudaSuccess are
// ignored. A null site is stored as an empty string, which matches launches only. Duplicate
// entries for one site count down independently.
void inject_error(const char *site, int occurrence, cudaError_t code) {
    if (occurrence < 1 || code == cudaSuccess) return;
    std::lock_guard<std::mutex> lock(detail::g_inject_mutex);
    detail::g_injections.push_back({site ? site : "", occurrence, code});
    __atomic_store_n(&detail::g_any_injection, true, __ATOMIC_RELEASE);
}

// Lets n launches succeed and fails launch n+1. For n 0, the next launch fails.
void inject_error_after_launches(int n, cudaError_t code) {
    if (n < 0) return;
    inject_error(nullptr, n + 1, code);
}

// Drops every pending entry and turns the fast path back on.
void clear_injected_errors() {
    std::lock_guard<std::mutex> lock(detail::g_inject_mutex);
    detail::g_injections.clear();
    __atomic_store_n(&detail::g_any_injection, false, __ATOMIC_RELEASE);
}

}  // namespace calvane::emu

using calvane::emu::detail::fail;
using calvane::emu::detail::take_injected;

// Returns from the enclosing runtime call with the injected code also stored as the last error. It
// passes is_launch false, so site-less injections never fire here. Each call uses it first, so an
// injection wins over argument errors.
#define CALVANE_EMU_INJECTION_POINT(name)                                     \
    do {                                                                      \
        if (cudaError_t inj_ = take_injected(name, false)) return fail(inj_); \
    } while (0)

// ---- error state ----------------------------------------------------------------

cudaError_t cudaGetLastError() {
    // Reads and resets only the calling thread's error. cudaPeekAtLastError reads without
    // resetting.
    const cudaError_t e = calvane::emu::detail::tl_last_error;
    calvane::emu::detail::tl_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError() { return calvane::emu::detail::tl_last_error; }

namespace {
// One row of the table that find_error searches linearly. Codes not listed get "unrecognized error
// code" as both name and text.
struct ErrorText {
    cudaError_t code;
    const char *name;
    const char *text;
};
// The runtime's own texts.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidTexture, "cudaErrorInvalidTexture", "invalid texture reference"},
    {cudaErrorInvalidChannelDescriptor, "cudaErrorInvalidChannelDescriptor", "invalid channel descriptor"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};
const ErrorText *find_error(cudaError_t e) {
    for (const ErrorText &t : kErrorTexts)
        if (t.code == e) return &t;
    return nullptr;
}
}  // namespace

const char *cudaGetErrorString(cudaError_t error) {
    const ErrorText *t = find_error(error);
    return t ? t->text : "unrecognized error code";
}

const char *cudaGetErrorName(cudaError_t error) {
    const ErrorText *t = find_error(error);
    return t ? t->name : "unrecognized error code";
}

// ---- memory ------------------------------------------------------------------------

namespace {
// Guards the map from allocations(), which maps each live cudaMalloc pointer to its rounded size.
// The map is a function-local static, so it is built on first use.
std::mutex g_alloc_mutex;
std::unordered_map<void *, size_t> &allocations() {
    static std::unordered_map<void *, size_t> m;
    return m;
}
}  // namespace

// A size of 0 succeeds and leaves *devPtr null. The mask rounding holds only if kTextureAlignment
// is a power of two. With an alignment of 512, for instance, a size of 1000 becomes 1024.
cudaError_t cudaMalloc(void **devPtr, size_t size) {
    CALVANE_EMU_INJECTION_POINT("cudaMalloc");
    if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
    *devPtr = nullptr;
    if (size == 0) return cudaSuccess;
    // Real allocations are at least texture-aligned; kernels may rely on it for
    // a texture bound at the start of an allocation.
    const size_t rounded =
        (size + calvane::emu::detail::kTextureAlignment - 1) & ~(calvane::emu::detail::kTextureAlignment - 1);
    // Sizes close to SIZE_MAX wrap to a small rounded value. This comparison catches that case.
    if (rounded < size) return fail(cudaErrorMemoryAllocation);
    // aligned_alloc needs the size to be a multiple of the alignment, which the rounding provides.
    void *p = std::aligned_alloc(calvane::emu::detail::kTextureAlignment, rounded);
    if (p == nullptr) return fail(cudaErrorMemoryAllocation);
    // Device memory starts out with whatever was there: make reads of never
    // written memory show (all ones: NaN as float, -1 as integer).
    std::memset(p, 0xff, size);
#ifdef CALVANE_EMU_ASAN
    // Bytes past the requested size belong to nobody.
    ASAN_POISON_MEMORY_REGION(static_cast<char *>(p) + size, rounded - size);
#endif
    {
        std::lock_guard<std::mutex> lock(g_alloc_mutex);
        // The rounded size is recorded so that cudaFree can unpoison the whole block.
        allocations().emplace(p, rounded);
    }
    *devPtr = p;
    return cudaSuccess;
}

// Null succeeds. A pointer not in the map (never allocated here, or already freed) fails with
// InvalidValue and is not passed to free.
cudaError_t cudaFree(void *devPtr) {
    CALVANE_EMU_INJECTION_POINT("cudaFree");
    if (devPtr == nullptr) return cudaSuccess;
    size_t rounded = 0;
    {
        std::lock_guard<std::mutex> lock(g_alloc_mutex);
        auto it = allocations().find(devPtr);
        if (it == allocations().end()) return fail(cudaErrorInvalidValue);
        rounded = it->second;
        allocations().erase(it);
    }
#ifdef CALVANE_EMU_ASAN
    // Unpoisoned before free, so the allocator may touch the tail again.
    ASAN_UNPOISON_MEMORY_REGION(devPtr, rounded);
#endif
    (void)rounded;
    std::free(devPtr);
    return cudaSuccess;
}

namespace {
// Accepts the contiguous range of cudaMemcpyKind from HostToHost through Default.
bool valid_kind(cudaMemcpyKind kind) {
    return static_cast<int>(kind) >= cudaMemcpyHostToHost && static_cast<int>(kind) <= cudaMemcpyDefault;
}
}  // namespace

// The direction is validated but not acted on: all memory here is host memory. Order of checks:
// injection, kind, zero count, null pointers. So a zero count with null pointers succeeds, but a
// bad kind fails even when the count is zero.
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
    CALVANE_EMU_INJECTION_POINT("cudaMemcpy");
    if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    std::memmove(dst, src, count);
    return cudaSuccess;
}

// Row r copies width bytes from src + r*spitch to dst + r*dpitch. With width 3, height 2, spitch 8
// and dpitch 4, bytes 8..10 of src land at bytes 4..6 of dst. An empty copy returns before the
// pitch checks.
cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch, size_t width,
                         size_t height, cudaMemcpyKind kind) {
    CALVANE_EMU_INJECTION_POINT("cudaMemcpy2D");
    if (!valid_kind(kind)) return fail(cudaErrorInvalidMemcpyDirection);
    if (width == 0 || height == 0) return cudaSuccess;
    if (dpitch < width || spitch < width || dpitch > calvane::emu::detail::kMaxPitch ||
        spitch > calvane::emu::detail::kMaxPitch)
        return fail(cudaErrorInvalidPitchValue);
    if (dst == nullptr || src == nullptr) return fail(cudaErrorInvalidValue);
    for (size_t r = 0; r < height; ++r)
        std::memmove(static_cast<char *>(dst) + r * dpitch, static_cast<const char *>(src) + r * spitch,
                     width);
    return cudaSuccess;
}

// memset stores value converted to unsigned char into each byte.
cudaError_t cudaMemset(void *devPtr, int value, size_t count) {
    CALVANE_EMU_INJECTION_POINT("cudaMemset");
    if (count == 0) return cudaSuccess;
    if (devPtr == nullptr) return fail(cudaErrorInvalidValue);
    std::memset(devPtr, value, count);
    return cudaSuccess;
}

// ---- device -------------------------------------------------------------------------

cudaError_t cudaDeviceSynchronize() {
    // Launches complete before they return; only an injected failure can show.
    CALVANE_EMU_INJECTION_POINT("cudaDeviceSynchronize");
    return cudaSuccess;
}

// Clears only the calling thread's last error. Allocations and texture slots stay.
cudaError_t cudaDeviceReset() {
    CALVANE_EMU_INJECTION_POINT("cudaDeviceReset");
    calvane::emu::detail::tl_last_error = cudaSuccess;
    return cudaSuccess;
}

// A single device, ordinal 0, is reported; cudaSetDevice rejects any other.
cudaError_t cudaGetDeviceCount(int *count) {
    CALVANE_EMU_INJECTION_POINT("cudaGetDeviceCount");
    if (count == nullptr) return fail(cudaErrorInvalidValue);
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
    CALVANE_EMU_INJECTION_POINT("cudaGetDevice");
    if (device == nullptr) return fail(cudaErrorInvalidValue);
    *device = 0;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    CALVANE_EMU_INJECTION_POINT("cudaSetDevice");
    return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice);
}

// The struct is zeroed first, so every field not set below reads 0. Fields are set only after both
// argument checks pass.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device) {
    CALVANE_EMU_INJECTION_POINT("cudaGetDeviceProperties");
    if (prop == nullptr) return fail(cudaErrorInvalidValue);
    if (device != 0) return fail(cudaErrorInvalidDevice);
    std::memset(prop, 0, sizeof *prop);
    std::snprintf(prop->name, sizeof prop->name, "CPU execution layer");
    prop->totalGlobalMem = size_t(1) << 32;
    prop->sharedMemPerBlock = 48 * 1024;
    prop->regsPerBlock = 65536;
    prop->warpSize = warpSize;
    prop->memPitch = calvane::emu::detail::kMaxPitch;
    prop->maxThreadsPerBlock = static_cast<int>(calvane::emu::detail::kMaxThreadsPerBlock);
    for (int i = 0; i < 3; ++i) {
        prop->maxThreadsDim[i] = static_cast<int>(calvane::emu::detail::kMaxBlockDim[i]);
        prop->maxGridSize[i] = static_cast<int>(calvane::emu::detail::kMaxGridDim[i]);
    }
    prop->clockRate = 1000000;
    prop->totalConstMem = 64 * 1024;
    prop->major = 7;
    prop->minor = 5;
    prop->textureAlignment = calvane::emu::detail::kTextureAlignment;
    prop->texturePitchAlignment = 32;
    // Reports the execution layer's thread count as the multiprocessor count.
    prop->multiProcessorCount = static_cast<int>(calvane::emu::thread_count());
    prop->maxTexture1D = 131072;
    prop->maxTexture1DLinear = static_cast<int>(calvane::emu::detail::kMaxTexture1DLinear);
    prop->maxThreadsPerMultiProcessor = 1024;
    prop->concurrentKernels = 0;
    prop->unifiedAddressing = 1;
    return cudaSuccess;
}

// ---- textures ------------------------------------------------------------------------

cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w, cudaChannelFormatKind f) {
    // Packs the fields without checking them. cudaCreateTextureObject validates them.
    return cudaChannelFormatDesc{x, y, z, w, f};
}

namespace {
std::mutex g_texture_mutex;
}

// Only linear resources without a view are taken. Each channel width must be a non-negative
// multiple of 8, and at least one must be non-zero. The format kind must be signed, unsigned or
// float.
cudaError_t cudaCreateTextureObject(cudaTextureObject_t *pTexObject, const cudaResourceDesc *pResDesc,
                                    const cudaTextureDesc *pTexDesc,
                                    const cudaResourceViewDesc *pResViewDesc) {
    using namespace calvane::emu::detail;
    CALVANE_EMU_INJECTION_POINT("cudaCreateTextureObject");
    if (pTexObject == nullptr || pResDesc == nullptr || pTexDesc == nullptr)
        return fail(cudaErrorInvalidValue);
    if (pResDesc->resType != cudaResourceTypeLinear) return fail(cudaErrorNotSupported);  // not needed here
    if (pResViewDesc != nullptr) return fail(cudaErrorInvalidValue);  // views apply to arrays only
    const auto &lin = pResDesc->res.linear;
    const cudaChannelFormatDesc &d = lin.desc;
    if (d.x < 0 || d.y < 0 || d.z < 0 || d.w < 0 || d.x % 8 || d.y % 8 || d.z % 8 || d.w % 8 ||
        d.x + d.y + d.z + d.w == 0 || static_cast<int>(d.f) < 0 || static_cast<int>(d.f) > 2)
        return fail(cudaErrorInvalidChannelDescriptor);
    // For example, four 8-bit channels give 4 bytes, and one 32-bit channel also gives 4.
    const unsigned element_bytes = static_cast<unsigned>((d.x + d.y + d.z + d.w) / 8);
    // The device needs the base texture-aligned; a plane that starts elsewhere
    // is bound from an aligned address below it and read with an offset.
    if (lin.devPtr == nullptr || reinterpret_cast<std::uintptr_t>(lin.devPtr) % kTextureAlignment != 0)
        return fail(cudaErrorInvalidValue);
    // Truncates: 10 bytes of 4-byte elements give 2 elements, and the trailing bytes cannot be
    // fetched.
    const size_t elements = lin.sizeInBytes / element_bytes;
    if (elements == 0 || elements > kMaxTexture1DLinear) return fail(cudaErrorInvalidValue);
    if (pTexDesc->normalizedCoords) return fail(cudaErrorInvalidValue);  // integer fetches only
    std::lock_guard<std::mutex> lock(g_texture_mutex);
    // The first slot with a null base is claimed.
    for (unsigned i = 0; i < kTextureSlots; ++i) {
        TextureSlot &s = g_textures[i];
        if (s.base != nullptr) continue;
        s.base = static_cast<const unsigned char *>(lin.devPtr);
        s.elements = static_cast<std::int64_t>(elements);
        s.element_bytes = element_bytes;
        // Odd generations are live; a destroyed object's handle stops matching.
        s.generation = (s.generation + 1) | 1u;
        *pTexObject = (static_cast<cudaTextureObject_t>(s.generation) << 16) | (i + 1);
        return cudaSuccess;
    }
    // Every slot is in use.
    return fail(cudaErrorMemoryAllocation);
}

cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject) {
    using namespace calvane::emu::detail;
    CALVANE_EMU_INJECTION_POINT("cudaDestroyTextureObject");
    // Reverses the create encoding: the slot number plus one sits in the low 16 bits, the
    // generation above them.
    const unsigned slot = static_cast<unsigned>(texObject & 0xffffu);
    std::lock_guard<std::mutex> lock(g_texture_mutex);
    // A zero handle, an out-of-range slot, a free slot or a stale generation is rejected.
    // Destroying 0x10001 twice fails the second time, and so does a handle from before the slot
    // was reused.
    if (slot == 0 || slot > kTextureSlots || g_textures[slot - 1].base == nullptr ||
        g_textures[slot - 1].generation != static_cast<unsigned>(texObject >> 16))
        return fail(cudaErrorInvalidValue);
    TextureSlot &s = g_textures[slot - 1];
    // A null base frees the slot for the next create.
    s.base = nullptr;
    s.elements = 0;
    s.generation += 1;  // even: dead
    return cudaSuccess;
}
