// The nvcc-built libcalvanecuda on a machine without a usable GPU: every
// runtime call fails, and the export must say so and carry on without
// crashing. Also checks what the library exports.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "calvane.h"
#include "failing_new.hpp"

namespace {

using Filter = decltype(&spfilter2imcuda);

bool gpu_present() {
    struct stat st;
    return stat("/dev/nvidia0", &st) == 0;
}

TEST(NvccLibrary, ExportsOnlyTheFilterAndTheOptimusFlag) {
    const std::string cmd = std::string("nm -D --defined-only ") + CALVANECUDA_LIB;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string addr, type, name;
        if (in >> addr >> type >> name) names.insert(name);
    }
    ASSERT_EQ(pclose(p), 0) << cmd;
    EXPECT_EQ(names, (std::set<std::string>{"NvOptimusEnablementCuda", "spfilter2imcuda"}));

    void *lib = dlopen(CALVANECUDA_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const auto *flag = static_cast<const int32_t *>(dlsym(lib, "NvOptimusEnablementCuda"));
    ASSERT_NE(flag, nullptr);
    EXPECT_EQ(*flag, 1);
    dlclose(lib);
}

TEST(NvccLibrary, WithoutGpuPrintsErrorsAndSetsErrflag) {
    if (gpu_present()) GTEST_SKIP() << "a GPU is present";
    void *lib = dlopen(CALVANECUDA_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto filter = reinterpret_cast<Filter>(dlsym(lib, "spfilter2imcuda"));
    ASSERT_NE(filter, nullptr);

    const int w = 320, h = 240, levels = 4;
    std::vector<uint8_t> frame(size_t(w) * h);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
    const std::vector<uint8_t> before = frame;
    // No device memory can be had here; a host block of the right size
    // stands in, which the failing runtime never touches.
    std::vector<float> dev(calvanecuda_devblock_bytes(w, h, 0, levels) / 4 + 1);
    std::vector<float> host(calvanecuda_hostimage_bytes(w, h, 0) / 4, -1.0f);
    for (int call = 0; call < 2; ++call) {
        uint8_t err = 0xAA;
        testing::internal::CaptureStdout();
        filter(frame.data(), nullptr, dev.data(), nullptr, host.data(), w, w, h, 3, 0.8, 2.5, 0.3, 0, levels,
               0, &err);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, 1);
        EXPECT_EQ(frame, before) << "a failed call must leave the frame untouched";
        // Every line is an error line with the runtime's text for a missing
        // driver or device, or the edge map's marker.
        std::istringstream lines(out);
        std::string l;
        int errors = 0;
        while (std::getline(lines, l)) {
            if (l == "After Texture ") continue;
            ASSERT_EQ(l.rfind("Error: ", 0), 0u) << l;
            ++errors;
        }
        EXPECT_GE(errors, 1) << out;
    }
    dlclose(lib);
}

TEST(NvccLibrary, FailedHostAllocationsNeverEscape) {
    // 200 x 150 in mode 1: the decimated host copy is allocated in the call.
    // Whichever allocation fails, the call returns with errflag 1 (there is
    // no GPU here) and the frame untouched, instead of terminating.
    void *lib = dlopen(CALVANECUDA_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto filter = reinterpret_cast<Filter>(dlsym(lib, "spfilter2imcuda"));
    ASSERT_NE(filter, nullptr);
    const int w = 200, h = 150, mode = 1, levels = 2;
    std::vector<uint8_t> before(size_t(w) * h);
    for (size_t i = 0; i < before.size(); ++i) before[i] = uint8_t(i * 13);
    std::vector<float> dev(calvanecuda_devblock_bytes(w, h, mode, levels) / 4 + 1);
    std::vector<float> host(calvanecuda_hostimage_bytes(w, h, mode) / 4);
    long counted = 0;
    {
        std::vector<uint8_t> frame = before;
        uint8_t err = 0xAA;
        testing::internal::CaptureStdout();
        calvane_test::FailNth count_only(0);
        filter(frame.data(), nullptr, dev.data(), nullptr, host.data(), w, w, h, 3, 0.8, 2.5, 0.3, mode,
               levels, 0, &err);
        counted = calvane_test::allocations_counted();
        testing::internal::GetCapturedStdout();
    }
    for (long n = 1; n <= counted; ++n) {
        std::vector<uint8_t> frame = before;
        uint8_t err = 0xAA;
        testing::internal::CaptureStdout();
        {
            calvane_test::FailNth fail(n);
            filter(frame.data(), nullptr, dev.data(), nullptr, host.data(), w, w, h, 3, 0.8, 2.5, 0.3, mode,
                   levels, 0, &err);
        }
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(err == 0 || err == 1) << int(err);
        if (!gpu_present()) {
            EXPECT_EQ(err, 1) << "allocation " << n;
        }
        if (err == 1) {
            EXPECT_EQ(frame, before) << "allocation " << n;
        }
    }
    EXPECT_GE(counted, 1) << "the call allocated nothing on this thread";
    dlclose(lib);
}

}  // namespace
