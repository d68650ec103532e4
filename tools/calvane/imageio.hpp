// Reading and writing 8-bit greyscale images: binary PGM (P5, maxval 255) and
// PNG through libpng.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace calvane_cli {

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
    explicit CliError(const std::string &msg, int status_ = 1)
        : std::runtime_error(msg), status(status_) {}
};

// Largest side and pixel count the readers accept; far beyond what the
// filter takes, small enough that width*height never overflows.
constexpr int kMaxSide = 65535;
constexpr int64_t kMaxPixels = int64_t(1) << 28;

enum class Format { png, pgm };

// Reads a PNG or PGM image, recognised by its first bytes. PNG may be grey
// of 1, 2, 4, 8 or 16 bits (scaled to 8 bits) or a palette of greys; colour,
// alpha and PGM maxvals other than 255 are rejected. Throws CliError.
Image read_image(const std::string &path);

// The format a file name asks for: ".png" or ".pgm", any case. Throws
// CliError for other names.
Format output_format(const std::string &path);

// Writes `img` to `path` in the format its extension names. The data goes to
// a temporary file in the same directory that is renamed over `path` only
// when complete, so a failure never leaves a partial file. Throws CliError.
void write_image(const std::string &path, const Image &img);

// The codecs over memory buffers, used by the functions above and by the
// tests. `name` only labels error messages.
Image decode_pgm(const std::vector<uint8_t> &data, const std::string &name);
Image decode_png(const std::vector<uint8_t> &data, const std::string &name);
std::vector<uint8_t> encode_pgm(const Image &img);
std::vector<uint8_t> encode_png(const Image &img);

}  // namespace calvane_cli
