// The image codecs: what they accept, what they convert, what they reject.
#include <png.h>

#include <gtest/gtest.h>

#include "cli_helpers.hpp"
#include "imageio.hpp"

using namespace calvane::cli;
using namespace cli_test;

namespace {

// Copies each char as a byte, so strings built with an explicit length keep their embedded NULs.
std::vector<uint8_t> bytes(const std::string &s) { return {s.begin(), s.end()}; }

// Message of the CliError a call throws, or "" if it throws none.
template <class F>
std::string error_of(F f) {
    // Only CliError is caught; any other exception escapes and fails the test, rather than passing
    // as an empty message.
    try {
        f();
    } catch (const CliError &e) {
        return e.what();
    }
    return "";
}

TEST(Pgm, HeaderVariantsParse) {
    const std::string px = "\x01\x02\x03\x04\x05\x06";
    // Each header differs only in whitespace, CR/LF, tabs, blank lines and comments; a '#' comment
    // runs to the end of its line even right after a token, as in "P5#c". All must give the same
    // 3x2 image.
    const std::vector<std::string> headers = {
        "P5\n3 2\n255\n",
        "P5 3 2 255 ",
        "P5\r\n3\t2\r\n255\r",  // last byte: the single separator
        "P5\n# made by a scanner\n3 2\n255\n",
        "P5#c\n3#c\n2 # comment\n255\n",
        "P5\n  3\n\n 2\n255\n",
    };
    for (const auto &h : headers) {
        SCOPED_TRACE(h);
        const Image img = decode_pgm(bytes(h + px), "x.pgm");
        EXPECT_EQ(img.width, 3);
        EXPECT_EQ(img.height, 2);
        EXPECT_EQ(img.pixels, bytes(px));
    }
    // Pixel data may start with a whitespace byte; whitespace after the last
    // image is allowed, anything else there is not dropped in silence.
    const Image img = decode_pgm(bytes(std::string("P5 2 1 255\n\n\x20") + " \n"), "x.pgm");
    EXPECT_EQ(img.pixels, bytes("\n "));
    const std::string msg =
        error_of([&] { decode_pgm(bytes(std::string("P5 2 1 255\n\n\x20") + "trailing"), "x.pgm"); });
    EXPECT_NE(msg.find("8 bytes after image 1 are not a PGM image"), std::string::npos) << msg;
}

TEST(Pgm, BadFilesAreRejectedWithTheReason) {
    struct Case {
        std::string data, reason;
    };
    // Each reason must appear in the message, and the message must begin with the quoted file
    // name.
    const std::vector<Case> cases = {
        {"", "empty file (0 bytes)"},
        {"P5", "unexpected character after P5"},
        {"P53 2 255\n", "unexpected character after P5"},
        {"P5\n3 2\n", "ends before the maxval"},
        {"P5\n3 2 255", "ends after the maxval"},
        {"P5\nx 2 255\n", "width is not a number"},
        {"P5\n-3 2 255\n", "width is not a number"},
        {"P5\n3x 2 255\n", "unexpected character after the width"},
        {"P5\n3 2 255#c\n", "no whitespace after the maxval"},
        {"P5\n3 2 65536\n", "maxval 65536 is not supported"},
        {"P5\n3 2 0\n", "maxval 0 is not supported"},
        {"P5\n3 2 65535\n\x01\x02", "truncated PGM data (12 bytes expected, 2 found)"},
        {"P5\n0 2 255\n", "no pixels"},
        {"P5\n3 0 255\n", "no pixels"},
        {"P5\n99999999999999999999 2 255\n", "width is out of range"},
        {"P5\n65536 1 255\n", "too large"},
        {"P5\n40000 40000 255\n", "too large"},  // each side fine, the product not
        {"P5\n3 2 255\n\x01\x02\x03\x04\x05", "truncated PGM data (6 bytes expected, 5 found)"},
        // A sample above maxval has no meaning: refused, never clamped in silence.
        {std::string("P5\n3 2 100\n\x01\x02\x65\x04\x05\x06"), "sample 101 at (2, 0) is above maxval 100"},
        {std::string("P5\n1 2 1000\n\x00\x01\x03\xe9", 16), "sample 1001 at (0, 1) is above maxval 1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        const std::string msg = error_of([&] { decode_pgm(bytes(c.data), "in.pgm"); });
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
        // rfind starting at position 0 matches only a prefix, so this checks that the message
        // starts with the quoted name.
        EXPECT_EQ(msg.rfind("'in.pgm': ", 0), 0u) << msg;
    }
}

TEST(Codecs, RoundTripsAreExact) {
    for (auto [w, h] : {std::pair{1, 1}, {17, 5}, {64, 48}, {333, 7}}) {
        // The seed w * 131 + h gives every size different pixels; the sizes include 1x1 and odd
        // widths.
        const Image img = test_image(w, h, uint32_t(w * 131 + h));
        for (bool png : {false, true}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + (png ? " png" : " pgm"));
            const Image back = png ? decode_png(encode_png(img), "m") : decode_pgm(encode_pgm(img), "m");
            EXPECT_EQ(back.width, w);
            EXPECT_EQ(back.height, h);
            EXPECT_EQ(back.pixels, img.pixels);
        }
    }
}

// Grey PNGs of every depth, interlaced or not, and grey palettes come back
// as 8-bit grey with the full range kept.
TEST(Png, GreyOfEveryDepthIsConvertedTo8Bits) {
    TempDir dir;
    const int w = 13, h = 3;  // odd width: packed rows end in a partial byte
    for (int depth : {1, 2, 4, 8, 16}) {
        for (bool interlaced : {false, true}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + (interlaced ? " interlaced" : ""));
            // The largest sample at this depth, for example 15 at depth 4.
            const int maxv = (1 << depth) - 1;
            PngFixture f{w, h, depth, PNG_COLOR_TYPE_GRAY, interlaced, {}, {}};
            // Rows round up to whole bytes: 13 pixels at depth 2 are 26 bits, which gives 4 bytes.
            const size_t rowbytes = (size_t(w) * depth + 7) / 8;
            f.rows.assign(rowbytes * h, 0);
            std::vector<uint8_t> expect;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // (x * 7 + y * 3) % 17 runs from 0 to 16; scaled by 255 / 16, 16 gives 255 and
                    // 1 gives 15.
                    const int level = (x * 7 + y * 3) % 17 * 255 / 16;  // 0..255, both ends included
                    // 16 bits: a low byte that must round away (no carry into the high byte).
                    const int v =
                        depth == 16 ? level * 257 + (x % 2 && level <= 190 ? 60 : 0) : level * maxv / 255;
                    uint8_t *row = &f.rows[y * rowbytes];
                    if (depth == 16) {
                        row[2 * x] = uint8_t(v >> 8);
                        row[2 * x + 1] = uint8_t(v);
                    } else if (depth == 8) {
                        row[x] = uint8_t(v);
                    } else {
                        const int bit = x * depth;
                        // Samples are packed from the most significant bit: at depth 4, x 1 starts
                        // at bit 4 and is shifted by 0 into the low nibble of byte 0.
                        row[bit / 8] |= uint8_t(v << (8 - depth - bit % 8));
                    }
                    // The expected value scales the quantised sample back to 8 bits: at depth 2,
                    // level 136 gives v = 1, which is expected as 85.
                    expect.push_back(uint8_t(depth == 16 ? level : v * 255 / maxv));
                }
            const std::string path = dir.file("g.png");
            write_png_fixture(path, f);
            const Image img = read_image(path);
            EXPECT_EQ(img.width, w);
            EXPECT_EQ(img.height, h);
            EXPECT_EQ(img.pixels, expect);
        }
    }
}

