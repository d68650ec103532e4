// TIFF through libtiff: every page is a frame of one cine. Grey of 1 to 16
// bits (min-is-white inverted to display order), RGB of 8 or 16 bits,
// palettes; strips or tiles, contiguous or separate planes, any compression
// libtiff decodes. Written as uncompressed 8-bit pages.
#include <tiffio.h>

#include <cstring>
#include <memory>

#include "internal.hpp"

namespace calvane::io::detail {

namespace {

// Holds the first libtiff error raised on one handle. Later errors are dropped, so the message
// names the first thing that went wrong.
struct TiffMessages {
    std::string first_error;
};

// user is the TiffMessages given to open_tiff. vsnprintf truncates the text to 299 characters.
// Returning 1 marks the error as handled, so libtiff does not also call its global handler.
int on_error(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
    auto *m = static_cast<TiffMessages *>(user);
    if (m->first_error.empty()) {
        char buf[300];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        m->first_error = buf;
        (void)module;
    }
    return 1;
}

// Warnings are swallowed so that libtiff prints nothing.
int on_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF *t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// The options are freed right after the open, but the handlers keep the address of msgs. msgs must
// therefore outlive the returned handle, as it does in both callers.
TiffPtr open_tiff(const std::string &path, const char *mode, TiffMessages &msgs) {
    TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(o, on_error, &msgs);
    TIFFOpenOptionsSetWarningHandlerExtR(o, on_warning, &msgs);
    TiffPtr t(TIFFOpenExt(path.c_str(), mode, o));
    TIFFOpenOptionsFree(o);
    return t;
}

// What one page declares.
struct Page {
    uint32_t w = 0, h = 0;
    // These defaults hold until describe reads the page; photometric is overwritten there in every
    // case.
    uint16_t bits = 0, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t extra = 0;
    bool alpha = false;  // the one extra sample is alpha (taken when every pixel is opaque)
    bool tiled = false;
};

// Reads the tags of the current directory. TIFFGetFieldDefaulted fills in libtiff's defaults for
// tags that are absent, while a missing width or height is left at 0.
Page describe(TIFF *t) {
    Page p;
    uint16_t *extra_types = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &p.w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &p.h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &p.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &p.spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &p.planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &p.format);
    // extra_types points into libtiff's own storage and is only read here.
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &p.extra, &extra_types);
    p.alpha = p.extra == 1 && extra_types &&
              (extra_types[0] == EXTRASAMPLE_ASSOCALPHA || extra_types[0] == EXTRASAMPLE_UNASSALPHA);
    // A missing photometric tag becomes 0xffff, which page_problem's default branch refuses.
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &p.photometric)) p.photometric = 0xffff;
    p.tiled = TIFFIsTiled(t) != 0;
    return p;
}

// Returns an empty string for a page that can be decoded, and otherwise the reason it cannot.
// Alpha counts in the spp checks: grey with alpha has spp 2 and RGB with alpha has spp 4.
std::string page_problem(const Page &p) {
    if (p.extra > 0 && !p.alpha)
        return "image has " + std::to_string(p.extra) +
               " extra channel(s) that are not alpha; only grey, RGB and palette images are supported";
    if (p.format != SAMPLEFORMAT_UINT) return "signed or floating-point samples are not supported";
    switch (p.photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            if (p.spp != 1 + p.extra)
                return "grey image with " + std::to_string(p.spp) + " samples per pixel";
            if (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8 && p.bits != 16)
                return std::to_string(p.bits) + "-bit grey is not supported (1, 2, 4, 8 or 16 bits)";
            return "";
        case PHOTOMETRIC_RGB:
            if (p.spp != 3 + p.extra) return "RGB image with " + std::to_string(p.spp) + " samples per pixel";
            if (p.bits != 8 && p.bits != 16)
                return std::to_string(p.bits) + "-bit RGB is not supported (8 or 16 bits)";
            return "";
        case PHOTOMETRIC_PALETTE:
            // A palette page must have exactly one sample, so a palette with an extra sample is
            // refused here.
            if (p.spp != 1 || (p.bits != 1 && p.bits != 2 && p.bits != 4 && p.bits != 8))
                return "palette image of " + std::to_string(p.bits) + " bits is not supported";
            return "";
        default:
            return "photometric interpretation " + std::to_string(p.photometric) +
                   " is not supported (grey, RGB or palette)";
    }
}

