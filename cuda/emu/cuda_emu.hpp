// CPU execution layer: the subset of the CUDA language and runtime that the
// back-end's kernels and host code use, implemented on the host.
//
// Execution model. A launch validates its configuration as the runtime does
// (a rejected configuration skips the launch and leaves
// cudaErrorInvalidConfiguration pending), then runs every block and returns
// when all are done; the default stream is in order, so running synchronously
// is faithful. Blocks run in parallel on a persistent pool of OS threads
// (CALVANE_EMU_THREADS or set_thread_count choose how many); a block runs
// entirely on one OS thread, each CUDA thread on a Boost.Context fiber with a
// 64 KB stack and a guard page (a thread that finishes hands its fiber to the
// next one not yet started). __shared__ is `static thread_local`: one copy per
// OS thread, hence one per running block. __syncthreads parks the fiber until
// every thread of the block has arrived or exited (exited threads do not hold
// a barrier back, as on the device).
//
// Missing barriers are made visible rather than hidden: the threads of a block
// start row by row, in a scrambled (but fixed) order within each row, and
// resume after a barrier in another scrambled order, so a thread that reads
// shared memory before the barrier sees values of an earlier block for many of
// its neighbours.
//
// "Device" memory is host memory: cudaMalloc returns 512-byte aligned blocks
// filled with all-ones bytes (NaN floats), kernels dereference device pointers
// directly, and every cudaMemcpy kind is a host copy. The last error is kept
// per host thread, as in the runtime; errors are not sticky (a launch failure
// does not spoil later calls as it would on a device).
//
// Not provided: streams and events, dynamic shared memory, arrays and
// two-dimensional textures, warp intrinsics. Kernel names given to
// CALVANE_LAUNCH must not contain commas (template argument lists).
#ifndef CALVANE_CUDA_EMU_HPP
#define CALVANE_CUDA_EMU_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#define CALVANE_EMU_API __attribute__((visibility("default")))

// ---- qualifiers -----------------------------------------------------------
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __constant__
#define __shared__ static thread_local
#define __launch_bounds__(...)
#define __align__(n) alignas(n)

