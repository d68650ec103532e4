// The tool's single 8-bit grey images (the demo's phantom and its results)
// and its error type. Files are read and written by calvane_io; the
// functions here wrap it for one grey frame.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "calvane_io.hpp"

namespace calvane::cli {

// Rows back to back, stride = width.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

// Every failure of the command-line tool: a one-line message and the exit
// status to leave with.
struct CliError : std::runtime_error {
    int status;
    explicit CliError(const std::string &msg, int status_ = 1) : std::runtime_error(msg), status(status_) {}
};

// One grey frame as a stack, and back (the first frame; throws CliError for
// a colour stack).
calvane::io::Stack to_stack(const Image &img);
Image first_frame(const calvane::io::Stack &s);

// Reads an image file holding one grey frame; throws CliError.
Image read_image(const std::string &path);
// Writes `img` in the format of the path's extension; throws CliError.
void write_image(const std::string &path, const Image &img);
void write_stack(const std::string &path, const calvane::io::Stack &s);

// The PGM and PNG codecs over memory, for one grey frame; `name` only labels
// error messages. Throw CliError.
Image decode_pgm(const std::vector<uint8_t> &data, const std::string &name);
Image decode_png(const std::vector<uint8_t> &data, const std::string &name);
std::vector<uint8_t> encode_pgm(const Image &img);
std::vector<uint8_t> encode_png(const Image &img);

}  // namespace calvane::cli
