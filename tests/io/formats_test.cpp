// The same rules for every format: cines through PGM and TIFF keep every
// frame, deep samples go through a window, colour keeps its coloured pixels,
// and what cannot be kept stops the tool before it writes.
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "calvane_io.hpp"
#include "cli_helpers.hpp"
#include "fixtures.hpp"
#include "testframes.hpp"

using namespace io_test;
using cli_test::PngFixture;
using cli_test::read_bytes;
using cli_test::RunResult;
using cli_test::TempDir;
using cli_test::write_bytes;
namespace io = calvane::io;

namespace {

constexpr int W = 48, H = 40;

std::vector<uint8_t> frame(uint32_t seed) { return calvane_test::speckle_frame(W, H, seed); }

std::vector<uint8_t> pgm_cine(const std::vector<std::vector<uint8_t>> &frames) {
    std::vector<uint8_t> out;
    for (const auto &f : frames) {
        const std::string hdr = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n255\n";
        out.insert(out.end(), hdr.begin(), hdr.end());
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Every page of a TIFF, read with libtiff directly (8-bit grey pages).
std::vector<std::vector<uint8_t>> tiff_pages(const std::string &path) {
    std::vector<std::vector<uint8_t>> pages;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return pages;
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        std::vector<uint8_t> p(size_t(w) * h);
        for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, p.data() + size_t(y) * w, y, 0);
        pages.push_back(p);
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

TEST(Cine, PgmAndTiffKeepEveryFrame) {
    TempDir dir;
    std::vector<std::vector<uint8_t>> frames, expect;
    for (uint32_t i = 0; i < 5; ++i) {
        frames.push_back(frame(100 + i));
        expect.push_back(filtered(frames.back(), W, H));
    }
    write_bytes(dir.file("cine.pgm"), pgm_cine(frames));
    // PGM -> TIFF: five pages, each the filtered frame.
    RunResult r = run_tool_standard({"filter", dir.file("cine.pgm"), dir.file("cine.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tiff_pages(dir.file("cine.tif")), expect);
    // TIFF made elsewhere (LZW, strips of 7 rows) -> PGM: five images back to back.
    std::vector<uint16_t> samples;
    for (const auto &f : frames) samples.insert(samples.end(), f.begin(), f.end());
    write_tiff(dir.file("lzw.tiff"), W, H, 5, 1, 8, samples);
    r = run_tool_standard({"filter", dir.file("lzw.tiff"), dir.file("back.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_bytes(dir.file("back.pgm")), pgm_cine(expect));
    // --format overrides the name.
    r = run_tool_standard({"filter", dir.file("cine.pgm"), dir.file("cine.out"), "--format", "tiff"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tiff_pages(dir.file("cine.out")), expect);
}

TEST(Cine, OneFrameFormatsStopBeforeWriting) {
    TempDir dir;
    write_bytes(dir.file("cine.pgm"), pgm_cine({frame(1), frame(2), frame(3)}));
    // A damaged animated PNG: the real file's first chunks, with an acTL
    // chunk that says 5 frames and no frame control.
    std::vector<uint8_t> png = cli_test::read_bytes([&] {
        cli_test::write_bytes(dir.file("one.png"),
                              io::encode(io::make_grey_stack(W, H, 1, frame(4)), io::Format::png));
        return dir.file("one.png");
    }());
    std::vector<uint8_t> actl = {0, 0, 0, 8, 'a', 'c', 'T', 'L', 0, 0, 0, 5, 0, 0, 0, 0};
    const uLong crc = crc32(0, actl.data() + 4, 12);
    for (int s : {24, 16, 8, 0}) actl.push_back(uint8_t(crc >> s));
    png.insert(png.begin() + 33, actl.begin(), actl.end());  // after the signature and IHDR
    write_bytes(dir.file("anim.png"), png);
    std::remove(dir.file("one.png").c_str());

    struct Case {
        std::string in, out, message;
    };
    const std::vector<Case> cases = {
        {"cine.pgm", "out.png",
         "3 frames cannot be written as PNG, which holds one image; write PGM, TIFF or DICOM"},
        {"anim.png", "out.pgm", "animated PNG declares 5 frames and holds 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const auto before = dir.listing();
        const RunResult r = run_tool_standard({"filter", dir.file(c.in), dir.file(c.out)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        EXPECT_EQ(dir.listing(), before);
    }
}

// The chunks of a PNG, without the signature: type and data.
std::vector<std::pair<std::string, std::vector<uint8_t>>> png_chunks(const std::vector<uint8_t> &png) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    for (size_t pos = 8; pos + 12 <= png.size();) {
        const size_t len =
            size_t(png[pos]) << 24 | size_t(png[pos + 1]) << 16 | size_t(png[pos + 2]) << 8 | png[pos + 3];
        out.emplace_back(
            std::string(png.begin() + long(pos + 4), png.begin() + long(pos + 8)),
            std::vector<uint8_t>(png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len)));
        pos += 12 + len;
    }
    return out;
}

void put_chunk(std::vector<uint8_t> &png, const std::string &type, std::vector<uint8_t> data) {
    const uint32_t n = uint32_t(data.size());
    for (int k : {24, 16, 8, 0}) png.push_back(uint8_t(n >> k));
    std::vector<uint8_t> td(type.begin(), type.end());
    td.insert(td.end(), data.begin(), data.end());
    png.insert(png.end(), td.begin(), td.end());
    const uLong crc = crc32(0, td.data(), uInt(td.size()));
    for (int k : {24, 16, 8, 0}) png.push_back(uint8_t(crc >> k));
}

std::vector<uint8_t> be32s(std::initializer_list<uint32_t> vs) {
    std::vector<uint8_t> b;
    for (uint32_t v : vs)
        for (int k : {24, 16, 8, 0}) b.push_back(uint8_t(v >> k));
    return b;
}

// An animated PNG is a cine: a full first frame, a region that is disposed
// to black after it is shown, another region drawn over what remains; every
// frame is the canvas as a player shows it, and every one is filtered.
TEST(Cine, AnimatedPngKeepsEveryFrameAsShown) {
    TempDir dir;
    struct Part {
        uint32_t w, h, x, y;
        uint8_t dispose;
        std::vector<uint8_t> pixels;
    };
    const std::vector<uint8_t> b = frame(41), c = frame(42);
    const std::vector<Part> parts = {
        {W, H, 0, 0, 0, frame(40)},
        {20, 10, 4, 3, 1, {b.begin(), b.begin() + 200}},
        {16, 12, 30, 25, 0, {c.begin(), c.begin() + 192}},
    };
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint32_t seq = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part &p = parts[i];
        const auto chunks = png_chunks(
            io::encode(io::make_grey_stack(int32_t(p.w), int32_t(p.h), 1, p.pixels), io::Format::png));
        if (i == 0) {
            put_chunk(png, "IHDR", chunks.front().second);
            put_chunk(png, "acTL", be32s({uint32_t(parts.size()), 0}));
        }
        std::vector<uint8_t> fctl = be32s({seq++, p.w, p.h, p.x, p.y});
        fctl.insert(fctl.end(), {0, 1, 0, 10, p.dispose, 0});
        put_chunk(png, "fcTL", fctl);
        for (const auto &[type, data] : chunks) {
            if (type != "IDAT") continue;
            if (i == 0) {
                put_chunk(png, "IDAT", data);
            } else {
                std::vector<uint8_t> fd = be32s({seq++});
                fd.insert(fd.end(), data.begin(), data.end());
                put_chunk(png, "fdAT", fd);
            }
        }
    }
    put_chunk(png, "IEND", {});
    write_bytes(dir.file("anim.png"), png);

    // The canvas after each frame, by hand.
    std::vector<uint8_t> canvas(size_t(W) * H, 0), expect;
    for (const Part &p : parts) {
        for (uint32_t y = 0; y < p.h; ++y)
            std::copy_n(p.pixels.begin() + long(y * p.w), p.w, canvas.begin() + long((p.y + y) * W + p.x));
        expect.insert(expect.end(), canvas.begin(), canvas.end());
        if (p.dispose == 1)
            for (uint32_t y = 0; y < p.h; ++y)
                std::fill_n(canvas.begin() + long((p.y + y) * W + p.x), p.w, 0);
    }
    const io::Stack s = io::read(dir.file("anim.png"));
    ASSERT_EQ(s.frames, 3);
    EXPECT_EQ(s.grey, expect);

    const RunResult r = run_tool_standard({"filter", dir.file("anim.png"), dir.file("anim.tif")});
    ASSERT_EQ(r.status, 0) << r.err;
    const io::Stack back = io::read(dir.file("anim.tif"));
    ASSERT_EQ(back.frames, 3);
    for (int f = 0; f < 3; ++f)
        EXPECT_EQ(std::vector<uint8_t>(back.frame(f), back.frame(f) + W * H),
                  filtered({expect.begin() + f * W * H, expect.begin() + (f + 1) * W * H}, W, H))
            << "frame " << f;
    const RunResult one = run_tool_standard({"filter", dir.file("anim.png"), dir.file("still.png")});
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.err.find("3 frames cannot be written as PNG"), std::string::npos) << one.err;
}

// A palette animation whose first fcTL comes before its PLTE (the order the
// format allows): every frame is looked up in the one palette.
TEST(Cine, AnimatedPngPaletteAfterFrameControl) {
    TempDir dir;
    const uint32_t w = 20, h = 16;
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    put_chunk(png, "IHDR", {0, 0, 0, uint8_t(w), 0, 0, 0, uint8_t(h), 8, 3, 0, 0, 0});
    put_chunk(png, "acTL", be32s({2, 0}));
    std::vector<uint8_t> fctl = be32s({0, w, h, 0, 0});
    fctl.insert(fctl.end(), {0, 1, 0, 10, 0, 0});
    put_chunk(png, "fcTL", fctl);
    put_chunk(png, "PLTE", {0, 0, 0, 90, 90, 90, 250, 20, 30});  // black, grey, red
    std::vector<uint8_t> expect;
    for (uint32_t f = 0; f < 2; ++f) {
        std::vector<uint8_t> raw;
        for (uint32_t y = 0; y < h; ++y) {
            raw.push_back(0);  // filter type none
            for (uint32_t x = 0; x < w; ++x) {
                const uint8_t e = uint8_t((x + y + f) % 3);
                raw.push_back(e);
                const uint8_t rgb[3][3] = {{0, 0, 0}, {90, 90, 90}, {250, 20, 30}};
                expect.insert(expect.end(), rgb[e], rgb[e] + 3);
            }
        }
        std::vector<uint8_t> z(compressBound(uLong(raw.size())));
        uLongf zn = uLongf(z.size());
        ASSERT_EQ(compress(z.data(), &zn, raw.data(), uLong(raw.size())), Z_OK);
        z.resize(zn);
        if (f == 0) {
            put_chunk(png, "IDAT", z);
        } else {
            std::vector<uint8_t> fc = be32s({1, w, h, 0, 0});
            fc.insert(fc.end(), {0, 1, 0, 10, 0, 0});
            put_chunk(png, "fcTL", fc);
            std::vector<uint8_t> fd = be32s({2});
            fd.insert(fd.end(), z.begin(), z.end());
            put_chunk(png, "fdAT", fd);
        }
    }
    put_chunk(png, "IEND", {});
    write_bytes(dir.file("pal.png"), png);
    const io::Stack s = io::read(dir.file("pal.png"));
    ASSERT_EQ(s.frames, 2);
    ASSERT_TRUE(s.is_colour());
    EXPECT_EQ(s.rgb, expect);
}

uint8_t window8(double v, double lo, double hi) {
    return uint8_t(std::clamp(std::nearbyint((v - lo) * 255.0 / (hi - lo)), 0.0, 255.0));
}

// 12-bit data in a 16-bit PNG (and TIFF) comes out with its contrast, not
// nearly black: min..max of the stored values, or --window.
TEST(Depth, DeepSamplesGoThroughAWindow) {
    TempDir dir;
    const std::vector<uint8_t> base = frame(7);
    std::vector<uint16_t> values;
    PngFixture f{W, H, 16, PNG_COLOR_TYPE_GRAY, false, {}, {}};
    for (size_t i = 0; i < base.size(); ++i) {
        const uint16_t v = uint16_t(base[i] * 15 + 17);  // up to 3842: 12 bits
        values.push_back(v);
        f.rows.push_back(uint8_t(v >> 8));
        f.rows.push_back(uint8_t(v));
    }
    cli_test::write_png_fixture(dir.file("deep.png"), f);
    write_tiff(dir.file("deep.tif"), W, H, 1, 1, 16, values);
    const double lo = *std::min_element(values.begin(), values.end());
    const double hi = *std::max_element(values.begin(), values.end());
    struct Case {
        std::string in;
        std::vector<std::string> opts;
        double lo, hi;
        std::string said;
    };
    const std::string minmax = std::to_string(int(lo)) + ":" + std::to_string(int(hi));
    const std::vector<Case> cases = {
        {"deep.png",
         {},
         lo,
         hi,
         "16-bit values mapped to 8 bits through the window " + minmax + " (min..max of the stored values)"},
        {"deep.tif", {}, lo, hi, "through the window " + minmax + " (min..max"},
        {"deep.png", {"--window", "500:2000"}, 500, 2000, "through the window 500:2000 (--window)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::vector<uint8_t> display;
        for (uint16_t v : values) display.push_back(window8(v, c.lo, c.hi));
        std::vector<std::string> args{"filter", dir.file(c.in), dir.file("out.pgm")};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        const RunResult r = run_tool_standard(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_EQ(io::read(dir.file("out.pgm")).grey, filtered(display, W, H));
    }
    // --window on 8-bit samples: they are taken as they are, and the tool
    // says that the option was not used.
    cli_test::write_bytes(dir.file("grey8.png"),
                          io::encode(io::make_grey_stack(W, H, 1, base), io::Format::png));
    const RunResult r8 =
        run_tool_standard({"filter", dir.file("grey8.png"), dir.file("out8.pgm"), "--window", "500:2000"});
    ASSERT_EQ(r8.status, 0) << r8.err;
    EXPECT_NE(r8.out.find("'" + dir.file("grey8.png") +
                          "': --window not used: samples of 8 bits or fewer are not windowed"),
              std::string::npos)
        << r8.out;
    EXPECT_EQ(io::read(dir.file("out8.pgm")).grey, filtered(base, W, H));

    // Deeper PGM (maxval 4095) too, and shallower (maxval 15) is scaled.
    std::vector<uint8_t> pgm16;
    const std::string hdr = "P5\n" + std::to_string(W) + " " + std::to_string(H) + "\n4095\n";
    pgm16.assign(hdr.begin(), hdr.end());
    for (uint16_t v : values) pgm16.insert(pgm16.end(), {uint8_t(v >> 8), uint8_t(v)});
    const io::Stack s = io::decode(pgm16, "deep.pgm");
    EXPECT_EQ(s.window_source, io::WindowSource::min_max);
    EXPECT_EQ(s.bits_stored, 12);
    const io::Stack s4 = io::decode({'P', '5', ' ', '2', ' ', '1', ' ', '1', '5', '\n', 0, 15}, "4bit.pgm");
    EXPECT_EQ(s4.grey, (std::vector<uint8_t>{0, 255}));
    EXPECT_EQ(s4.window_source, io::WindowSource::none);
}

// RGB and palette PNG: grey when every pixel is grey; otherwise the grey
// pixels filtered on the luminance, the coloured ones out of the filter's
// view and kept bit for bit.
TEST(Colour, GreyPixelsFilteredColouredPixelsKept) {
    TempDir dir;
    const std::vector<uint8_t> base = frame(9);
    PngFixture grey_rgb{W, H, 8, PNG_COLOR_TYPE_RGB, false, {}, {}};
    PngFixture doppler = grey_rgb;
    std::vector<uint8_t> lum, coloured;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t v = base[size_t(y) * W + x];
            grey_rgb.rows.insert(grey_rgb.rows.end(), {v, v, v});
            const bool col = x > 10 && x < 30 && y > 5 && y < 25 && (x * y) % 5;
            const uint8_t r = col ? uint8_t(200 + x) : v, g = col ? uint8_t(y * 3) : v, b = col ? 40 : v;
            doppler.rows.insert(doppler.rows.end(), {r, g, b});
            lum.push_back(col ? luminance(r, g, b) : v);
            coloured.push_back(col);
        }
    cli_test::write_png_fixture(dir.file("grey_rgb.png"), grey_rgb);
    cli_test::write_png_fixture(dir.file("doppler.png"), doppler);

    // All grey: a grey image, filtered as such, written as grey.
    RunResult r = run_tool_standard({"filter", dir.file("grey_rgb.png"), dir.file("g.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const io::Stack g = io::read(dir.file("g.png"));
    EXPECT_FALSE(g.is_colour());
    EXPECT_EQ(g.grey, filtered(base, W, H));

    // Coloured pixels: kept; grey ones take the filter's result on the
    // luminance with the coloured pixels out of its view, so the grey result
    // does not depend on them: a dark-blue flow in the same places gives the
    // same grey pixels as the bright one (its brightness used to bleed into
    // the tissue around it).
    const std::vector<uint8_t> f = filtered(lum, W, H, coloured.data());
    PngFixture dark_flow = doppler;
    for (size_t p = 0; p < coloured.size(); ++p)
        if (coloured[p]) {
            dark_flow.rows[3 * p] = 10;
            dark_flow.rows[3 * p + 1] = 20;
            dark_flow.rows[3 * p + 2] = 90;
        }
    cli_test::write_png_fixture(dir.file("dark_flow.png"), dark_flow);
    r = run_tool_standard({"filter", dir.file("dark_flow.png"), dir.file("dark_out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const io::Stack dark = io::read(dir.file("dark_out.png"));
    ASSERT_TRUE(dark.is_colour());
    for (size_t p = 0; p < coloured.size(); ++p) {
        if (!coloured[p]) {
            ASSERT_EQ(dark.rgb[3 * p], f[p]) << p;
        }
    }
    for (const char *out : {"d.png", "d.tif", "d.dcm"}) {
        SCOPED_TRACE(out);
        r = run_tool_standard({"filter", dir.file("doppler.png"), dir.file(out)});
        ASSERT_EQ(r.status, 0) << r.err;
        const io::Stack d = io::read(dir.file(out));
        ASSERT_TRUE(d.is_colour());
        EXPECT_EQ(d.coloured, coloured);
        for (size_t p = 0; p < coloured.size(); ++p) {
            const uint8_t *px = &d.rgb[3 * p];
            if (coloured[p]) {
                ASSERT_TRUE(std::equal(px, px + 3, &doppler.rows[3 * p])) << p;
            } else {
                ASSERT_TRUE(px[0] == f[p] && px[1] == f[p] && px[2] == f[p]) << p;
            }
        }
    }
    // An image without one grey pixel is said to be kept as it is.
    PngFixture all_colour{W, H, 8, PNG_COLOR_TYPE_RGB, false, std::vector<uint8_t>(size_t(W) * H * 3, 0), {}};
    for (size_t i = 0; i < all_colour.rows.size(); i += 3) all_colour.rows[i] = 200;
    cli_test::write_png_fixture(dir.file("red.png"), all_colour);
    r = run_tool_standard({"filter", dir.file("red.png"), dir.file("red_out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("every pixel is coloured: all kept as they are, nothing to filter"),
              std::string::npos)
        << r.out;
    std::remove(dir.file("red.png").c_str());
    std::remove(dir.file("red_out.png").c_str());

    // PGM holds no colour: refused before writing.
    const auto before = dir.listing();
    r = run_tool_standard({"filter", dir.file("doppler.png"), dir.file("d.pgm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a colour image cannot be written as PGM; write PNG, TIFF or DICOM"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(dir.listing(), before);
}

// Writes a 4x2 PNG with a tRNS chunk (grey key colour, or palette alphas)
// over pixels 0 and 1. `opaque`: the key is a grey level no pixel has, the
// transparent palette entry one no pixel uses.
void write_png_with_trns(const std::string &path, bool palette, bool opaque = false) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_set_IHDR(png, info, 4, 2, 8, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color pal[3] = {{10, 10, 10}, {200, 200, 200}, {0, 0, 0}};
    png_byte alpha[3] = {255, 0, 255};
    if (opaque) alpha[1] = 255, alpha[2] = 0;
    png_color_16 key{};
    key.gray = opaque ? 7 : 0;
    if (palette) {
        png_set_PLTE(png, info, pal, 3);
        png_set_tRNS(png, info, alpha, 3, nullptr);
    } else {
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    png_byte rows[2][4] = {{0, 1, 0, 1}, {1, 0, 1, 0}};
    png_bytep rp[2] = {rows[0], rows[1]};
    png_write_image(png, rp);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

// Transparency is refused like an alpha channel: what a transparent pixel
// should look like is not in the file. A tRNS chunk that makes no pixel
// transparent (its key colour absent, its transparent entries unused) is
// read as if it were not there.
TEST(Png, TransparencyIsRefused) {
    TempDir dir;
    for (bool palette : {false, true}) {
        SCOPED_TRACE(palette ? "palette" : "grey");
        write_png_with_trns(dir.file("t.png"), palette);
        try {
            io::read(dir.file("t.png"));
            ADD_FAILURE() << "accepted";
        } catch (const io::Error &e) {
            EXPECT_NE(std::string(e.what()).find("transparency (a tRNS chunk) with 4 of 8 pixels not opaque"),
                      std::string::npos)
                << e.what();
        }
        write_png_with_trns(dir.file("o.png"), palette, true);
        const io::Stack s = io::read(dir.file("o.png"));
        const std::vector<uint8_t> expect = palette ? std::vector<uint8_t>{10, 200, 10, 200, 200, 10, 200, 10}
                                                    : std::vector<uint8_t>{0, 1, 0, 1, 1, 0, 1, 0};
        EXPECT_EQ(s.grey, expect);
        EXPECT_FALSE(s.is_colour());
    }
}

// An alpha channel that is opaque everywhere (exporters write RGBA of
// opaque pixels) carries nothing: the image reads exactly as the same
// pixels without alpha. One pixel below opaque refuses it, and says how many.
TEST(Alpha, OpaqueAlphaIsDroppedATransparentPixelRefuses) {
    TempDir dir;
    const std::vector<uint8_t> base = frame(21);
    // Colour: a grey frame with a coloured square, as Doppler over B-mode.
    const auto rgb_at = [&](size_t p, int c) -> uint16_t {
        const size_t x = p % W, y = p / W;
        const bool box = x >= 8 && x < 20 && y >= 6 && y < 16;
        return box ? uint16_t(c == 0 ? 220 : c == 1 ? 30 : 40) : base[p];
    };
    struct Case {
        const char *name;
        bool png, colour;
        int depth;
    };
    const Case cases[] = {{"png grey+alpha 8", true, false, 8},   {"png grey+alpha 16", true, false, 16},
                          {"png rgba 8", true, true, 8},          {"png rgba 16", true, true, 16},
                          {"tiff grey+alpha 8", false, false, 8}, {"tiff rgba 8", false, true, 8},
                          {"tiff rgba 16", false, true, 16}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.colour ? 3 : 1;
        const uint16_t full = c.depth == 16 ? 65535 : 255;
        const auto sample = [&](size_t p, int ch) {
            const uint16_t v = rgb_at(p, c.colour ? ch : 0);
            return uint16_t(c.depth == 16 ? v * 257 + (p % 3) : v);  // 16-bit: low bits that a window sees
        };
        for (int transparent : {0, 1}) {
            std::vector<uint16_t> plain, with_alpha;
            for (size_t p = 0; p < base.size(); ++p) {
                for (int ch = 0; ch < channels; ++ch) {
                    plain.push_back(sample(p, ch));
                    with_alpha.push_back(sample(p, ch));
                }
                with_alpha.push_back(transparent && p == 37 ? uint16_t(full - 1) : full);
            }
            const std::string a = dir.file(std::string("a") + (c.png ? ".png" : ".tif"));
            const std::string b = dir.file(std::string("b") + (c.png ? ".png" : ".tif"));
            if (c.png) {
                const auto fixture = [&](const std::vector<uint16_t> &v, bool alpha) {
                    PngFixture f{
                        W,       H,
                        c.depth, (c.colour ? PNG_COLOR_MASK_COLOR : 0) | (alpha ? PNG_COLOR_MASK_ALPHA : 0),
                        false,   {},
                        {}};
                    for (uint16_t x : v) {
                        if (c.depth == 16) f.rows.push_back(uint8_t(x >> 8));
                        f.rows.push_back(uint8_t(x));
                    }
                    return f;
                };
                cli_test::write_png_fixture(a, fixture(with_alpha, true));
                cli_test::write_png_fixture(b, fixture(plain, false));
            } else {
                write_tiff(a, W, H, 1, channels + 1, c.depth, with_alpha);
                write_tiff(b, W, H, 1, channels, c.depth, plain);
            }
            if (transparent) {
                try {
                    io::read(a);
                    ADD_FAILURE() << "accepted";
                } catch (const io::Error &e) {
                    EXPECT_NE(std::string(e.what()).find("alpha channel"), std::string::npos) << e.what();
                    EXPECT_NE(
                        std::string(e.what()).find("1 of " + std::to_string(W * H) + " pixels not opaque"),
                        std::string::npos)
                        << e.what();
                }
                continue;
            }
            const io::Stack got = io::read(a), want = io::read(b);
            EXPECT_EQ(got.grey, want.grey);
            EXPECT_EQ(got.rgb, want.rgb);
            EXPECT_EQ(got.coloured, want.coloured);
            EXPECT_EQ(got.is_colour(), c.colour);
            EXPECT_EQ(got.window.lo, want.window.lo);
            EXPECT_EQ(got.window.hi, want.window.hi);
        }
    }
}

TEST(Tiff, MinIsWhiteIsShownInDisplayOrder) {
    TempDir dir;
    const std::vector<uint8_t> base = frame(12);
    write_tiff(dir.file("w.tif"), W, H, 1, 1, 8, {base.begin(), base.end()}, true);
    const io::Stack s = io::read(dir.file("w.tif"));
    ASSERT_EQ(s.grey.size(), base.size());
    for (size_t i = 0; i < base.size(); ++i) ASSERT_EQ(s.grey[i], 255 - base[i]);
}

// Mixed frames and declared sizes beyond the filter's limits are refused
// before any pixel is decoded: the PNG below declares 65535x4096 and holds
// a few bytes, so only the size can be the reason.
TEST(Limits, DeclaredSizesAreCheckedFirst) {
    TempDir dir;
    std::vector<uint8_t> mixed = pgm_cine({frame(1)});
    const std::string small = "P5\n16 16\n255\n";
    mixed.insert(mixed.end(), small.begin(), small.end());
    mixed.insert(mixed.end(), 256, 7);
    write_bytes(dir.file("mixed.pgm"), mixed);

    std::vector<uint8_t> huge =
        io::encode(io::make_grey_stack(16, 16, 1, std::vector<uint8_t>(256, 9)), io::Format::png);
    const uint8_t dims[8] = {0, 0, 0xff, 0xff, 0, 0, 0x10, 0};
    std::copy(dims, dims + 8, huge.begin() + 16);
    const uLong crc = crc32(0, huge.data() + 12, 17);
    for (int k = 0; k < 4; ++k) huge[29 + k] = uint8_t(crc >> (24 - 8 * k));
    write_bytes(dir.file("huge.png"), huge);
    write_bytes(dir.file("huge.pgm"),
                {'P', '5', ' ', '9', '0', '0', '0', ' ', '9', '0', '0', '0', ' ', '2', '5', '5', '\n', 1});

    struct Case {
        std::string in, message;
    };
    const std::vector<Case> cases = {
        {"mixed.pgm", "image 2 is 16x16, image 1 is 48x40; the frames of a cine must share one size"},
        {"huge.png", "image 65535x4096 cannot be filtered in mode 0"},
        {"huge.pgm", "image 9000x9000 cannot be filtered in mode 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const RunResult r = run_tool_standard({"filter", dir.file(c.in), dir.file("out.pgm")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// TIFF layouts a scanner or a converter may write: tiles, separate planes,
// 16-bit RGB, palettes of 4 bits, 1-bit min-is-white. Each read against
// values computed here.
TEST(Tiff, EveryLayoutReadsTheSamePixels) {
    TempDir dir;
    const int w = 37, h = 23;  // not a multiple of the tiles
    const std::vector<uint8_t> v = calvane_test::speckle_frame(w, h, 44);
    struct Layout {
        const char *name;
        uint16_t bits, spp, photometric, planar;
        bool tiled;
    };
    const std::vector<Layout> layouts = {
        {"tiled grey", 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, true},
        {"separate RGB", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, false},
        {"tiled separate RGB", 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, true},
        {"16-bit RGB", 16, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, false},
        {"4-bit palette", 4, 1, PHOTOMETRIC_PALETTE, PLANARCONFIG_CONTIG, false},
        {"1-bit min-is-white", 1, 1, PHOTOMETRIC_MINISWHITE, PLANARCONFIG_CONTIG, false},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        // The sample of pixel p, channel c, before packing.
        const auto sample = [&](size_t p, int c) -> uint32_t {
            const uint32_t x = v[p];
            if (l.bits == 1) return x > 128;
            if (l.bits == 4) return x >> 4;
            if (l.bits == 16) return (x * 11 + 100) ^ uint32_t(c == 1 && p % 9 == 0 ? 0x300 : 0);
            return c == 2 && p % 5 == 0 ? 255 - x : x;
        };
        const std::string path = dir.file("t.tif");
        TIFF *t = TIFFOpen(path.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, l.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
        std::vector<uint16_t> map_r(16), map_g(16), map_b(16);
        for (int e = 0; e < 16; ++e) {  // entries 0..11 grey, 12..15 red
            map_r[size_t(e)] = uint16_t(e * 17 * 257);
            map_g[size_t(e)] = map_b[size_t(e)] = uint16_t(e < 12 ? e * 17 * 257 : 0);
        }
        if (l.photometric == PHOTOMETRIC_PALETTE)
            TIFFSetField(t, TIFFTAG_COLORMAP, map_r.data(), map_g.data(), map_b.data());
        const int planes = l.planar == PLANARCONFIG_SEPARATE ? l.spp : 1, per = planes == 1 ? l.spp : 1;
        // Packs the samples of pixels [x0, x0 + n) of row y into bytes.
        const auto pack = [&](int y, int x0, int n, int plane, uint8_t *out) {
            for (int k = 0; k < n * per; ++k) {
                const int x = x0 + k / per, c = planes == 1 ? k % per : plane;
                const uint32_t s = x < w && y < h ? sample(size_t(y) * w + size_t(x), c) : 0;
                if (l.bits == 16) {
                    const uint16_t u = uint16_t(s);
                    std::memcpy(out + 2 * k, &u, 2);
                } else if (l.bits == 8) {
                    out[k] = uint8_t(s);
                } else {
                    out[k * l.bits / 8] |= uint8_t(s << (8 - l.bits - (k * l.bits) % 8));
                }
            }
        };
        if (l.tiled) {
            TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
            TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
            std::vector<uint8_t> tile(size_t(TIFFTileSize(t)));
            const size_t row = size_t(TIFFTileRowSize(t));
            for (int plane = 0; plane < planes; ++plane)
                for (int ty = 0; ty < h; ty += 16)
                    for (int tx = 0; tx < w; tx += 16) {
                        std::fill(tile.begin(), tile.end(), 0);
                        for (int y = 0; y < 16; ++y)
                            pack(ty + y, tx, 16, plane, tile.data() + size_t(y) * row);
                        TIFFWriteTile(t, tile.data(), uint32_t(tx), uint32_t(ty), 0, uint16_t(plane));
                    }
        } else {
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 5);
            std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
            for (int plane = 0; plane < planes; ++plane)
                for (int y = 0; y < h; ++y) {
                    std::fill(line.begin(), line.end(), 0);
                    pack(y, 0, w, plane, line.data());
                    TIFFWriteScanline(t, line.data(), uint32_t(y), uint16_t(plane));
                }
        }
        TIFFClose(t);

        // Expected display values.
        std::vector<uint8_t> rgb, grey;
        uint32_t lo = UINT32_MAX, hi = 0;
        for (size_t p = 0; p < size_t(w) * h; ++p)
            for (int c = 0; c < l.spp; ++c) lo = std::min(lo, sample(p, c)), hi = std::max(hi, sample(p, c));
        for (size_t p = 0; p < size_t(w) * h; ++p) {
            if (l.photometric == PHOTOMETRIC_PALETTE) {
                const uint32_t e = sample(p, 0);
                rgb.insert(rgb.end(),
                           {uint8_t(e * 17), uint8_t(e < 12 ? e * 17 : 0), uint8_t(e < 12 ? e * 17 : 0)});
            } else if (l.photometric == PHOTOMETRIC_MINISWHITE) {
                grey.push_back(sample(p, 0) ? 0 : 255);
            } else {
                for (int c = 0; c < l.spp; ++c) {
                    const uint32_t s = sample(p, c);
                    const uint8_t b = l.bits == 16 ? window8(s, lo, hi) : uint8_t(s);
                    (l.spp == 3 ? rgb : grey).push_back(b);
                }
            }
        }
        const io::Stack s = io::read(path);
        ASSERT_EQ(s.width, w);
        ASSERT_EQ(s.height, h);
        if (rgb.empty()) {
            EXPECT_EQ(s.grey, grey);
        } else {
            ASSERT_TRUE(s.is_colour());
            EXPECT_EQ(s.rgb, rgb);
        }
    }
}

}  // namespace

namespace {

// The pages of a cine may be laid out differently (a converter that writes
// the first page interleaved and the rest as separate planes): each page is
// read with its own layout, so both frames hold the same pixels.
// The fields of an 8-bit TIFF page written with libtiff here.
void set_page(TIFF *t, uint32_t type, int w, int h, int spp, uint16_t planar, int rows_per_strip) {
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, type);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
}

TEST(Tiff, EachPageReadWithItsOwnLayout) {
    TempDir dir;
    const int w = 24, h = 20;
    const std::vector<uint8_t> v = calvane_test::speckle_frame(w, h, 45);
    const auto sample = [&](int x, int y, int c) {
        return uint8_t(c == 0 && x < 6 ? 250 : v[size_t(y) * w + size_t(x)]);
    };
    const std::string path = dir.file("mixed.tif");
    TIFF *t = TIFFOpen(path.c_str(), "w");
    for (uint16_t planar : {uint16_t(PLANARCONFIG_CONTIG), uint16_t(PLANARCONFIG_SEPARATE)}) {
        set_page(t, FILETYPE_PAGE, w, h, 3, planar, 4);
        std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
        const int planes = planar == PLANARCONFIG_SEPARATE ? 3 : 1;
        for (int plane = 0; plane < planes; ++plane)
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c)
                        if (planes == 1)
                            line[size_t(3 * x + c)] = sample(x, y, c);
                        else if (c == plane)
                            line[size_t(x)] = sample(x, y, c);
                TIFFWriteScanline(t, line.data(), uint32_t(y), uint16_t(plane));
            }
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);

    std::vector<uint8_t> rgb;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) rgb.push_back(sample(x, y, c));
    const io::Stack s = io::read(path);
    ASSERT_EQ(s.frames, 2);
    ASSERT_TRUE(s.is_colour());
    const size_t n = rgb.size();
    EXPECT_EQ(std::vector<uint8_t>(s.rgb.begin(), s.rgb.begin() + long(n)), rgb);
    EXPECT_EQ(std::vector<uint8_t>(s.rgb.begin() + long(n), s.rgb.end()), rgb);
}

// Pages marked as reduced-resolution copies of another (a thumbnail after
// each frame, as some exports write) are not frames: the file reads as its
// full-size pages. Full-size pages of another size are still refused.
TEST(Tiff, ReducedResolutionPagesAreNotFrames) {
    TempDir dir;
    const auto page = [](TIFF *t, int w, int h, uint32_t type, uint32_t seed) {
        const std::vector<uint8_t> v = calvane_test::speckle_frame(w, h, seed);
        set_page(t, type, w, h, 1, PLANARCONFIG_CONTIG, h);
        for (int y = 0; y < h; ++y)
            TIFFWriteScanline(t, const_cast<uint8_t *>(v.data()) + size_t(y) * w, uint32_t(y), 0);
        TIFFWriteDirectory(t);
        return v;
    };
    struct Layout {
        const char *name;
        std::vector<std::tuple<int, uint32_t, uint32_t>> pages;  // width divisor, subfile type, seed
        int frames;                                              // 0: refused
    };
    const std::vector<Layout> layouts = {
        {"frame, thumbnail", {{1, 0, 1}, {4, FILETYPE_REDUCEDIMAGE, 2}}, 1},
        {"two frames with thumbnails",
         {{1, FILETYPE_PAGE, 1},
          {4, FILETYPE_REDUCEDIMAGE, 2},
          {1, FILETYPE_PAGE, 3},
          {4, FILETYPE_REDUCEDIMAGE | FILETYPE_PAGE, 4}},
         2},
        {"thumbnail first", {{4, FILETYPE_REDUCEDIMAGE, 2}, {1, 0, 1}}, 1},
        {"a full-size page of another size", {{1, FILETYPE_PAGE, 1}, {4, FILETYPE_PAGE, 2}}, 0},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(l.name);
        const std::string path = dir.file("t.tif");
        TIFF *t = TIFFOpen(path.c_str(), "w");
        std::vector<uint8_t> frames;
        for (const auto &[div, type, seed] : l.pages) {
            const std::vector<uint8_t> v = page(t, W / div, H / div, type, seed);
            if (!(type & FILETYPE_REDUCEDIMAGE)) frames.insert(frames.end(), v.begin(), v.end());
        }
        TIFFClose(t);
        if (l.frames == 0) {
            try {
                io::read(path);
                ADD_FAILURE() << "accepted";
            } catch (const io::Error &e) {
                EXPECT_NE(std::string(e.what()).find("page 2 is 12x10 of 8 bits, page 1 is 48x40 of 8 bits"),
                          std::string::npos)
                    << e.what();
            }
            continue;
        }
        const io::Stack s = io::read(path);
        EXPECT_EQ(s.frames, l.frames);
        EXPECT_EQ(s.width, W);
        EXPECT_EQ(s.grey, frames);
    }
}

}  // namespace
