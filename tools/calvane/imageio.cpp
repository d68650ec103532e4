/*
 * Wraps calvane_io for the tool's single grey frames: each function builds or unpacks an io::Stack
 * and runs the io call inside as_cli_error, so an io::Error reaches callers as a CliError with
 * status 1. Reading and decoding both pass through one_frame, which rejects any frame count but
 * one, and then first_frame, which rejects colour.
 */
#include "imageio.hpp"

namespace calvane::cli {

namespace io = calvane::io;

// The stack is width by height with exactly one frame, filled from the image's rows.
io::Stack to_stack(const Image &img) { return io::make_grey_stack(img.width, img.height, 1, img.pixels); }

Image first_frame(const io::Stack &s) {
    if (s.is_colour()) throw CliError("a colour image where one grey frame was expected");
    Image img;
    img.width = s.width;
    img.height = s.height;
    img.pixels.assign(s.frame(0), s.frame(0) + s.frame_pixels());
    return img;
}

namespace {

// Returns whatever f returns, so it also serves write_stack, whose lambda returns void.
template <class F>
auto as_cli_error(F f) -> decltype(f()) {
    try {
        return f();
    } catch (const io::Error &e) {
        throw CliError(e.what());
    }
}

Image one_frame(const io::Stack &s, const std::string &name) {
    if (s.frames != 1)
        throw CliError("'" + name + "': " + std::to_string(s.frames) + " frames where one was expected");
    return first_frame(s);
}

}  // namespace

Image read_image(const std::string &path) {
    return as_cli_error([&] { return one_frame(io::read(path), path); });
}

void write_image(const std::string &path, const Image &img) { write_stack(path, to_stack(img)); }

void write_stack(const std::string &path, const io::Stack &s) {
    const auto f = io::format_from_extension(path);
    // A missing or unknown extension is a usage mistake (status 2), checked before any file is
    // touched.
    if (!f) throw CliError("output '" + path + "' must end in .png, .pgm, .tif, .tiff or .dcm", 2);
    as_cli_error([&] { io::write(path, s, *f); });
}

Image decode_pgm(const std::vector<uint8_t> &data, const std::string &name) {
    return as_cli_error([&] { return one_frame(io::decode(data, name, {}, io::Format::pgm), name); });
}

Image decode_png(const std::vector<uint8_t> &data, const std::string &name) {
    return as_cli_error([&] { return one_frame(io::decode(data, name, {}, io::Format::png), name); });
}

std::vector<uint8_t> encode_pgm(const Image &img) {
    return as_cli_error([&] { return io::encode(to_stack(img), io::Format::pgm); });
}

std::vector<uint8_t> encode_png(const Image &img) {
    return as_cli_error([&] { return io::encode(to_stack(img), io::Format::png); });
}

}  // namespace calvane::cli