// ---- vector types -----------------------------------------------------------
// may_alias: kernels read float planes as float2/float4 and byte planes as
// uchar4, which device code may do; tell the optimiser so.
struct uint3 {
    unsigned int x, y, z;
};
struct __attribute__((may_alias)) uint2 {
    unsigned int x, y;
};
struct __attribute__((may_alias, aligned(8))) int2 {
    int x, y;
};
struct __attribute__((may_alias, aligned(16))) int4 {
    int x, y, z, w;
};
struct __attribute__((may_alias, aligned(8))) float2 {
    float x, y;
};
struct __attribute__((may_alias)) float3 {
    float x, y, z;
};
struct __attribute__((may_alias, aligned(16))) float4 {
    float x, y, z, w;
};
struct __attribute__((may_alias, aligned(4))) uchar4 {
    unsigned char x, y, z, w;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

inline int2 make_int2(int x, int y) { return int2{x, y}; }
inline uint3 make_uint3(unsigned x, unsigned y, unsigned z) { return uint3{x, y, z}; }
inline float2 make_float2(float x, float y) { return float2{x, y}; }
inline float3 make_float3(float x, float y, float z) { return float3{x, y, z}; }
inline float4 make_float4(float x, float y, float z, float w) { return float4{x, y, z, w}; }
inline uchar4 make_uchar4(unsigned char x, unsigned char y, unsigned char z, unsigned char w) {
    return uchar4{x, y, z, w};
}

// ---- built-in variables -----------------------------------------------------
// Set by the scheduler before a fiber runs. `__thread` (not thread_local) so
// that reading them needs no TLS wrapper call.
CALVANE_EMU_API extern __thread uint3 threadIdx;
CALVANE_EMU_API extern __thread uint3 blockIdx;
CALVANE_EMU_API extern __thread uint3 blockDim;
CALVANE_EMU_API extern __thread uint3 gridDim;
constexpr int warpSize = 32;

// ---- synchronisation and atomics -------------------------------------------
CALVANE_EMU_API void __syncthreads();
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

inline int atomicAdd(int *p, int v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
inline unsigned atomicAdd(unsigned *p, unsigned v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }
inline unsigned long long atomicAdd(unsigned long long *p, unsigned long long v) {
    return __atomic_fetch_add(p, v, __ATOMIC_RELAXED);
}
inline float atomicAdd(float *p, float v) {
    float old;
    __atomic_load(p, &old, __ATOMIC_RELAXED);
    for (;;) {
        float sum = old + v;
        if (__atomic_compare_exchange(p, &old, &sum, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return old;
    }
}
inline int atomicExch(int *p, int v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }
inline int atomicCAS(int *p, int cmp, int v) {
    __atomic_compare_exchange_n(p, &cmp, v, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    return cmp;
}
inline int atomicMax(int *p, int v) {
    int old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (old < v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}
inline int atomicMin(int *p, int v) {
    int old = __atomic_load_n(p, __ATOMIC_RELAXED);
    while (old > v && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
    return old;
}

// ---- device arithmetic ------------------------------------------------------
// 24-bit multiplications: the low 24 bits of each operand (sign-extended for
// the signed form), low 32 bits of the product.
inline int __mul24(int a, int b) {
    const std::int64_t x = static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << 8) >> 8;
    const std::int64_t y = static_cast<std::int32_t>(static_cast<std::uint32_t>(b) << 8) >> 8;
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(x * y)));
}
inline unsigned __umul24(unsigned a, unsigned b) {
    return static_cast<unsigned>((static_cast<std::uint64_t>(a & 0xffffffu) * (b & 0xffffffu)) & 0xffffffffu);
}
// The correctly rounded single-precision operations (what nvcc's default
// -prec-div/-prec-sqrt give for / and sqrtf too).
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline float __saturatef(float a) { return a >= 1.0f ? 1.0f : (a > 0.0f ? a : 0.0f); }
inline float __int_as_float(int v) {
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
}
inline int __float_as_int(float f) {
    int v;
    std::memcpy(&v, &f, sizeof v);
    return v;
}
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }

// ---- runtime types ------------------------------------------------------------
enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidPitchValue = 12,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidTexture = 18,
    cudaErrorInvalidChannelDescriptor = 20,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorInvalidDeviceFunction = 98,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorNotReady = 600,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

enum cudaChannelFormatKind {
    cudaChannelFormatKindSigned = 0,
    cudaChannelFormatKindUnsigned = 1,
    cudaChannelFormatKindFloat = 2,
    cudaChannelFormatKindNone = 3
};
struct cudaChannelFormatDesc {
    int x, y, z, w;
    enum cudaChannelFormatKind f;
};

enum cudaResourceType {
    cudaResourceTypeArray = 0,
    cudaResourceTypeMipmappedArray = 1,
    cudaResourceTypeLinear = 2,
    cudaResourceTypePitch2D = 3
};
struct cudaResourceDesc {
    enum cudaResourceType resType;
    union {
        struct {
            void *array;
        } array;
        struct {
            void *mipmap;
        } mipmap;
        struct {
            void *devPtr;
            struct cudaChannelFormatDesc desc;
            size_t sizeInBytes;
        } linear;
        struct {
            void *devPtr;
            struct cudaChannelFormatDesc desc;
            size_t width;
            size_t height;
            size_t pitchInBytes;
        } pitch2D;
    } res;
    unsigned int flags;
};

enum cudaTextureAddressMode {
    cudaAddressModeWrap = 0,
    cudaAddressModeClamp = 1,
    cudaAddressModeMirror = 2,
    cudaAddressModeBorder = 3
};
enum cudaTextureFilterMode { cudaFilterModePoint = 0, cudaFilterModeLinear = 1 };
enum cudaTextureReadMode { cudaReadModeElementType = 0, cudaReadModeNormalizedFloat = 1 };
struct cudaTextureDesc {
    enum cudaTextureAddressMode addressMode[3];
    enum cudaTextureFilterMode filterMode;
    enum cudaTextureReadMode readMode;
    int sRGB;
    float borderColor[4];
    int normalizedCoords;
    unsigned int maxAnisotropy;
    enum cudaTextureFilterMode mipmapFilterMode;
    float mipmapLevelBias;
    float minMipmapLevelClamp;
    float maxMipmapLevelClamp;
    int disableTrilinearOptimization;
    int seamlessCubemap;
};
struct cudaResourceViewDesc {
    int format;
    size_t width, height, depth;
    unsigned int firstMipmapLevel, lastMipmapLevel, firstLayer, lastLayer;
};
typedef unsigned long long cudaTextureObject_t;

struct cudaDeviceProp {
    char name[256];
    size_t totalGlobalMem;
    size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    size_t memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    size_t totalConstMem;
    int major;
    int minor;
    size_t textureAlignment;
    size_t texturePitchAlignment;
    int multiProcessorCount;
    int maxTexture1D;
    int maxTexture1DLinear;
    int maxThreadsPerMultiProcessor;
    int concurrentKernels;
    int unifiedAddressing;
};

// ---- runtime calls ------------------------------------------------------------
// C++ linkage on purpose: a process that also loads the real runtime (through
// the nvcc-built library) never binds these names to it or vice versa.
CALVANE_EMU_API cudaError_t cudaMalloc(void **devPtr, size_t size);
template <class T>
inline cudaError_t cudaMalloc(T **devPtr, size_t size) {
    return cudaMalloc(reinterpret_cast<void **>(devPtr), size);
}
CALVANE_EMU_API cudaError_t cudaFree(void *devPtr);
CALVANE_EMU_API cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, cudaMemcpyKind kind);
CALVANE_EMU_API cudaError_t cudaMemcpy2D(void *dst, size_t dpitch, const void *src, size_t spitch,
                                         size_t width, size_t height, cudaMemcpyKind kind);
CALVANE_EMU_API cudaError_t cudaMemset(void *devPtr, int value, size_t count);
CALVANE_EMU_API cudaError_t cudaGetLastError();
CALVANE_EMU_API cudaError_t cudaPeekAtLastError();
CALVANE_EMU_API const char *cudaGetErrorString(cudaError_t error);
CALVANE_EMU_API const char *cudaGetErrorName(cudaError_t error);
CALVANE_EMU_API cudaError_t cudaDeviceSynchronize();
CALVANE_EMU_API cudaError_t cudaDeviceReset();
CALVANE_EMU_API cudaError_t cudaGetDeviceCount(int *count);
CALVANE_EMU_API cudaError_t cudaGetDevice(int *device);
CALVANE_EMU_API cudaError_t cudaSetDevice(int device);
CALVANE_EMU_API cudaError_t cudaGetDeviceProperties(cudaDeviceProp *prop, int device);
CALVANE_EMU_API cudaChannelFormatDesc cudaCreateChannelDesc(int x, int y, int z, int w,
                                                            cudaChannelFormatKind f);
template <class T>
cudaChannelFormatDesc cudaCreateChannelDesc();
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<float>() {
    return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
}
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<int>() {
    return cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindSigned);
}
template <>
inline cudaChannelFormatDesc cudaCreateChannelDesc<unsigned char>() {
    return cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
}
CALVANE_EMU_API cudaError_t cudaCreateTextureObject(cudaTextureObject_t *pTexObject,
                                                    const cudaResourceDesc *pResDesc,
                                                    const cudaTextureDesc *pTexDesc,
                                                    const cudaResourceViewDesc *pResViewDesc);
CALVANE_EMU_API cudaError_t cudaDestroyTextureObject(cudaTextureObject_t texObject);

namespace calvane::emu {
namespace detail {
CALVANE_EMU_API cudaError_t copy_symbol(void *dst, const void *src, size_t count, const char *call);
}
}  // namespace calvane::emu

// __constant__ and __device__ variables are plain globals here.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(const T &symbol, const void *src, size_t count, size_t offset = 0,
                                      cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    if (offset > sizeof(T) || count > sizeof(T) - offset ||
        (kind != cudaMemcpyHostToDevice && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault))
        return calvane::emu::detail::copy_symbol(nullptr, nullptr, 1, "cudaMemcpyToSymbol");
    return calvane::emu::detail::copy_symbol(reinterpret_cast<char *>(const_cast<T *>(&symbol)) + offset, src,
                                             count, "cudaMemcpyToSymbol");
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void *dst, const T &symbol, size_t count, size_t offset = 0,
                                        cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    if (offset > sizeof(T) || count > sizeof(T) - offset ||
        (kind != cudaMemcpyDeviceToHost && kind != cudaMemcpyDeviceToDevice && kind != cudaMemcpyDefault))
        return calvane::emu::detail::copy_symbol(nullptr, nullptr, 1, "cudaMemcpyFromSymbol");
    return calvane::emu::detail::copy_symbol(dst, reinterpret_cast<const char *>(&symbol) + offset, count,
                                             "cudaMemcpyFromSymbol");
}

