#include "imageio.hpp"

#include <png.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace calvane_cli {

namespace {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

std::string sys_error(const std::string &what, const std::string &path) {
    return what + " " + quoted(path) + ": " + std::strerror(errno);
}

void check_size(int64_t w, int64_t h, const std::string &name) {
    if (w < 1 || h < 1)
        throw CliError(quoted(name) + ": image has no pixels (" + std::to_string(w) + "x" +
                       std::to_string(h) + ")");
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
        throw CliError(quoted(name) + ": image too large (" + std::to_string(w) + "x" +
                       std::to_string(h) + ")");
}

// ---- PGM -------------------------------------------------------------------

// Header tokens of a binary PGM: separated by whitespace, with comments
// from '#' to the end of the line allowed between them.
struct PgmHeader {
    const std::vector<uint8_t> &d;
    size_t pos = 0;
    const std::string &name;

    [[noreturn]] void bad(const std::string &why) const {
        throw CliError(quoted(name) + ": bad PGM header (" + why + ")");
    }
    void skip_space_and_comments() {
        while (pos < d.size()) {
            if (std::isspace(d[pos])) {
                ++pos;
            } else if (d[pos] == '#') {
                while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r') ++pos;
            } else {
                break;
            }
        }
    }
    // A decimal number followed by whitespace or a comment.
    int64_t number(const char *what) {
        skip_space_and_comments();
        if (pos >= d.size()) bad(std::string("ends before the ") + what);
        if (!std::isdigit(d[pos])) bad(std::string("the ") + what + " is not a number");
        int64_t v = 0;
        while (pos < d.size() && std::isdigit(d[pos])) {
            v = v * 10 + (d[pos++] - '0');
            if (v > 1000000000) bad(std::string("the ") + what + " is out of range");
        }
        if (pos >= d.size()) bad(std::string("ends after the ") + what);
        if (!std::isspace(d[pos]) && d[pos] != '#')
            bad(std::string("unexpected character after the ") + what);
        return v;
    }
};

// ---- PNG -------------------------------------------------------------------

// libpng reports errors by longjmp. Everything that must survive one lives
// in this struct, owned by the caller; the functions that call setjmp hold
// no objects with destructors, so the jump skips no cleanup.
struct PngIo {
    const std::vector<uint8_t> *in = nullptr;
    size_t pos = 0;
    std::vector<uint8_t> *out = nullptr;
    char msg[200] = {0};
};

void png_error_fn(png_structp png, png_const_charp text) {
    auto *io = static_cast<PngIo *>(png_get_error_ptr(png));
    std::snprintf(io->msg, sizeof io->msg, "%s", text);
    png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}  // harmless oddities stay quiet

void png_read_fn(png_structp png, png_bytep dst, size_t n) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    if (io->in->size() - io->pos < n) png_error(png, "file is truncated");
    std::memcpy(dst, io->in->data() + io->pos, n);
    io->pos += n;
}

void png_write_fn(png_structp png, png_bytep src, size_t n) {
    auto *io = static_cast<PngIo *>(png_get_io_ptr(png));
    io->out->insert(io->out->end(), src, src + n);
}

void png_flush_fn(png_structp) {}

struct PngInfo {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    int grey_palette = 0;          // palette whose entries are all grey
    uint8_t palette[256] = {0};    // grey value of each palette entry
    int palette_size = 0;
};

