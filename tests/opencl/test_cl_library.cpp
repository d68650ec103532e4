// The installed shape of libOpenCLcalvane: a copy of the library with the
// kernel source beside it, loaded with dlopen, finds its files by its own
// location, writes its program cache there, and exports spfilter2imcl only.
#include <dlfcn.h>

#include <cstdio>

#include "cltest.hpp"
#include "testframes.hpp"

namespace {

using Fn = decltype(&spfilter2imcl);

std::string exported_functions(const std::string &lib) {
    std::string cmd = "nm -D --defined-only '" + lib + "'", out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string s = line;
        if (s.find(" T ") != std::string::npos) out += s.substr(s.find(" T ") + 3);
    }
    pclose(p);
    return out;
}

}  // namespace

TEST(ClLibrary, FindsItsFilesBesideItselfAndExportsOneFunction) {
    // the build puts the source beside the built library
    const cltest::fs::path built = CALVANE_OPENCL_LIBRARY;
    ASSERT_TRUE(cltest::fs::exists(built.parent_path() / "OpenCLcalvane.cl"));
    EXPECT_EQ(exported_functions(built.string()), "spfilter2imcl\n");

    cltest::TempDir dir;
    const auto lib = dir / "libOpenCLcalvane.so";
    cltest::fs::copy_file(built, lib);
    cltest::write_text(dir / "OpenCLcalvane.cl", cltest::kernel_source());
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto fn = reinterpret_cast<Fn>(dlsym(h, "spfilter2imcl"));
    ASSERT_NE(fn, nullptr);

    const int w = 64, h0 = 48;
    auto f = calvane_test::speckle_frame(w, h0, 21);
    const auto orig = f;
    std::vector<uint8_t> block(spfilter2imcl_hostblock_size(w, h0, 0, 2));
    EXPECT_EQ(fn(f.data(), nullptr, block.data(), nullptr, nullptr, w, w, h0, 3, 0.8, 2.0, 0.5, 0, 2), 0);
    EXPECT_NE(f, orig);
    EXPECT_TRUE(cltest::fs::exists(dir / "OpenCLcalvane.bin"));
    // the library is never unloaded: its OpenCL objects live for the process
}