// The samples of one page as unsigned values, `spp` interleaved per pixel,
// each sample in `bits` bits unpacked to one value.
bool read_page(TIFF *t, const Page &p, std::vector<uint32_t> &values) {
    const size_t w = p.w, h = p.h, spp = p.spp;
    // values holds spp samples per pixel, interleaved, whatever the file's planar layout.
    values.assign(w * h * spp, 0);
    // With separate planes, each plane is read on its own and carries one sample per pixel. With
    // contiguous data, one pass carries all spp samples.
    const size_t planes = p.planar == PLANARCONFIG_SEPARATE ? spp : 1;
    const size_t per_pixel = planes == 1 ? spp : 1;  // samples per pixel in one plane's data
    // Unpacks `count` pixels of a packed row into values[dst + k*spp + plane].
    const auto unpack = [&](const uint8_t *row, size_t count, size_t y, size_t x0, size_t plane) {
        // Walks every sample of the run, whatever its bit depth; k counts samples, not bytes.
        for (size_t k = 0; k < count * per_pixel; ++k) {
            uint32_t v;
            if (p.bits == 8) {
                v = row[k];
            } else if (p.bits == 16) {
                uint16_t u;
                std::memcpy(&u, row + 2 * k, 2);  // libtiff gives native byte order
                v = u;
            } else {
                // Sub-byte samples are packed from the most significant bit. With 4 bits and k =
                // 3: bit = 12, so byte 1 is read with a shift of 8-4-4 = 0, giving its low nibble.
                const size_t bit = k * p.bits;
                v = (row[bit / 8] >> (8 - p.bits - bit % 8)) & ((1u << p.bits) - 1);
            }
            // In contiguous data, k splits into a pixel and a sample. In separate planes, every k
            // is one pixel of the given plane.
            const size_t pixel = k / per_pixel, sample = planes == 1 ? k % per_pixel : plane;
            values[((y * w) + x0 + pixel) * spp + sample] = v;
        }
    };
    if (!p.tiled) {
        std::vector<uint8_t> row(size_t(TIFFScanlineSize64(t)));
        for (size_t plane = 0; plane < planes; ++plane)
            for (size_t y = 0; y < h; ++y) {
                // Rows are read in increasing order within each plane, which is the order
                // TIFFReadScanline needs for compressed strips.
                if (TIFFReadScanline(t, row.data(), uint32_t(y), uint16_t(plane)) < 0) return false;
                unpack(row.data(), w, y, 0, plane);
            }
        return true;
    }
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    // A tiled page without a tile size is treated as unreadable.
    if (tw == 0 || th == 0) return false;
    std::vector<uint8_t> tile(size_t(TIFFTileSize64(t)));
    const size_t tile_row = size_t(TIFFTileRowSize64(t));
    for (size_t plane = 0; plane < planes; ++plane)
        for (size_t ty = 0; ty < h; ty += th)
            for (size_t tx = 0; tx < w; tx += tw) {
                if (TIFFReadTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(plane)) < 0)
                    return false;
                // Edge tiles reach past the image, so their rows are clipped to h and their
                // columns to w - tx.
                for (size_t y = ty; y < std::min(h, ty + th); ++y)
                    unpack(tile.data() + (y - ty) * tile_row, std::min<size_t>(tw, w - tx), y, tx, plane);
            }
    return true;
}

}  // namespace