// ---- texture fetches ----------------------------------------------------------
namespace calvane::emu {
namespace detail {
struct TextureSlot {
    const unsigned char *base;
    std::int64_t elements;   // fetchable elements
    unsigned element_bytes;  // bytes per element of the channel format
    unsigned generation;     // matches the handle while the object lives
};
constexpr unsigned kTextureSlots = 4096;
extern CALVANE_EMU_API TextureSlot g_textures[kTextureSlots];
// Records a fault of the running kernel (reported as a pending error after
// the launch) and returns nothing useful.
CALVANE_EMU_API void device_fault(cudaError_t code, const char *what);
}  // namespace detail
}  // namespace calvane::emu

// Integer-index fetch from linear memory: no filtering and no address
// clamping apply; an index outside the bound range reads 0.
template <class T>
inline T tex1Dfetch(cudaTextureObject_t obj, int i) {
    using calvane::emu::detail::g_textures;
    const unsigned slot = static_cast<unsigned>(obj & 0xffffu);
    if (slot == 0 || slot > calvane::emu::detail::kTextureSlots ||
        g_textures[slot - 1].generation != static_cast<unsigned>(obj >> 16)) {
        calvane::emu::detail::device_fault(cudaErrorInvalidTexture,
                                           "tex1Dfetch on an invalid texture object");
        return T();
    }
    const calvane::emu::detail::TextureSlot &s = g_textures[slot - 1];
    if (sizeof(T) != s.element_bytes) {
        calvane::emu::detail::device_fault(cudaErrorInvalidTexture,
                                           "tex1Dfetch with a type not matching the texture format");
        return T();
    }
    if (i < 0 || i >= s.elements) return T();
    T v;
    std::memcpy(&v, s.base + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
    return v;
}

// ---- launches and test hooks ----------------------------------------------------
namespace calvane::emu {

namespace detail {
using ThreadFn = void (*)(void *);
CALVANE_EMU_API cudaError_t launch_raw(const char *name, dim3 grid, dim3 block, ThreadFn fn, void *ctx);

template <class... P>
struct KernelCall {
    void (*kernel)(P...);
    std::tuple<std::decay_t<P>...> args;
    // Each CUDA thread gets its own copy of the arguments, as on the device.
    static void run(void *p) {
        KernelCall *c = static_cast<KernelCall *>(p);
        std::apply(c->kernel, c->args);
    }
};
}  // namespace detail

// What CALVANE_LAUNCH expands to. Arguments convert to the kernel's parameter
// types once, at the launch, as with <<<...>>>.
template <class... P, class... A>
inline cudaError_t launch(const char *name, void (*kernel)(P...), dim3 grid, dim3 block, A &&...args) {
    static_assert(sizeof...(P) == sizeof...(A), "wrong number of kernel arguments");
    if (kernel == nullptr) return detail::launch_raw(name, grid, block, nullptr, nullptr);
    detail::KernelCall<P...> call{kernel, std::tuple<std::decay_t<P>...>(std::forward<A>(args)...)};
    return detail::launch_raw(name, grid, block, &detail::KernelCall<P...>::run, &call);
}

// Number of OS threads that run blocks (the calling thread included). The
// default is the hardware concurrency, or CALVANE_EMU_THREADS from the
// environment. Results never depend on it.
CALVANE_EMU_API void set_thread_count(unsigned n);
CALVANE_EMU_API unsigned thread_count();

// Whether the calling thread is inside a launch (its blocks and fibers
// included). Allocation-failure tests leave the layer's own allocations
// alone: a GPU allocates nothing on the host there.
CALVANE_EMU_API bool in_launch();

// Error injection, for testing the host's error paths. `site` names a kernel
// (as written in CALVANE_LAUNCH, with or without namespace qualification) or
// a runtime call ("cudaMemcpy", "cudaMemcpy2D", "cudaCreateTextureObject",
// ...); its `occurrence`-th call from now (1 = the next) fails with `code`:
// a failed launch does not run and leaves `code` pending, a failed runtime
// call does nothing and returns `code` (also left pending).
CALVANE_EMU_API void inject_error(const char *site, int occurrence, cudaError_t code);
// The same for the (n + 1)-th launch from now, whatever its kernel.
CALVANE_EMU_API void inject_error_after_launches(int n, cudaError_t code);
CALVANE_EMU_API void clear_injected_errors();

// Launch log: when recording is on, every launch (made, rejected or failed)
// is appended with its configuration and the error it left.
struct LaunchRecord {
    std::string kernel;
    dim3 grid;
    dim3 block;
    cudaError_t status;
};
CALVANE_EMU_API void record_launches(bool on);
CALVANE_EMU_API std::vector<LaunchRecord> recorded_launches();
CALVANE_EMU_API void clear_recorded_launches();
// Called after every launch (made, rejected or failed), on the launching
// thread; null to stop.
using LaunchCallback = void (*)(const char *kernel, void *ctx);
CALVANE_EMU_API void set_launch_callback(LaunchCallback fn, void *ctx);

// Counters since process start (or the last reset), for tests of the layer.
struct Stats {
    std::uint64_t launches;     // launches that ran
    std::uint64_t blocks;       // blocks run
    std::uint64_t threads;      // CUDA threads run
    std::uint64_t barriers;     // block-wide barrier releases
    std::uint64_t early_exits;  // threads that exited while others of their block waited at a barrier
};
CALVANE_EMU_API Stats stats();
CALVANE_EMU_API void reset_stats();

}  // namespace calvane::emu

#endif