// Phase 1: header and transforms. Returns 0 on success.
int png_begin(png_structp png, png_infop info, PngInfo *pi) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    png_get_IHDR(png, info, &pi->width, &pi->height, &pi->bit_depth, &pi->color_type, nullptr,
                 nullptr, nullptr);
    if (pi->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &pal, &n) != PNG_INFO_PLTE) return 0;
        pi->grey_palette = 1;
        for (int i = 0; i < n && i < 256; ++i) {
            if (pal[i].red != pal[i].green || pal[i].red != pal[i].blue) pi->grey_palette = 0;
            pi->palette[i] = pal[i].red;
        }
        pi->palette_size = n;
        png_set_packing(png);  // indices of 1, 2 or 4 bits to one byte each, unscaled
    } else if (pi->color_type == PNG_COLOR_TYPE_GRAY) {
        if (pi->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
        if (pi->bit_depth == 16) png_set_scale_16(png);  // rounds, unlike strip_16
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return 0;
}

// Phase 2: the pixels, then the rest of the file (so a truncated or
// corrupt tail is noticed too).
int png_finish(png_structp png, png_infop info, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_read_image(png, rows);
    png_read_end(png, info);
    return 0;
}

int png_encode(png_structp png, png_infop info, const Image *img, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_set_IHDR(png, info, img->width, img->height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

std::vector<png_bytep> row_pointers(const Image &img) {
    std::vector<png_bytep> rows(img.height);
    for (int y = 0; y < img.height; ++y)
        rows[y] = const_cast<png_bytep>(img.pixels.data()) + size_t(y) * img.width;
    return rows;
}

const char *png_colour_kind(int color_type) {
    switch (color_type) {
        case PNG_COLOR_TYPE_RGB: return "RGB";
        case PNG_COLOR_TYPE_RGB_ALPHA: return "RGBA";
        case PNG_COLOR_TYPE_PALETTE: return "palette";
        default: return "unknown type";
    }
}

// Files are read whole; even the largest accepted PGM is far below this.
constexpr size_t kMaxFileBytes = size_t(1) << 30;

std::vector<uint8_t> read_file(const std::string &path) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) throw CliError(sys_error("cannot open", path));
    std::vector<uint8_t> data;
    uint8_t chunk[1 << 16];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, fp)) > 0) {
        if (data.size() + n > kMaxFileBytes) {
            std::fclose(fp);
            throw CliError(quoted(path) + ": file too large");
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    const bool failed = std::ferror(fp);
    const int err = errno;
    std::fclose(fp);
    if (failed) {
        errno = err;
        throw CliError(sys_error("cannot read", path));
    }
    return data;
}

bool has_suffix(const std::string &s, const char *suffix) {
    const size_t n = std::strlen(suffix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
    return true;
}

// Writes all bytes to a fresh temporary file beside `path` and renames it
// over `path`; on any failure the temporary file is removed.
void write_file_atomically(const std::string &path, const std::vector<uint8_t> &bytes) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    const int fd = mkstemp(tmpl.data());
    if (fd < 0) throw CliError(sys_error("cannot create a file in", dir));
    tmp = tmpl.data();

    // mkstemp creates the file 0600; give it the mode a plain create would.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, 0666 & ~mask) == 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += size_t(n);
    }
    ok = ok && fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        errno = err;
        throw CliError(sys_error("cannot write", path));
    }
}

}  // namespace

Image decode_pgm(const std::vector<uint8_t> &data, const std::string &name) {
    PgmHeader hdr{data, 0, name};
    if (data.size() < 2 || data[0] != 'P' || data[1] != '5') hdr.bad("no P5 magic number");
    hdr.pos = 2;
    if (hdr.pos >= data.size() || (!std::isspace(data[hdr.pos]) && data[hdr.pos] != '#'))
        hdr.bad("unexpected character after P5");
    const int64_t w = hdr.number("width");
    const int64_t h = hdr.number("height");
    const int64_t maxval = hdr.number("maxval");
    if (maxval != 255)
        throw CliError(quoted(name) + ": PGM maxval " + std::to_string(maxval) +
                       " is not supported (only 8-bit images, maxval 255)");
    // Exactly one whitespace character separates the header from the pixels.
    if (!std::isspace(data[hdr.pos])) hdr.bad("no whitespace after the maxval");
    ++hdr.pos;
    check_size(w, h, name);
    const size_t n = size_t(w) * size_t(h);
    if (data.size() - hdr.pos < n)
        throw CliError(quoted(name) + ": truncated PGM data (" + std::to_string(n) +
                       " bytes expected, " + std::to_string(data.size() - hdr.pos) + " found)");
    Image img;
    img.width = int(w);
    img.height = int(h);
    img.pixels.assign(data.begin() + hdr.pos, data.begin() + hdr.pos + n);
    return img;
}

