// PNG through libpng: grey of 1 to 16 bits, RGB of 8 or 16 bits, palettes.
// Alpha and transparency (tRNS) are refused: what a transparent pixel
// should look like is not in the file. An animated PNG is refused as a
// whole, never read as its first frame.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "internal.hpp"

namespace calvane::io::detail {

namespace {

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
    bool transparency = false;
    png_color palette[256] = {};
    int palette_size = 0;
};

// Phase 1: header and transforms. Returns 0 on success.
int png_begin(png_structp png, png_infop info, PngInfo *pi) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_read_info(png, info);
    png_get_IHDR(png, info, &pi->width, &pi->height, &pi->bit_depth, &pi->color_type, nullptr, nullptr, nullptr);
    pi->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (pi->color_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp pal = nullptr;
        int n = 0;
        if (png_get_PLTE(png, info, &pal, &n) == PNG_INFO_PLTE)
            for (int i = 0; i < n && i < 256; ++i) pi->palette[pi->palette_size++] = pal[i];
        png_set_packing(png);  // indices of 1, 2 or 4 bits to one byte each, unscaled
    } else if (pi->color_type == PNG_COLOR_TYPE_GRAY && pi->bit_depth < 8) {
        png_set_expand_gray_1_2_4_to_8(png);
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

int png_encode(png_structp png, png_infop info, int w, int h, int colour, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return 1;
    png_set_IHDR(png, info, w, h, 8, colour ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return 0;
}

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The frame count of an animated PNG (its acTL chunk, which comes before the
// first IDAT), or 0.
uint32_t animation_frames(const std::vector<uint8_t> &d) {
    size_t pos = 8;
    while (d.size() - pos >= 12) {
        const uint32_t len = be32(&d[pos]);
        const uint8_t *type = &d[pos + 4];
        if (std::memcmp(type, "IDAT", 4) == 0) return 0;
        if (std::memcmp(type, "acTL", 4) == 0) return len >= 4 && d.size() - pos >= 12 ? std::max(be32(&d[pos + 8]), 2u) : 2u;
        if (len > d.size() - pos - 12) return 0;
        pos += 12 + size_t(len);
    }
    return 0;
}

}  // namespace

Stack decode_png(const std::vector<uint8_t> &data, const std::string &name, const ReadOptions &opt) {
    if (const uint32_t n = animation_frames(data))
        fail(name, "animated PNG (" + std::to_string(n) +
                       " frames) is not supported; convert it to a multi-page TIFF, a multi-image PGM or DICOM");
    PngIo io;
    io.in = &data;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, png_error_fn, png_warning_fn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        fail(name, "out of memory");
    }
    png_set_read_fn(png, &io, png_read_fn);

    PngInfo pi;
    std::string problem;
    Samples s;
    std::vector<uint8_t> raw;
    try {
        if (png_begin(png, info, &pi)) {
            problem = std::string("unreadable PNG (") + io.msg + ")";
        } else if (pi.color_type & PNG_COLOR_MASK_ALPHA) {
            problem = std::string("image has an alpha channel (") +
                      (pi.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey+alpha" : "RGBA") +
                      "); only opaque images are supported";
        } else if (pi.transparency) {
            problem = "image has transparency (a tRNS chunk); only opaque images are supported";
        } else {
            const int channels = pi.color_type == PNG_COLOR_TYPE_GRAY ? 1 : 3;
            const int bps = pi.bit_depth == 16 ? 2 : 1;
            check_declared(name, pi.width, pi.height, 1, channels, bps, opt);
            const size_t rowbytes = png_get_rowbytes(png, info);
            const size_t stored_channels = pi.color_type == PNG_COLOR_TYPE_PALETTE ? 1 : size_t(channels);
            if (rowbytes != size_t(pi.width) * stored_channels * size_t(bps)) {
                problem = "unexpected PNG row layout";
            } else {
                raw.resize(rowbytes * pi.height);
                std::vector<png_bytep> rows(pi.height);
                for (png_uint_32 y = 0; y < pi.height; ++y) rows[y] = raw.data() + y * rowbytes;
                if (png_finish(png, info, rows.data())) problem = std::string("unreadable PNG (") + io.msg + ")";
            }
            s.channels = channels;
        }
    } catch (...) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    if (!problem.empty()) fail(name, problem);

    s.width = int32_t(pi.width);
    s.height = int32_t(pi.height);
    s.frames = 1;
    s.bits = pi.bit_depth;
    Stack out;
    out.source_format = Format::png;
    if (pi.color_type == PNG_COLOR_TYPE_PALETTE) {
        s.u8.resize(raw.size() * 3);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] >= pi.palette_size) fail(name, "unreadable PNG (palette index out of range)");
            const png_color &c = pi.palette[raw[i]];
            s.u8[3 * i] = c.red;
            s.u8[3 * i + 1] = c.green;
            s.u8[3 * i + 2] = c.blue;
        }
        s.bits = 8;
        out.photometric = "PALETTE COLOR";
    } else if (pi.bit_depth == 16) {
        s.deep = true;
        s.deep_values.resize(raw.size() / 2);
        for (size_t i = 0; i < s.deep_values.size(); ++i) s.deep_values[i] = int32_t(raw[2 * i]) << 8 | raw[2 * i + 1];
        out.photometric = s.channels == 1 ? "MONOCHROME2" : "RGB";
    } else {
        s.u8 = std::move(raw);
        out.photometric = s.channels == 1 ? "MONOCHROME2" : "RGB";
    }
    finish(std::move(s), out, opt, false);
    return out;
}

std::vector<uint8_t> encode_png(const Stack &s) {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> pixels = output_frame(s, 0);
    const size_t stride = s.is_colour() ? 3 * size_t(s.width) : size_t(s.width);
    std::vector<png_bytep> rows(s.height);
    for (int y = 0; y < s.height; ++y) rows[y] = const_cast<png_bytep>(pixels.data()) + size_t(y) * stride;
    PngIo io;
    io.out = &out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, png_error_fn, png_warning_fn);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        throw Error("out of memory");
    }
    png_set_write_fn(png, &io, png_write_fn, png_flush_fn);
    const int failed = png_encode(png, info, s.width, s.height, s.is_colour(), rows.data());
    png_destroy_write_struct(&png, &info);
    if (failed) throw Error(std::string("cannot encode PNG (") + io.msg + ")");
    return out;
}

}  // namespace calvane::io::detail
