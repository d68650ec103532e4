// Shared set-up of the OpenCL device tests: a private directory holding a
// copy of the kernel source (so tests never share a program cache), host
// blocks, and the CPU reference.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "calvane.h"
#include "clfilter.h"

namespace cltest {

namespace fs = std::filesystem;

inline std::string read_text(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const fs::path &p, const std::string &s) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << s;
}

// The kernel source of this build.
inline std::string kernel_source() { return read_text(CALVANE_OPENCL_SOURCE); }

// A fresh directory under the system temp dir, removed on destruction.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "calvane-cl-XXXXXX").string();
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path operator/(const char *name) const { return path / name; }
};

// Points the back-end at a private directory that holds the kernel source.
struct PrivateProgramDir {
    TempDir dir;
    PrivateProgramDir() {
        write_text(dir / calvane::opencl::kSourceName, kernel_source());
        calvane::opencl::set_file_dir_for_testing(dir.path.string());
    }
    ~PrivateProgramDir() { calvane::opencl::set_file_dir_for_testing(""); }
};

// A test suite whose tests share one private program directory (made before
// the first test, removed after the last).
template <class Base = ::testing::Test>
class WithPrivateProgram : public Base {
protected:
    static void SetUpTestSuite() { dir() = new PrivateProgramDir; }
    static void TearDownTestSuite() {
        delete dir();
        dir() = nullptr;
    }

private:
    static PrivateProgramDir *&dir() {
        static PrivateProgramDir *d = nullptr;
        return d;
    }
};

// Host block of the right size, filled with `fill`.
inline std::vector<float> hostblock(int w, int h, int mode, int levels, float fill = 0.0f) {
    return std::vector<float>(spfilter2imcl_hostblock_size(w, h, mode, levels) / 4 + 1, fill);
}

}  // namespace cltest