Image decode_png(const std::vector<uint8_t> &data, const std::string &name) {
    PngIo io;
    io.in = &data;
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_error_fn, png_warning_fn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        throw CliError(quoted(name) + ": out of memory");
    }
    png_set_read_fn(png, &io, png_read_fn);

    PngInfo pi;
    std::string problem;
    Image img;
    if (png_begin(png, info, &pi)) {
        problem = std::string("unreadable PNG (") + io.msg + ")";
    } else if (pi.color_type == PNG_COLOR_TYPE_GRAY_ALPHA) {
        problem = "image has an alpha channel (grey+alpha); only plain greyscale is supported";
    } else if ((pi.color_type & PNG_COLOR_MASK_COLOR) &&
               !(pi.color_type == PNG_COLOR_TYPE_PALETTE && pi.grey_palette)) {
        problem = std::string("colour image (") + png_colour_kind(pi.color_type) +
                  "); only greyscale images are supported";
    } else if (int64_t(pi.width) * pi.height > kMaxPixels) {
        problem = "image too large (" + std::to_string(pi.width) + "x" +
                  std::to_string(pi.height) + ")";
    } else if (png_get_rowbytes(png, info) != pi.width) {
        problem = "unexpected PNG row layout";
    } else {
        img.width = int(pi.width);
        img.height = int(pi.height);
        img.pixels.resize(size_t(pi.width) * pi.height);
        std::vector<png_bytep> rows = row_pointers(img);
        if (png_finish(png, info, rows.data()))
            problem = std::string("unreadable PNG (") + io.msg + ")";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!problem.empty()) throw CliError(quoted(name) + ": " + problem);

    if (pi.color_type == PNG_COLOR_TYPE_PALETTE) {
        for (uint8_t &p : img.pixels) {
            if (p >= pi.palette_size)
                throw CliError(quoted(name) + ": unreadable PNG (palette index out of range)");
            p = pi.palette[p];
        }
    }
    return img;
}

std::vector<uint8_t> encode_pgm(const Image &img) {
    const std::string hdr =
        "P5\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    std::vector<uint8_t> out(hdr.begin(), hdr.end());
    out.insert(out.end(), img.pixels.begin(), img.pixels.end());
    return out;
}

std::vector<uint8_t> encode_png(const Image &img) {
    std::vector<uint8_t> out;
    PngIo io;
    io.out = &out;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_error_fn, png_warning_fn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw CliError("out of memory");
    }
    png_set_write_fn(png, &io, png_write_fn, png_flush_fn);
    std::vector<png_bytep> rows = row_pointers(img);
    const int failed = png_encode(png, info, &img, rows.data());
    png_destroy_write_struct(&png, &info);
    if (failed) throw CliError(std::string("cannot encode PNG (") + io.msg + ")");
    return out;
}

Image read_image(const std::string &path) {
    const std::vector<uint8_t> data = read_file(path);
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (data.size() >= 8 && std::memcmp(data.data(), png_sig, 8) == 0) return decode_png(data, path);
    if (data.size() >= 2 && data[0] == 'P') {
        switch (data[1]) {
            case '5': return decode_pgm(data, path);
            case '2':
                throw CliError(quoted(path) + ": ASCII PGM (P2) is not supported; use binary PGM (P5)");
            case '3':
            case '6':
                throw CliError(quoted(path) + ": colour image (PPM); only greyscale images are supported");
            default: break;
        }
    }
    throw CliError(quoted(path) + ": not a PNG or PGM image");
}

Format output_format(const std::string &path) {
    if (has_suffix(path, ".png")) return Format::png;
    if (has_suffix(path, ".pgm")) return Format::pgm;
    throw CliError("output " + quoted(path) + " must end in .png or .pgm", 2);
}

void write_image(const std::string &path, const Image &img) {
    const Format f = output_format(path);
    write_file_atomically(path, f == Format::png ? encode_png(img) : encode_pgm(img));
}

}  // namespace calvane_cli