TEST(Png, GreyPaletteIsMappedThroughItsEntries) {
    TempDir dir;
    PngFixture f{4, 2, 2, PNG_COLOR_TYPE_PALETTE, false, {}, {}};
    f.palette_rgb = {200, 200, 200, 0, 0, 0, 17, 17, 17, 255, 255, 255};
    f.rows = {0x1b, 0xe4};  // indices 0 1 2 3 / 3 2 1 0
    write_png_fixture(dir.file("p.png"), f);
    // The 2-bit indices 0x1b (00 01 10 11) and 0xe4 (11 10 01 00) map through the entries' grey
    // values 200, 0, 17 and 255.
    EXPECT_EQ(read_image(dir.file("p.png")).pixels, (std::vector<uint8_t>{200, 0, 17, 255, 255, 17, 0, 200}));
}

TEST(Png, ColourAlphaAndDamagedFilesAreRejected) {
    TempDir dir;
    struct Case {
        const char *name;
        PngFixture f;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"rgba",
         {2, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, false, std::vector<uint8_t>(16, 9), {}},
         "alpha channel (RGBA)"},
        {"ga",
         {2, 2, 8, PNG_COLOR_TYPE_GRAY_ALPHA, false, std::vector<uint8_t>(8, 9), {}},
         "alpha channel (grey+alpha)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".png");
        write_png_fixture(path, c.f);
        const std::string msg = error_of([&] { read_image(path); });
        EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
    }
    // A file cut short anywhere is refused, never read as a partial image.
    const Image img = test_image(40, 30, 5);
    const std::vector<uint8_t> full = encode_png(img);
    // A PNG starts with an 8-byte signature followed by an IHDR chunk, and ends with a 12-byte
    // IEND chunk. Keeping 8 bytes leaves only the signature, 20 cuts into IHDR's data, size - 13
    // loses IEND and one byte before it, and size - 1 loses IEND's last CRC byte.
    for (size_t keep : {size_t(8), size_t(20), full.size() / 2, full.size() - 13, full.size() - 1}) {
        SCOPED_TRACE(keep);
        write_bytes(dir.file("cut.png"), {full.begin(), full.begin() + keep});
        const std::string msg = error_of([&] { read_image(dir.file("cut.png")); });
        EXPECT_NE(msg.find("unreadable PNG"), std::string::npos) << msg;
    }
    // One flipped byte in the pixel data fails the checksum.
    std::vector<uint8_t> bad = full;
    bad[full.size() / 2] ^= 0x40;
    write_bytes(dir.file("bad.png"), bad);
    EXPECT_NE(error_of([&] { read_image(dir.file("bad.png")); }).find("unreadable PNG"), std::string::npos);
}

TEST(Files, WhatIsNotAGreyImageIsNamed) {
    TempDir dir;
    // Every case is written to the same name without an extension, so the reader has to tell the
    // formats apart by content; the 200 NULs give any signature check enough bytes and still match
    // none.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"P2\n2 2\n255\n1 2 3 4\n", "ASCII PGM (P2) is not supported"},
        {"P6\n1 1\n255\nabc", "PPM colour images are not supported"},
        {"GIF89a", "not a PNG, PGM, TIFF or DICOM image"},
        {"", "empty file (0 bytes)"},
        {std::string(200, '\0'), "not a PNG, PGM, TIFF or DICOM image"},
    };
    for (const auto &[data, reason] : cases) {
        write_bytes(dir.file("f"), bytes(data));
        const std::string msg = error_of([&] { read_image(dir.file("f")); });
        EXPECT_NE(msg.find(reason), std::string::npos) << msg;
    }
    // A missing file reports the system's text for that error; a directory opens as a path but
    // cannot be read.
    EXPECT_NE(error_of([&] { read_image(dir.file("missing.png")); }).find("No such file"), std::string::npos);
    EXPECT_NE(error_of([&] { read_image(dir.path); }).find("cannot read"), std::string::npos);
}

}  // namespace
