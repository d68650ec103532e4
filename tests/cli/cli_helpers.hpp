// Helpers of the tool's tests: scratch directories, fixture PNGs written
// with libpng directly, and running the built program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imageio.hpp"

namespace cli_test {

// A fresh directory, removed with everything in it on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::vector<std::string> listing() const;  // sorted names
};

// Writes a PNG exactly as given: `rows` holds the packed row bytes.
struct PngFixture {
    int width = 0, height = 0, bit_depth = 8, color_type = 0;  // PNG_COLOR_TYPE_*
    bool interlaced = false;
    std::vector<uint8_t> rows;         // height * rowbytes
    std::vector<uint8_t> palette_rgb;  // 3 bytes per entry
};
void write_png_fixture(const std::string &path, const PngFixture &f);

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_bytes(const std::string &path);

struct RunResult {
    int status = -1;  // exit status, or -1 if it did not exit normally
    std::string out, err;
};
// Runs the built tool with these arguments; `env` ("NAME=value" entries)
// is added to the test's own environment.
RunResult run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env = {});

// A deterministic speckled test image.
calvane::cli::Image test_image(int w, int h, uint32_t seed);

}  // namespace cli_test