// Reads a multipage TIFF as one stack in two passes. The first pass checks every frame page's tags
// and the declared size; the second decodes each page and converts it to 8-bit, deep or expanded
// palette samples. finish then builds the Stack.
Stack read_tiff(const std::string &path, const ReadOptions &opt) {
    TiffMessages msgs;
    TiffPtr t = open_tiff(path, "r", msgs);
    const auto unreadable = [&](const std::string &where) {
        fail(path,
             "unreadable TIFF" + where + (msgs.first_error.empty() ? "" : " (" + msgs.first_error + ")"));
    };
    // unreadable calls fail, which throws, so the code below always has an open handle.
    if (!t) unreadable("");
    // The frames: every page but reduced-resolution copies of another
    // (thumbnails, pyramid levels), which a filtered file would not keep
    // true anyway. A file of such pages only is read as it is.
    const tdir_t all_pages = TIFFNumberOfDirectories(t.get());
    std::vector<tdir_t> frame_pages;
    for (tdir_t i = 0; i < all_pages; ++i) {
        if (!TIFFSetDirectory(t.get(), i)) unreadable(" page " + std::to_string(i + 1));
        uint32_t type = 0;
        // A page without a SUBFILETYPE tag counts as a frame.
        if (!TIFFGetField(t.get(), TIFFTAG_SUBFILETYPE, &type) || !(type & FILETYPE_REDUCEDIMAGE))
            frame_pages.push_back(i);
    }
    if (frame_pages.empty())
        for (tdir_t i = 0; i < all_pages; ++i) frame_pages.push_back(i);
    const size_t pages = frame_pages.size();
    // Every page declared the same before any pixel is decoded.
    Page first;
    for (const tdir_t i : frame_pages) {
        if (!TIFFSetDirectory(t.get(), i)) unreadable(" page " + std::to_string(i + 1));
        const Page p = describe(t.get());
        const std::string why = page_problem(p);
        if (!why.empty())
            fail(path, (pages > 1 ? "page " + std::to_string(i + 1) + ": " : std::string()) + why);
        // Only the first frame page sets the reference tags and runs check_declared, with the
        // count of frame pages as the frame count.
        if (i == frame_pages[0]) {
            first = p;
            check_declared(path, p.w, p.h, pages, p.photometric == PHOTOMETRIC_RGB ? 3 : 1,
                           p.bits > 8 ? 2 : 1, opt);
        } else if (p.w != first.w || p.h != first.h || p.bits != first.bits ||
                   p.photometric != first.photometric) {
            fail(path, "page " + std::to_string(i + 1) + " is " + std::to_string(p.w) + "x" +
                           std::to_string(p.h) + " of " + std::to_string(p.bits) + " bits, page " +
                           std::to_string(frame_pages[0] + 1) + " is " + std::to_string(first.w) + "x" +
                           std::to_string(first.h) + " of " + std::to_string(first.bits) +
                           " bits; the frames of a cine must share one size and kind");
        }
    }
    // This is reached only when the file has no directories at all, since check_declared has not
    // run in that case.
    if (pages == 0) fail(path, "image has no frames");

    Samples s;
    s.width = int32_t(first.w);
    s.height = int32_t(first.h);
    s.frames = int32_t(pages);
    // Palette pages are expanded to RGB below, so they count as 3 channels here.
    s.channels =
        first.photometric == PHOTOMETRIC_MINISBLACK || first.photometric == PHOTOMETRIC_MINISWHITE ? 1 : 3;
    s.bits = first.bits;
    // More than 8 bits per sample keeps the raw values for finish to window.
    s.deep = first.bits > 8;
    const size_t n = size_t(first.w) * first.h;
    std::vector<uint32_t> values;
    // The second pass reuses values for every page; palette, deep and 8-bit samples are appended
    // page after page.
    for (const tdir_t i : frame_pages) {
        TIFFSetDirectory(t.get(), i);
        // Pages agree in size and kind, not necessarily in layout (strips or
        // tiles, interleaved or separate planes): each is read with its own.
        const Page p = describe(t.get());
        if (!read_page(t.get(), p, values)) unreadable(pages > 1 ? " page " + std::to_string(i + 1) : "");
        if (p.alpha) {
            // Opaque everywhere, or refused: a transparent pixel's look is
            // not in the file. Then the alpha goes.
            const size_t spp = p.spp, base = spp - 1;
            // Opaque means every bit of the sample is set: 255 at 8 bits, 65535 at 16.
            const uint32_t opaque = p.bits >= 32 ? 0xffffffffu : (1u << p.bits) - 1;
            size_t transparent = 0;
            for (size_t k = 0; k < n; ++k) transparent += values[k * spp + base] != opaque;
            if (transparent)
                fail(path, (pages > 1 ? "page " + std::to_string(i + 1) + ": " : std::string()) +
                               "image has an alpha channel with " + std::to_string(transparent) + " of " +
                               std::to_string(n) + " pixels not opaque; only opaque images are supported");
            // The alpha sample is compacted out in place. The destination index k*base+c never
            // exceeds the source index k*spp+c, so a forward pass never overwrites a sample it has
            // yet to read.
            for (size_t k = 0; k < n; ++k)
                for (size_t c = 0; c < base; ++c) values[k * base + c] = values[k * spp + c];
            values.resize(n * base);
        }
        if (first.photometric == PHOTOMETRIC_PALETTE) {
            uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
            // Colour map entries are 16-bit, and >> 8 keeps the high byte: 0xffff becomes 255.
            if (!TIFFGetField(t.get(), TIFFTAG_COLORMAP, &r, &g, &b)) unreadable(" (no colour map)");
            for (size_t k = 0; k < n; ++k) {
                // A 1 to 8 bit index unpacks to at most 2^bits - 1, which bounds idx.
                const uint32_t idx = values[k];  // below 2^bits by construction
                s.u8.push_back(uint8_t(r[idx] >> 8));
                s.u8.push_back(uint8_t(g[idx] >> 8));
                s.u8.push_back(uint8_t(b[idx] >> 8));
            }
        } else if (s.deep) {
            // Deep grey and 16-bit RGB are both kept raw; RGB stays interleaved for finish.
            s.deep_values.insert(s.deep_values.end(), values.begin(), values.end());
        } else {
            // Scales n-bit samples to 0..255 with truncation. 1-bit gives 0 or 255, 4-bit 7 gives
            // 7*255/15 = 119, and 8-bit values pass through unchanged.
            const uint32_t maxv = (1u << first.bits) - 1;
            for (uint32_t v : values) s.u8.push_back(uint8_t(v * 255 / maxv));
        }
    }
    // After expansion, palette samples are 8-bit RGB, so 8 bits is the reported depth.
    if (first.photometric == PHOTOMETRIC_PALETTE) s.bits = 8;
    Stack out;
    out.source_format = Format::tiff;
    // MINISWHITE is not flipped here; finish inverts it after windowing.
    const bool inverted = first.photometric == PHOTOMETRIC_MINISWHITE;
    out.photometric = inverted                                   ? "MINISWHITE"
                      : first.photometric == PHOTOMETRIC_RGB     ? "RGB"
                      : first.photometric == PHOTOMETRIC_PALETTE ? "PALETTE COLOR"
                                                                 : "MONOCHROME2";
    finish(std::move(s), out, opt, inverted);
    return out;
}

