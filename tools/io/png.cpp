// PNG through libpng: grey of 1 to 16 bits, RGB of 8 or 16 bits, palettes.
// An alpha channel or transparency (tRNS) is taken when every pixel is
// opaque (exporters often write RGBA of opaque pixels) and dropped; a
// transparent pixel is refused: what it should look like is not in the
// file. An animated PNG is a cine: every frame composed as a player shows
// it, never its first frame alone.
#include <png.h>
#include <zlib.h>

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
    png_get_IHDR(png, info, &pi->width, &pi->height, &pi->bit_depth, &pi->color_type, nullptr, nullptr,
                 nullptr);
    pi->transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (pi->transparency) {
        // As an alpha channel (palettes and grey below 8 bits expanded with
        // it), checked for opacity once decoded.
        png_set_tRNS_to_alpha(png);
    } else if (pi->color_type == PNG_COLOR_TYPE_PALETTE) {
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

uint32_t be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The frame count of an animated PNG (its acTL chunk, which comes before the
// first IDAT), or 0.
uint32_t animation_frames(const std::vector<uint8_t> &d) {
    size_t pos = 8;
    while (d.size() - pos >= 12) {
        const uint32_t len = be32(&d[pos]);
        const uint8_t *type = &d[pos + 4];
        if (std::memcmp(type, "IDAT", 4) == 0) return 0;
        if (std::memcmp(type, "acTL", 4) == 0)
            return len >= 4 && d.size() - pos >= 12 ? std::max(be32(&d[pos + 8]), 2u) : 2u;
        if (len > d.size() - pos - 12) return 0;
        pos += 12 + size_t(len);
    }
    return 0;
}

// Pixels of `colour_bytes` followed by one alpha sample of `bps` bytes:
// "" with the alpha dropped in place when every pixel is opaque, else the
// reason the image is refused.
std::string drop_opaque_alpha(std::vector<uint8_t> &raw, size_t pixels, size_t colour_bytes, size_t bps,
                              const PngInfo &pi) {
    const size_t step = colour_bytes + bps;
    size_t transparent = 0;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t *a = &raw[i * step + colour_bytes];
        transparent += a[0] != 0xff || (bps == 2 && a[1] != 0xff);
    }
    if (transparent) {
        const std::string where =
            pi.transparency ? std::string("transparency (a tRNS chunk)")
                            : std::string("an alpha channel (") +
                                  (pi.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey+alpha" : "RGBA") + ")";
        return "image has " + where + " with " + std::to_string(transparent) + " of " +
               std::to_string(pixels) + " pixels not opaque; only opaque images are supported";
    }
    for (size_t i = 0; i < pixels; ++i) std::memmove(&raw[i * colour_bytes], &raw[i * step], colour_bytes);
    raw.resize(pixels * colour_bytes);
    return "";
}

// One PNG image's samples (one frame), before the common rules.
Samples png_samples(const std::vector<uint8_t> &data, const std::string &name, const ReadOptions &opt,
                    std::string &photometric) {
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
    bool alpha = false, indexed = false;  // set once the header is read
    try {
        if (png_begin(png, info, &pi)) {
            problem = std::string("unreadable PNG (") + io.msg + ")";
        } else {
            alpha = (pi.color_type & PNG_COLOR_MASK_ALPHA) || pi.transparency;
            indexed = pi.color_type == PNG_COLOR_TYPE_PALETTE && !pi.transparency;
            const int channels =
                pi.color_type == PNG_COLOR_TYPE_GRAY || pi.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3;
            const int bps = pi.bit_depth == 16 ? 2 : 1;
            check_declared(name, pi.width, pi.height, 1, channels, bps, opt);
            const size_t rowbytes = png_get_rowbytes(png, info);
            const size_t stored_channels = indexed ? 1 : size_t(channels) + (alpha ? 1 : 0);
            if (rowbytes != size_t(pi.width) * stored_channels * size_t(bps)) {
                problem = "unexpected PNG row layout";
            } else {
                raw.resize(rowbytes * pi.height);
                std::vector<png_bytep> rows(pi.height);
                for (png_uint_32 y = 0; y < pi.height; ++y) rows[y] = raw.data() + y * rowbytes;
                if (png_finish(png, info, rows.data()))
                    problem = std::string("unreadable PNG (") + io.msg + ")";
                else if (alpha)
                    problem = drop_opaque_alpha(raw, size_t(pi.width) * pi.height, size_t(channels) * bps,
                                                size_t(bps), pi);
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
    if (indexed) {
        s.u8.resize(raw.size() * 3);
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] >= pi.palette_size) fail(name, "unreadable PNG (palette index out of range)");
            const png_color &c = pi.palette[raw[i]];
            s.u8[3 * i] = c.red;
            s.u8[3 * i + 1] = c.green;
            s.u8[3 * i + 2] = c.blue;
        }
        s.bits = 8;
        photometric = "PALETTE COLOR";
    } else if (pi.bit_depth == 16) {
        s.deep = true;
        s.deep_values.resize(raw.size() / 2);
        for (size_t i = 0; i < s.deep_values.size(); ++i)
            s.deep_values[i] = int32_t(raw[2 * i]) << 8 | raw[2 * i + 1];
        photometric = s.channels == 1 ? "MONOCHROME2" : "RGB";
    } else {
        s.u8 = std::move(raw);
        photometric = pi.color_type == PNG_COLOR_TYPE_PALETTE ? "PALETTE COLOR"
                      : s.channels == 1                       ? "MONOCHROME2"
                                                              : "RGB";
        if (pi.color_type == PNG_COLOR_TYPE_PALETTE) s.bits = 8;
    }
    return s;
}

std::vector<uint8_t> png_chunk(const char *type, const uint8_t *data, size_t n) {
    std::vector<uint8_t> c(12 + n);
    for (int k = 0; k < 4; ++k) c[size_t(k)] = uint8_t(n >> (24 - 8 * k));
    std::memcpy(&c[4], type, 4);
    if (n) std::memcpy(&c[8], data, n);
    const uLong crc = crc32(0, &c[4], uInt(4 + n));
    for (int k = 0; k < 4; ++k) c[8 + n + size_t(k)] = uint8_t(crc >> (24 - 8 * k));
    return c;
}

// An animated PNG: every frame (fcTL + IDAT or fdAT) decoded as a PNG of its
// own and drawn onto the canvas as the format says (region, then disposal);
// the canvas after each frame is one frame of the cine. A default image that
// is not part of the animation is skipped, as players do. Transparency is
// refused as for still images, so blending over is plain replacement.
Stack decode_apng(const std::vector<uint8_t> &d, const std::string &name, const ReadOptions &opt) {
    struct Frame {
        uint32_t w = 0, h = 0, x = 0, y = 0;
        uint8_t dispose = 0;
        std::vector<uint8_t> data;
    };
    std::vector<uint8_t> ihdr, head;  // IHDR's data; the chunks every frame needs (PLTE, ...)
    std::vector<Frame> frames;
    uint32_t declared = 0;
    bool seen_idat = false;
    for (size_t pos = 8;;) {
        if (d.size() - pos < 12) fail(name, "unreadable PNG (file is truncated)");
        const uint32_t len = be32(&d[pos]);
        if (len > d.size() - pos - 12) fail(name, "unreadable PNG (file is truncated)");
        const char *type = reinterpret_cast<const char *>(&d[pos + 4]);
        const uint8_t *data = &d[pos + 8];
        pos += 12 + size_t(len);
        const auto is = [&](const char *t) { return std::memcmp(type, t, 4) == 0; };
        if (is("IEND")) break;
        if (is("IHDR") && len == 13) {
            ihdr.assign(data, data + 13);
        } else if (is("acTL") && len >= 4) {
            declared = be32(data);
        } else if (is("fcTL")) {
            if (len < 26) fail(name, "unreadable PNG (short fcTL chunk)");
            Frame f;
            f.w = be32(data + 4);
            f.h = be32(data + 8);
            f.x = be32(data + 12);
            f.y = be32(data + 16);
            f.dispose = data[24];
            frames.push_back(std::move(f));
        } else if (is("IDAT")) {
            // Part of the animation only when an fcTL came before it.
            if (!seen_idat && frames.size() == 1)
                frames[0].data.insert(frames[0].data.end(), data, data + len);
            if (!frames.empty() && frames.size() != 1)
                fail(name, "unreadable PNG (IDAT after the first frame)");
        } else if (is("fdAT")) {
            if (frames.empty() || len < 4) fail(name, "unreadable PNG (fdAT before its fcTL)");
            frames.back().data.insert(frames.back().data.end(), data + 4, data + len);
        } else if (!seen_idat) {  // PLTE and the like, wherever the first fcTL is
            head.insert(head.end(), d.begin() + long(pos - 12 - len), d.begin() + long(pos));
        }
        seen_idat = seen_idat || is("IDAT");
    }
    if (ihdr.size() != 13) fail(name, "unreadable PNG (no IHDR chunk)");
    const uint32_t cw = be32(&ihdr[0]), ch = be32(&ihdr[4]);
    if (frames.size() != declared || declared == 0)
        fail(name, "animated PNG declares " + std::to_string(declared) + " frames and holds " +
                       std::to_string(frames.size()));
    const int colour_type = ihdr[9];
    check_declared(name, cw, ch, frames.size(), colour_type == 0 ? 1 : 3, ihdr[8] == 16 ? 2 : 1, opt);
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        if (f.w == 0 || f.h == 0 || f.x > cw || f.y > ch || f.w > cw - f.x || f.h > ch - f.y ||
            f.data.empty() || (i == 0 && (f.w != cw || f.h != ch)))
            fail(name,
                 "unreadable PNG (frame " + std::to_string(i + 1) + " lies outside the image or is empty)");
    }

    // Each frame as a PNG of its own size; its pixels onto the canvas.
    ReadOptions sub = opt;
    sub.frame_size_problem = nullptr;  // a frame's region may be small; the canvas was checked
    Samples all;
    all.width = int32_t(cw);
    all.height = int32_t(ch);
    std::vector<int32_t> canvas, saved;
    std::string photometric;
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame &f = frames[i];
        std::vector<uint8_t> one(sig, sig + 8), h = ihdr;
        for (int k = 0; k < 4; ++k)
            h[size_t(k)] = uint8_t(f.w >> (24 - 8 * k)), h[size_t(4 + k)] = uint8_t(f.h >> (24 - 8 * k));
        for (const auto &c : {png_chunk("IHDR", h.data(), 13), head,
                              png_chunk("IDAT", f.data.data(), f.data.size()), png_chunk("IEND", nullptr, 0)})
            one.insert(one.end(), c.begin(), c.end());
        Samples s = png_samples(one, name, sub, photometric);
        if (i == 0) {
            all.channels = s.channels;
            all.bits = s.bits;
            all.deep = s.deep;
            canvas.assign(size_t(cw) * ch * size_t(s.channels), 0);
        }
        const size_t nc = size_t(all.channels);
        if (f.dispose == 2) saved = canvas;
        for (uint32_t y = 0; y < f.h; ++y)
            for (size_t k = 0; k < size_t(f.w) * nc; ++k) {
                const size_t src = size_t(y) * f.w * nc + k, dst = (size_t(f.y + y) * cw + f.x) * nc + k;
                canvas[dst] = s.deep ? s.deep_values[src] : int32_t(s.u8[src]);
            }
        if (all.deep)
            all.deep_values.insert(all.deep_values.end(), canvas.begin(), canvas.end());
        else
            all.u8.insert(all.u8.end(), canvas.begin(), canvas.end());
        if (f.dispose == 1 || (f.dispose == 2 && i == 0)) {  // the region back to transparent black
            for (uint32_t y = 0; y < f.h; ++y)
                std::fill_n(canvas.begin() + long((size_t(f.y + y) * cw + f.x) * nc), size_t(f.w) * nc, 0);
        } else if (f.dispose == 2) {
            canvas = saved;
        }
    }
    all.frames = int32_t(frames.size());
    Stack out;
    out.source_format = Format::png;
    out.photometric = photometric;
    finish(std::move(all), out, opt, false);
    return out;
}

}  // namespace

Stack decode_png(const std::vector<uint8_t> &data, const std::string &name, const ReadOptions &opt) {
    if (animation_frames(data)) return decode_apng(data, name, opt);
    std::string photometric;
    Samples s = png_samples(data, name, opt, photometric);
    Stack out;
    out.source_format = Format::png;
    out.photometric = photometric;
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
