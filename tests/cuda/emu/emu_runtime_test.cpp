// Tests of the CPU execution layer's runtime calls: error state and texts,
// memory and copies, textures, symbols and error injection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "cuda_compat.cuh"

namespace {

// Clears pending and injected errors both before and after each test, so an injection a test left
// unused cannot fire in the next one.
class EmuRuntime : public ::testing::Test {
protected:
    void SetUp() override {
        cudaGetLastError();
        calvane::emu::clear_injected_errors();
    }
    void TearDown() override {
        calvane::emu::clear_injected_errors();
        cudaGetLastError();
    }
};

TEST_F(EmuRuntime, ErrorCodesAndTextsAreTheRuntimes) {
    struct Case {
        cudaError_t code;
        int value;
        const char *text;
    };
    // Each code's numeric value and text must be the CUDA runtime's own, so messages read the same
    // on either back-end.
    const Case cases[] = {
        {cudaSuccess, 0, "no error"},
        {cudaErrorInvalidValue, 1, "invalid argument"},
        {cudaErrorMemoryAllocation, 2, "out of memory"},
        {cudaErrorInvalidConfiguration, 9, "invalid configuration argument"},
        {cudaErrorInvalidPitchValue, 12, "invalid pitch argument"},
        {cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy"},
        {cudaErrorInsufficientDriver, 35, "CUDA driver version is insufficient for CUDA runtime version"},
        {cudaErrorNoDevice, 100, "no CUDA-capable device is detected"},
        {cudaErrorInvalidDevice, 101, "invalid device ordinal"},
        {cudaErrorIllegalAddress, 700, "an illegal memory access was encountered"},
        {cudaErrorLaunchFailure, 719, "unspecified launch failure"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.value);
        EXPECT_STREQ(cudaGetErrorString(c.code), c.text);
    }
    EXPECT_STREQ(cudaGetErrorName(cudaErrorInvalidConfiguration), "cudaErrorInvalidConfiguration");
    // A code outside the table gets the generic text.
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

TEST_F(EmuRuntime, LastErrorIsPerHostThreadAndClearedByReading) {
    // A failing call also leaves its error pending, but only on the thread that made the call.
    EXPECT_EQ(cudaMemcpy(nullptr, nullptr, 4, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    cudaError_t other = cudaErrorUnknown;
    // A second thread sees no error: the pending state belongs to the thread that caused it.
    std::thread t([&] { other = cudaPeekAtLastError(); });
    t.join();
    EXPECT_EQ(other, cudaSuccess);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(EmuRuntime, MallocIsTextureAlignedAndFreeChecksThePointer) {
    std::vector<void *> ps;
    for (size_t size : {1u, 100u, 4096u, 640u * 480u * 4u}) {
        void *p = nullptr;
        ASSERT_EQ(cudaMalloc(&p, size), cudaSuccess);
        ASSERT_NE(p, nullptr);
        // 512-byte alignment, the device's texture alignment, so any base from cudaMalloc can be
        // bound to a texture directly.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 512, 0u);
        // Never written device memory is not zero: it reads as NaN.
        if (size >= sizeof(float)) {
            EXPECT_TRUE(std::isnan(static_cast<float *>(p)[size / sizeof(float) / 2]));
        }
        // Writes the whole size, so the full region is usable.
        std::memset(p, 0xab, size);
        ps.push_back(p);
    }
    int local = 0;
    // A pointer that did not come from cudaMalloc is rejected and also left pending.
    EXPECT_EQ(cudaFree(&local), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    for (void *p : ps) EXPECT_EQ(cudaFree(p), cudaSuccess);
    // Freeing null succeeds.
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    float *typed = nullptr;
    EXPECT_EQ(cudaMalloc(&typed, 16 * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaFree(typed), cudaSuccess);
    // A null out-pointer is rejected.
    EXPECT_EQ(cudaMalloc(static_cast<void **>(nullptr), 16), cudaErrorInvalidValue);
}

TEST_F(EmuRuntime, MemcpyAndMemsetCheckTheirArguments) {
    std::vector<unsigned char> a(64, 1), b(64, 2);
    // The direction is not checked against where the pointers live: plain host vectors serve for
    // every direction here.
    EXPECT_EQ(cudaMemcpy(b.data(), a.data(), 64, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(b, a);
    // A zero-byte copy succeeds.
    EXPECT_EQ(cudaMemcpy(b.data(), a.data(), 0, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(b.data(), a.data(), 8, static_cast<cudaMemcpyKind>(7)),
              cudaErrorInvalidMemcpyDirection);
    EXPECT_EQ(cudaMemcpy(b.data(), nullptr, 8, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue);
    // Only 10 bytes are set; b[10] keeps the 1 copied in earlier.
    EXPECT_EQ(cudaMemset(b.data(), 0x7f, 10), cudaSuccess);
    EXPECT_EQ(b[9], 0x7f);
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(cudaMemset(nullptr, 0, 10), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(EmuRuntime, Memcpy2DCopiesRowsBetweenPitches) {
    const size_t w = 13, h = 7, sp = 20, dp = 32;
    std::vector<unsigned char> src(sp * h), dst(dp * h, 0xee);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 7 + 3);
    // Copies 13 bytes from each of 7 rows. Destination bytes past the width keep their 0xee fill.
    ASSERT_EQ(cudaMemcpy2D(dst.data(), dp, src.data(), sp, w, h, cudaMemcpyHostToDevice), cudaSuccess);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < dp; ++x)
            ASSERT_EQ(dst[y * dp + x], x < w ? src[y * sp + x] : 0xee) << x << "," << y;

    struct Case {
        size_t dpitch, spitch, width, height;
        int kind;
        bool null_src;
        cudaError_t expect;
    };
    // Each case returns the error expected and also leaves it pending. Width 0 with a null source
    // succeeds, since there is nothing to copy; height 0 succeeds too.
    const Case cases[] = {
        {32, 20, 21, 2, 1, false, cudaErrorInvalidPitchValue},  // source pitch below width
        {16, 20, 17, 2, 1, false, cudaErrorInvalidPitchValue},  // destination pitch below width
        {32, 20, 10, 2, 9, false, cudaErrorInvalidMemcpyDirection},
        {32, 20, 10, 2, 1, true, cudaErrorInvalidValue},
        {32, 20, 0, 2, 1, true, cudaSuccess},  // nothing to copy
        {32, 20, 10, 0, 1, false, cudaSuccess},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cudaMemcpy2D(dst.data(), c.dpitch, c.null_src ? nullptr : src.data(), c.spitch, c.width,
                               c.height, static_cast<cudaMemcpyKind>(c.kind)),
                  c.expect)
            << c.dpitch << " " << c.spitch << " " << c.width;
        // Reading the error clears it, so each case starts with nothing pending.
        EXPECT_EQ(cudaGetLastError(), c.expect);
    }
}

__constant__ float g_taps[4];

__global__ void read_taps(float *out) { out[threadIdx.x] = g_taps[threadIdx.x]; }

TEST_F(EmuRuntime, ConstantSymbolsAreWrittenByMemcpyToSymbol) {
    const float v[4] = {1.5f, -2.0f, 3.25f, 0.0f};
    // Fills all four floats of the 16-byte symbol.
    ASSERT_EQ(cudaMemcpyToSymbol(g_taps, v, sizeof v), cudaSuccess);
    float tail = 9.0f;
    // Writes the last float alone through the byte offset.
    ASSERT_EQ(cudaMemcpyToSymbol(g_taps, &tail, sizeof tail, 3 * sizeof(float)), cudaSuccess);
    // An offset of 4 plus 16 bytes reaches past the 16-byte symbol and is rejected.
    EXPECT_EQ(cudaMemcpyToSymbol(g_taps, v, sizeof v, sizeof(float)), cudaErrorInvalidValue);
    // Clears the error left pending by the rejected write.
    cudaGetLastError();
    std::vector<float> out(4);
    CALVANE_LAUNCH(read_taps, dim3(1), dim3(4), out.data());
    // The first three values from v, then 9 from the offset write.
    EXPECT_EQ(out, (std::vector<float>{1.5f, -2.0f, 3.25f, 9.0f}));
}

// ---- textures ---------------------------------------------------------------------------

__global__ void fetch_all(cudaTextureObject_t tex, float *out, int first) {
    // first may be negative, so fetches can fall below the bound range.
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    out[i] = tex1Dfetch<float>(tex, first + i);
}

// Floats from cudaMalloc, freed at scope end.
struct DevicePlane {
    float *p = nullptr;
    // A failed allocation is reported through EXPECT and leaves p null.
    explicit DevicePlane(size_t n) { EXPECT_EQ(cudaMalloc(&p, n * sizeof(float)), cudaSuccess); }
    ~DevicePlane() { cudaFree(p); }
};

// A linear float texture with clamp addressing, point filtering and element reads. Every other
// descriptor field is zeroed first.
cudaError_t make_texture(cudaTextureObject_t *tex, void *ptr, size_t bytes) {
    cudaResourceDesc res;
    std::memset(&res, 0, sizeof res);
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = ptr;
    res.res.linear.desc = cudaCreateChannelDesc<float>();
    res.res.linear.sizeInBytes = bytes;
    cudaTextureDesc td;
    std::memset(&td, 0, sizeof td);
    td.addressMode[0] = cudaAddressModeClamp;
    td.filterMode = cudaFilterModePoint;
    td.readMode = cudaReadModeElementType;
    return cudaCreateTextureObject(tex, &res, &td, nullptr);
}

TEST_F(EmuRuntime, TextureFetchReadsTheBoundRangeAndZeroOutsideIt) {
    const int n = 1000;
    DevicePlane dev(n);
    float *plane = dev.p;
    for (int i = 0; i < n; ++i) plane[i] = static_cast<float>(i) + 0.5f;
    cudaTextureObject_t tex = 0;
    // Bound to the 600 floats from 128 on (a texture-aligned start).
    ASSERT_EQ(make_texture(&tex, plane + 128, 600 * sizeof(float)), cudaSuccess);
    std::vector<float> out(640, -1.0f);
    // 5 blocks of 128 threads fetch indices -20 to 619 of the bound range.
    CALVANE_LAUNCH(fetch_all, dim3(5), dim3(128), tex, out.data(), -20);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    for (int i = 0; i < 640; ++i) {
        const int idx = i - 20;
        // For example, i = 0 gives index -20 and reads 0; i = 20 gives plane[128] = 128.5; i = 620
        // gives index 600 and reads 0.
        EXPECT_EQ(out[i], idx >= 0 && idx < 600 ? plane[128 + idx] : 0.0f) << idx;
    }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    // Destroying the same object twice is rejected.
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaErrorInvalidValue);
}

TEST_F(EmuRuntime, TextureCreationChecksAlignmentAndDescriptors) {
    DevicePlane dev(4096);
    float *plane = dev.p;
    cudaTextureObject_t tex = 0;
    // The device wants texture-aligned bases (512 bytes): a plane 64 floats in
    // is not, and must be bound lower and read with an offset.
    EXPECT_EQ(make_texture(&tex, plane + 64, 1024), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    EXPECT_EQ(make_texture(&tex, nullptr, 1024), cudaErrorInvalidValue);
    EXPECT_EQ(make_texture(&tex, plane, 0), cudaErrorInvalidValue);
    cudaResourceDesc res;
    std::memset(&res, 0, sizeof res);
    res.resType = cudaResourceTypeLinear;
    res.res.linear.devPtr = plane;
    res.res.linear.sizeInBytes = 1024;
    // A channel with all bit widths zero is rejected as an invalid channel descriptor.
    res.res.linear.desc = cudaCreateChannelDesc(0, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaTextureDesc td;
    std::memset(&td, 0, sizeof td);
    EXPECT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaErrorInvalidChannelDescriptor);
    res.res.linear.desc = cudaCreateChannelDesc<float>();
    // A null texture descriptor and a null out-pointer are each rejected.
    EXPECT_EQ(cudaCreateTextureObject(&tex, &res, nullptr, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaCreateTextureObject(nullptr, &res, &td, nullptr), cudaErrorInvalidValue);
    // The same resource with valid descriptors succeeds.
    ASSERT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

TEST_F(EmuRuntime, FetchThroughADestroyedTextureFailsTheLaunch) {
    DevicePlane dev(256);
    cudaTextureObject_t tex = 0;
    ASSERT_EQ(make_texture(&tex, dev.p, 256 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    std::vector<float> out(32);
    ::testing::internal::CaptureStderr();
    CALVANE_LAUNCH(fetch_all, dim3(1), dim3(32), tex, out.data(), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The launch fails with an invalid-texture error, and the message on stderr names the kernel.
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidTexture);
    EXPECT_NE(err.find("fetch_all"), std::string::npos) << err;
}

// ---- error injection ------------------------------------------------------------------

__global__ void bump(int *hits) { atomicAdd(hits, 1); }
namespace inner {
// Adds 100 so that the total shows which kernels ran; its name is matched without the namespace.
__global__ void bump2(int *hits) { atomicAdd(hits, 100); }
}  // namespace inner

TEST_F(EmuRuntime, InjectedLaunchErrorSkipsThatLaunchAndStaysPending) {
    int hits = 0;
    // Makes the second launch of bump2 fail.
    calvane::emu::inject_error("bump2", 2, cudaErrorLaunchFailure);
    CALVANE_LAUNCH(bump, dim3(1), dim3(1), &hits);
    CALVANE_LAUNCH(inner::bump2, dim3(1), dim3(1), &hits);
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    CALVANE_LAUNCH(inner::bump2, dim3(1), dim3(1), &hits);  // second launch of bump2: fails
    CALVANE_LAUNCH(bump, dim3(1), dim3(1), &hits);
    CALVANE_LAUNCH(inner::bump2, dim3(1), dim3(1), &hits);  // one-shot
    // The launches run bump (1), bump2 (100), skip the failing bump2, then bump (1) and the third
    // bump2 (100): 202 in all. The injection fires once only.
    EXPECT_EQ(hits, 1 + 100 + 1 + 100);
    // The injected error stays pending through the successful launches after it.
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    hits = 0;
    calvane::emu::inject_error_after_launches(2, cudaErrorIllegalAddress);
    for (int i = 0; i < 4; ++i) CALVANE_LAUNCH(bump, dim3(1), dim3(1), &hits);
    // One of the four launches is skipped after the first two have run, leaving 3 hits.
    EXPECT_EQ(hits, 3);
    EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);

    calvane::emu::inject_error("bump", 1, cudaErrorLaunchFailure);
    // Clearing removes an injection that has not fired yet.
    calvane::emu::clear_injected_errors();
    CALVANE_LAUNCH(bump, dim3(1), dim3(1), &hits);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(EmuRuntime, InjectedRuntimeCallErrorReturnsAndStaysPending) {
    std::vector<unsigned char> a(16), b(16);
    calvane::emu::inject_error("cudaMemcpy2D", 1, cudaErrorInvalidValue);
    // The injection is tied to cudaMemcpy2D by name, so cudaMemcpy is not affected.
    EXPECT_EQ(cudaMemcpy(b.data(), a.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
    // Fails with the injected error even though the arguments are valid.
    EXPECT_EQ(cudaMemcpy2D(b.data(), 16, a.data(), 16, 16, 1, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    calvane::emu::inject_error("cudaDeviceSynchronize", 1, cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    // Once only: the next call succeeds. The success does not clear the pending error, which still
    // reads as the launch failure.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
}

TEST_F(EmuRuntime, DeviceQueries) {
    int n = 0, d = -1;
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(cudaGetDevice(&d), cudaSuccess);
    EXPECT_EQ(d, 0);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
    // These are the limits that the launch-configuration tests enforce, and the 512-byte alignment
    // matches what cudaMalloc returns.
    EXPECT_EQ(prop.maxThreadsPerBlock, 1024);
    EXPECT_EQ(prop.maxThreadsDim[2], 64);
    EXPECT_EQ(prop.maxGridSize[1], 65535);
    EXPECT_EQ(prop.textureAlignment, 512u);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
    // Only device 0 exists, and the rejection is also left pending.
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
}

}  // namespace