// Writes s to the path tmp as uncompressed 8-bit pages, one per frame. name is used only in error
// messages.
void write_tiff(const std::string &tmp, const Stack &s, const std::string &name) {
    TiffMessages msgs;
    TiffPtr t = open_tiff(tmp, "w", msgs);
    const auto failed = [&] {
        fail(name, "cannot write TIFF" + (msgs.first_error.empty() ? "" : " (" + msgs.first_error + ")"));
    };
    if (!t) failed();
    const uint16_t spp = s.is_colour() ? 3 : 1;
    for (int32_t i = 0; i < s.frames; ++i) {
        TIFF *tf = t.get();
        // Pages are marked as parts of a multipage file only when there is more than one frame.
        TIFFSetField(tf, TIFFTAG_SUBFILETYPE, s.frames > 1 ? FILETYPE_PAGE : 0);
        TIFFSetField(tf, TIFFTAG_IMAGEWIDTH, uint32_t(s.width));
        TIFFSetField(tf, TIFFTAG_IMAGELENGTH, uint32_t(s.height));
        TIFFSetField(tf, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tf, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(tf, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tf, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tf, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tf, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tf, 0));
        // PAGENUMBER stores the zero-based page index and the page total.
        if (s.frames > 1) TIFFSetField(tf, TIFFTAG_PAGENUMBER, uint16_t(i), uint16_t(s.frames));
        std::vector<uint8_t> frame = output_frame(s, i);
        const size_t stride = size_t(s.width) * spp;
        for (int32_t y = 0; y < s.height; ++y)
            if (TIFFWriteScanline(tf, frame.data() + size_t(y) * stride, uint32_t(y), 0) < 0) failed();
        if (!TIFFWriteDirectory(tf)) failed();
    }
    // Releasing the pointer stops unique_ptr from closing the handle a second time. Flushing
    // before the close lets any write error land in msgs while it can still be checked.
    TIFF *raw = t.release();
    TIFFFlush(raw);
    const bool bad = !msgs.first_error.empty();
    TIFFClose(raw);
    if (bad) failed();
}

}  // namespace calvane::io::detail
