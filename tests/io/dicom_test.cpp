// DICOM in and out: objects made here with DCMTK go through the tool and
// come back with every frame filtered, their attributes kept, a new
// identity, coloured pixels untouched and grey pixels equal to spfilter2 on
// the luminance, with the coloured pixels out of its view. Damaged objects give one line and no file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "calvane_io.hpp"
#include "cli_helpers.hpp"
#include "fixtures.hpp"
#include "testframes.hpp"

using namespace io_test;
using cli_test::RunResult;
using cli_test::TempDir;
namespace io = calvane::io;

namespace {

// A fixture and what the filter must see in it.
struct Case {
    std::string name;
    DicomSpec recipe;
    std::vector<uint8_t> display;   // frames x h x w: the grey the filter sees
    std::vector<uint8_t> rgb;       // colour cases: frames x h x w x 3 as displayed
    std::vector<uint8_t> coloured;  // colour cases: 1 where a pixel's channels differ
    std::string out_photometric = "MONOCHROME2";
    io::WindowSource window = io::WindowSource::none;
    std::vector<std::string> extra_args;
};

std::vector<uint8_t> speckle(int w, int h, int frames, uint32_t seed) {
    std::vector<uint8_t> all;
    for (int f = 0; f < frames; ++f) {
        const auto fr = calvane_test::speckle_frame(w, h, seed + uint32_t(f));
        all.insert(all.end(), fr.begin(), fr.end());
    }
    return all;
}

uint8_t window8(double v, double lo, double hi) {
    return uint8_t(std::clamp(std::nearbyint((v - lo) * 255.0 / (hi - lo)), 0.0, 255.0));
}

Case grey8(const std::string &name, int frames, bool rle, bool jpeg = false, bool deflated = false) {
    Case c;
    c.name = name;
    c.recipe.frames = frames;
    c.recipe.rle = rle;
    c.recipe.jpeg_lossless = jpeg;
    c.recipe.deflated = deflated;
    c.display = speckle(c.recipe.w, c.recipe.h, frames, 7);
    c.recipe.samples.assign(c.display.begin(), c.display.end());
    return c;
}

// A file whose preamble is a TIFF header is still DICOM ("DICM" at 128).
Case tiff_preamble() {
    Case c = grey8("grey8_tiff_preamble", 2, false);
    c.recipe.tiff_preamble = true;
    return c;
}

Case monochrome1() {
    Case c = grey8("monochrome1", 2, false);
    c.recipe.photometric = c.out_photometric = "MONOCHROME1";
    for (uint8_t &v : c.display) v = uint8_t(255 - v);  // stored values are the speckle; display inverts them
    return c;
}

// 8-bit stored values under a rescale slope whose results still fit a
// byte: the filter sees the rescaled values, and the output stores them, so
// the output's own rescale must not apply a second time.
Case rescaled8() {
    Case c = grey8("grey8_rescale_slope2", 2, false);
    c.recipe.rescale = {2.0, 0.0};
    for (size_t i = 0; i < c.display.size(); ++i) {
        c.recipe.samples[i] = uint16_t(c.display[i] / 2);
        c.display[i] = uint8_t(c.recipe.samples[i] * 2);
    }
    return c;
}

// 12 bits stored in 16: with the object's VOI window, without one (min..max),
// and with --window.
Case grey12(const std::string &name, bool voi, const std::vector<std::string> &args) {
    Case c;
    c.name = name;
    DicomSpec &s = c.recipe;
    s.frames = 3;
    s.bits_alloc = 16;
    s.bits_stored = 12;
    const std::vector<uint8_t> base = speckle(s.w, s.h, s.frames, 21);
    for (size_t i = 0; i < base.size(); ++i) s.samples.push_back(uint16_t(base[i] * 12 + 400 + i % 13));
    double lo = *std::min_element(s.samples.begin(), s.samples.end());
    double hi = *std::max_element(s.samples.begin(), s.samples.end());
    c.window = io::WindowSource::min_max;
    if (voi) {
        s.voi = {1800.5, 2401.0};  // the standard's linear VOI: c - 0.5 -+ (w - 1) / 2 = 600 .. 3000
        lo = 600;
        hi = 3000;
        c.window = io::WindowSource::dicom;
    }
    if (!args.empty()) {
        lo = 1000;
        hi = 2500;
        c.window = io::WindowSource::option;
    }
    c.extra_args = args;
    for (uint16_t v : s.samples) c.display.push_back(window8(v, lo, hi));
    return c;
}

// 12 bits around a padded border (PixelPaddingValue 0 outside the scan), no
// window: min..max leaves the padding out, so the image's values keep the
// whole 0..255; padding pixels go to black.
Case grey12_padding() {
    Case c = grey12("grey12_padding", false, {});
    DicomSpec &s = c.recipe;
    s.padding = 0;
    for (size_t i = 0; i < s.samples.size(); ++i)
        if (i % size_t(s.w) < 6) s.samples[i] = 0;  // the padded border
    double lo = 1e9, hi = -1e9;
    for (uint16_t v : s.samples)
        if (v != 0) lo = std::min(lo, double(v)), hi = std::max(hi, double(v));
    c.display.clear();
    for (uint16_t v : s.samples) c.display.push_back(window8(v, lo, hi));
    return c;
}

// The VOI window's other functions: LINEAR_EXACT (no half-value offsets)
// and SIGMOID (a curve no linear window gives), both over centre 1800.5,
// width 2401.
Case grey12_voi_function(const std::string &function) {
    Case c = grey12("grey12_voi_" + function, true, {});
    c.recipe.voi_function = function;
    c.display.clear();
    for (uint16_t v : c.recipe.samples)
        c.display.push_back(
            function == "LINEAR_EXACT"
                ? window8(v, 1800.5 - 2401 / 2.0, 1800.5 + 2401 / 2.0)
                : uint8_t(std::nearbyint(255.0 / (1.0 + std::exp(-4.0 * (v - 1800.5) / 2401.0)))));
    return c;
}

// 12 bits under a VOI LUT and no window: the object's table maps them (a
// curve, not a line); values beyond its range take its end entries. With
// --window the option wins, as over a VOI window.
Case grey12_voi_lut(const std::vector<std::string> &args) {
    Case c = grey12(args.empty() ? "grey12_voi_lut" : "grey12_voi_lut_window_option", false, args);
    DicomSpec &s = c.recipe;
    s.voi_lut = {500, 12};  // covers 500 .. 3499; the samples run 400 .. 3472
    for (int i = 0; i < 3000; ++i)
        s.voi_lut_data.push_back(uint16_t(std::lround(4095 * std::sqrt(i / 2999.0))));
    if (!args.empty()) return c;
    c.window = io::WindowSource::dicom_lut;
    c.display.clear();
    for (uint16_t v : s.samples) {
        const int i = std::clamp(int(v) - 500, 0, 2999);
        c.display.push_back(uint8_t(std::lround(s.voi_lut_data[size_t(i)] * 255.0 / 4095.0)));
    }
    return c;
}

// Deep samples as decoders must take them: bits above BitsStored set (they
// are not part of the value), and signed values (PixelRepresentation 1,
// sign in the high bit of BitsStored); the window is min..max of the values.
Case deep_bits(const std::string &name, bool is_signed) {
    Case c;
    c.name = name;
    DicomSpec &s = c.recipe;
    s.frames = 2;
    s.bits_alloc = 16;
    s.bits_stored = 12;
    s.signed_pixels = is_signed;
    const std::vector<uint8_t> base = speckle(s.w, s.h, s.frames, 23);
    std::vector<int> values;
    for (size_t i = 0; i < base.size(); ++i) {
        const int v = is_signed ? base[i] * 15 - 1900 : base[i] * 15 + 17;  // 12-bit range either way
        values.push_back(v);
        // Stored in 12 bits; the 4 bits above hold junk (unsigned) or the
        // sign extension a writer may leave there (signed).
        s.samples.push_back(uint16_t((v & 0xfff) | (is_signed ? (v < 0 ? 0xf000 : 0) : 0xa000)));
    }
    const double lo = *std::min_element(values.begin(), values.end());
    const double hi = *std::max_element(values.begin(), values.end());
    for (int v : values) c.display.push_back(window8(v, lo, hi));
    c.window = io::WindowSource::min_max;
    return c;
}

// RGB: grey speckle with a colour-Doppler box and yellow calipers.
Case rgb(const std::string &name, int frames, bool rle) {
    Case c;
    c.name = name;
    DicomSpec &s = c.recipe;
    s.frames = frames;
    s.spp = 3;
    s.photometric = c.out_photometric = "RGB";
    s.rle = rle;
    const std::vector<uint8_t> base = speckle(s.w, s.h, frames, 33);
    for (int f = 0; f < frames; ++f)
        for (int y = 0; y < s.h; ++y)
            for (int x = 0; x < s.w; ++x) {
                const size_t i = (size_t(f) * s.h + y) * s.w + x;
                int r = base[i], g = base[i], b = base[i];
                if (x >= 20 && x < 36 && y >= 10 && y < 26 && (x + y + f) % 3) {
                    r = 200 - x;
                    g = 20 + y;
                    b = 90 + f;
                }
                if (y == 40 && x % 4 == 0) r = g = 255, b = 0;
                for (int v : {r, g, b}) {
                    s.samples.push_back(uint16_t(v));
                    c.rgb.push_back(uint8_t(v));
                }
                const bool col = r != g || r != b;
                c.coloured.push_back(col);
                c.display.push_back(col ? luminance(r, g, b) : uint8_t(r));
            }
    return c;
}

// RGB of 12 bits in 16: the window (min..max over every sample) first, then
// the colour rule on the windowed values.
Case rgb12() {
    Case c = rgb("rgb12", 2, false);
    DicomSpec &s = c.recipe;
    s.bits_alloc = 16;
    s.bits_stored = 12;
    for (uint16_t &v : s.samples) v = uint16_t(v * 13 + 300);
    const double lo = *std::min_element(s.samples.begin(), s.samples.end());
    const double hi = *std::max_element(s.samples.begin(), s.samples.end());
    c.rgb.clear();
    c.coloured.clear();
    c.display.clear();
    for (size_t i = 0; i < s.samples.size(); i += 3) {
        const uint8_t r = window8(s.samples[i], lo, hi), g = window8(s.samples[i + 1], lo, hi),
                      b = window8(s.samples[i + 2], lo, hi);
        c.rgb.insert(c.rgb.end(), {r, g, b});
        const bool col = r != g || r != b;
        c.coloured.push_back(col);
        c.display.push_back(col ? luminance(r, g, b) : r);
    }
    c.window = io::WindowSource::min_max;
    return c;
}

// Palette: indices 0..199 are greys, 200..255 a colour ramp.
Case palette() {
    Case c;
    c.name = "palette";
    DicomSpec &s = c.recipe;
    s.photometric = "PALETTE COLOR";
    c.out_photometric = "RGB";
    for (int e = 0; e < 256; ++e) {
        s.lut_r.push_back(uint16_t(e * 257));
        s.lut_g.push_back(uint16_t(e < 200 ? e * 257 : 0));
        s.lut_b.push_back(uint16_t(e < 200 ? e * 257 : (255 - e) * 257));
    }
    const std::vector<uint8_t> idx = speckle(s.w, s.h, 1, 55);
    for (uint8_t e : idx) {
        s.samples.push_back(e);
        const int r = e, g = e < 200 ? e : 0, b = e < 200 ? e : 255 - e;
        c.rgb.insert(c.rgb.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
        c.coloured.push_back(e >= 200);
        c.display.push_back(e >= 200 ? luminance(r, g, b) : e);
    }
    EXPECT_GT(std::count(c.coloured.begin(), c.coloured.end(), 1), 10);  // the fixture has colour
    return c;
}

// What the tool must store for frame f: spfilter2 on the display grey (the
// coloured pixels out of its view); the coloured pixels as they were;
// MONOCHROME1 back in stored order.
std::vector<uint8_t> expected_stored(const Case &c) {
    const int w = c.recipe.w, h = c.recipe.h;
    const size_t n = size_t(w) * h;
    std::vector<uint8_t> out;
    for (int f = 0; f < c.recipe.frames; ++f) {
        std::vector<uint8_t> frame(c.display.begin() + long(n * f), c.display.begin() + long(n * (f + 1)));
        const std::vector<uint8_t> g = c.rgb.empty() ? filtered(std::move(frame), w, h)
                                                     : filtered(std::move(frame), w, h, &c.coloured[n * f]);
        for (size_t p = 0; p < n; ++p) {
            if (c.rgb.empty()) {
                out.push_back(c.out_photometric == "MONOCHROME1" ? uint8_t(255 - g[p]) : g[p]);
            } else if (c.coloured[n * f + p]) {
                out.insert(out.end(), c.rgb.begin() + long(3 * (n * f + p)),
                           c.rgb.begin() + long(3 * (n * f + p) + 3));
            } else {
                out.insert(out.end(), {g[p], g[p], g[p]});
            }
        }
    }
    return out;
}

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// dcmdump over a file: its exit status, its output and its complaints.
struct Dump {
    int status = -1;
    std::string out, err;
};
Dump dcmdump(const std::string &path, const TempDir &dir) {
    Dump d;
    const std::string cmd = std::string("'") + CALVANE_DCMDUMP + "' '" + path + "' >'" +
                            dir.file("dump.out") + "' 2>'" + dir.file("dump.err") + "'";
    const int st = std::system(cmd.c_str());
    d.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    d.out = text_of(dir.file("dump.out"));
    d.err = text_of(dir.file("dump.err"));
    return d;
}

// The same objects as lossless JPEG 2000: read, filtered and written exactly
// as uncompressed. `fragments` per frame; without an offset table a
// multi-frame object's frames are told apart by the fragment count or by the
// codestreams' first bytes.
Case j2k(Case c, int fragments, bool offset_table) {
    c.name += "_j2k";
    c.recipe.j2k = DicomSpec::J2k::lossless;
    c.recipe.j2k_fragments = fragments;
    c.recipe.j2k_offset_table = offset_table;
    return c;
}

std::vector<Case> round_trip_cases() {
    return {
        grey8("grey8", 1, false),
        grey8("grey8_cine", 4, false),
        grey8("grey8_cine_rle", 3, true),
        grey8("grey8_cine_jpeg_lossless", 2, false, true),
        grey8("grey8_deflated", 1, false, false, true),
        tiff_preamble(),
        monochrome1(),
        rescaled8(),
        grey12("grey12_voi", true, {}),
        grey12("grey12_minmax", false, {}),
        grey12("grey12_window_option", true, {"--window", "1000:2500"}),
        grey12_voi_lut({}),
        grey12_padding(),
        grey12_voi_function("LINEAR_EXACT"),
        grey12_voi_function("SIGMOID"),
        grey12_voi_lut({"--window", "1000:2500"}),
        deep_bits("grey12_high_bits_set", false),
        deep_bits("grey12_signed", true),
        rgb("rgb", 1, false),
        rgb("rgb_cine_rle", 2, true),
        rgb12(),
        palette(),
        j2k(grey8("grey8_cine", 3, false), 1, false),
        j2k(grey12("grey12_voi", true, {}), 3, true),
        j2k(deep_bits("grey12_signed", true), 2, false),
        j2k(rgb("rgb_cine_rct", 2, false), 2, true),
    };
}

TEST(Dicom, RoundTripThroughTheTool) {
    for (const Case &c : round_trip_cases()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.file("in.dcm"), out = dir.file("out.dcm");
        write_dicom(in, c.recipe);
        EXPECT_EQ(dicom_xfer(in), c.recipe.rle                               ? "1.2.840.10008.1.2.5"
                                  : c.recipe.jpeg_lossless                   ? "1.2.840.10008.1.2.4.70"
                                  : c.recipe.deflated                        ? "1.2.840.10008.1.2.1.99"
                                  : c.recipe.j2k == DicomSpec::J2k::lossless ? "1.2.840.10008.1.2.4.90"
                                                                             : "1.2.840.10008.1.2.1");

        // What the filter sees.
        const io::Stack s = io::read(in, [&] {
            io::ReadOptions o;
            if (!c.extra_args.empty()) o.window = io::Window{1000, 2500};
            return o;
        }());
        ASSERT_EQ(s.frames, c.recipe.frames);
        ASSERT_EQ(s.width, c.recipe.w);
        ASSERT_EQ(s.height, c.recipe.h);
        EXPECT_EQ(s.grey, c.display);
        EXPECT_EQ(s.coloured, c.coloured);
        EXPECT_EQ(s.window_source, c.window);

        std::vector<std::string> args{"filter", in, out};
        args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
        const RunResult r = run_tool_standard(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The window of deep samples is said.
        EXPECT_EQ(r.out.find("through the window") != std::string::npos, c.window != io::WindowSource::none)
            << r.out;

        // Pixels, read with DCMTK directly.
        EXPECT_EQ(dicom_pixels(out), expected_stored(c));
        EXPECT_EQ(dicom_xfer(out), "1.2.840.10008.1.2.1");
        EXPECT_EQ(dicom_attribute(out, 0x0028, 0x0004), c.out_photometric);
        EXPECT_EQ(dicom_attribute(out, 0x0028, 0x0100), "8");
        EXPECT_EQ(dicom_attribute(out, 0x0028, 0x0008),
                  c.recipe.frames > 1 ? std::to_string(c.recipe.frames) : "");
        EXPECT_EQ(dicom_attribute(out, 0x0028, 0x1201), "");  // no palette left behind
        // Kept attributes, new identity.
        for (const KeptAttribute &a : kept_attributes())
            EXPECT_EQ(dicom_attribute(out, a.group, a.element), a.value) << a.name;
        const std::string sop = dicom_attribute(out, 0x0008, 0x0018),
                          series = dicom_attribute(out, 0x0020, 0x000e);
        EXPECT_NE(sop, kInstanceUid);
        EXPECT_NE(series, kSeriesUid);
        EXPECT_FALSE(sop.empty());
        EXPECT_FALSE(series.empty());
        EXPECT_EQ(dicom_attribute(out, 0x0002, 0x0003), sop);  // the meta header agrees
        EXPECT_EQ(dicom_attribute(out, 0x0008, 0x0008), "DERIVED\\SECONDARY\\ABDOMINAL");
        const std::string derivation = dicom_attribute(out, 0x0008, 0x2111);
        EXPECT_NE(derivation.find("levels 5, sigma 32"), std::string::npos) << derivation;
        // dcmdump finds nothing wrong and shows the regions kept.
        if (std::string(CALVANE_DCMDUMP).find("NOTFOUND") == std::string::npos) {
            const Dump d = dcmdump(out, dir);
            EXPECT_EQ(d.status, 0);
            EXPECT_EQ(d.err, "");
            EXPECT_NE(d.out.find("RegionLocationMinX0"), std::string::npos);
            EXPECT_NE(d.out.find("ReferencedSOPInstanceUID"), std::string::npos);
            // The stored values are display values now: no VOI mapping of
            // the deep values is left to apply to them again.
            if (c.window != io::WindowSource::none) {
                EXPECT_EQ(d.out.find("VOILUTSequence"), std::string::npos);
                EXPECT_EQ(d.out.find("WindowCenter"), std::string::npos);
            }
        }

        // And the output reads back as the filtered frames.
        const io::Stack back = io::read(out);
        EXPECT_EQ(back.frames, c.recipe.frames);
        EXPECT_EQ(back.window_source, io::WindowSource::none);
        const std::vector<uint8_t> stored = expected_stored(c);
        if (c.rgb.empty()) {
            std::vector<uint8_t> display = stored;
            if (c.out_photometric == "MONOCHROME1")
                for (uint8_t &v : display) v = uint8_t(255 - v);
            EXPECT_EQ(back.grey, display);
        } else {
            EXPECT_EQ(back.rgb.empty() ? std::vector<uint8_t>() : back.rgb, stored);
        }
    }
}

// A PNG, PGM or TIFF written as DICOM becomes a Secondary Capture object.
TEST(Dicom, OtherFormatsBecomeSecondaryCapture) {
    TempDir dir;
    const int w = 40, h = 32;
    const std::vector<uint8_t> frames = speckle(w, h, 2, 90);
    std::vector<uint8_t> pgm;
    for (int f = 0; f < 2; ++f) {
        const std::string hdr = "P5\n40 32\n255\n";
        pgm.insert(pgm.end(), hdr.begin(), hdr.end());
        pgm.insert(pgm.end(), frames.begin() + f * w * h, frames.begin() + (f + 1) * w * h);
    }
    cli_test::write_bytes(dir.file("cine.pgm"), pgm);
    const RunResult r = run_tool_standard({"filter", dir.file("cine.pgm"), dir.file("cine.dcm")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir.file("cine.dcm");
    EXPECT_EQ(dicom_attribute(out, 0x0008, 0x0016),
              "1.2.840.10008.5.1.4.1.1.7.2");  // multi-frame grey byte SC
    EXPECT_EQ(dicom_attribute(out, 0x0008, 0x0064), "WSD");
    EXPECT_EQ(dicom_attribute(out, 0x0028, 0x0008), "2");
    EXPECT_EQ(dicom_attribute(out, 0x0008, 0x0008), "DERIVED\\SECONDARY");
    EXPECT_FALSE(dicom_attribute(out, 0x0020, 0x000d).empty());
    std::vector<uint8_t> expect;
    for (int f = 0; f < 2; ++f) {
        const auto g = filtered({frames.begin() + f * w * h, frames.begin() + (f + 1) * w * h}, w, h);
        expect.insert(expect.end(), g.begin(), g.end());
    }
    EXPECT_EQ(dicom_pixels(out), expect);
    if (std::string(CALVANE_DCMDUMP).find("NOTFOUND") == std::string::npos) {
        const Dump d = dcmdump(out, dir);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.err, "");
    }

    // A colour cine (TIFF pages with a coloured box) becomes a multi-frame
    // true-colour Secondary Capture object.
    std::vector<uint16_t> rgb;
    for (size_t i = 0; i < frames.size(); ++i) {
        const bool box = i % (size_t(w) * h) < size_t(w) * 8 && i % size_t(w) < 8;
        for (int c = 0; c < 3; ++c) rgb.push_back(box ? uint16_t(60 + 80 * c) : frames[i]);
    }
    write_tiff(dir.file("colour.tif"), w, h, 2, 3, 8, rgb);
    const RunResult rc = run_tool_standard({"filter", dir.file("colour.tif"), dir.file("colour.dcm")});
    ASSERT_EQ(rc.status, 0) << rc.err;
    EXPECT_EQ(dicom_attribute(dir.file("colour.dcm"), 0x0008, 0x0016), "1.2.840.10008.5.1.4.1.1.7.4");
    EXPECT_EQ(dicom_attribute(dir.file("colour.dcm"), 0x0028, 0x0004), "RGB");

    // What the multi-frame Secondary Capture modules require (Type 1): a
    // grey byte object declares an identity rescale and presentation, and
    // both say whether text may be burnt in (unknown here, so YES).
    struct Required {
        const char *file, *name;
        uint16_t group, element;
        const char *value;
    };
    for (const Required &a : std::vector<Required>{
             {"cine.dcm", "BurnedInAnnotation", 0x0028, 0x0301, "YES"},
             {"cine.dcm", "RescaleIntercept", 0x0028, 0x1052, "0"},
             {"cine.dcm", "RescaleSlope", 0x0028, 0x1053, "1"},
             {"cine.dcm", "RescaleType", 0x0028, 0x1054, "US"},
             {"cine.dcm", "PresentationLUTShape", 0x2050, 0x0020, "IDENTITY"},
             {"colour.dcm", "BurnedInAnnotation", 0x0028, 0x0301, "YES"},
             {"colour.dcm", "no PresentationLUTShape", 0x2050, 0x0020, ""},
         })
        EXPECT_EQ(dicom_attribute(dir.file(a.file), a.group, a.element), a.value) << a.file << " " << a.name;
}

// The 8-bit result keeps its input's class where that class may hold it
// (ultrasound, Secondary Capture of the right kind); a CT's or MR's class
// requires deeper samples, so their result is a Secondary Capture object of
// the same patient and study, with what those objects require.
TEST(Dicom, ClassesThatCannotHoldTheResultBecomeSecondaryCapture) {
    struct ClassCase {
        const char *name, *class_in;
        int frames;
        bool deep, colour;
        const char *class_out;
    };
    const char *const sc = "1.2.840.10008.5.1.4.1.1.7", *const sc_byte = "1.2.840.10008.5.1.4.1.1.7.2",
                      *const sc_colour = "1.2.840.10008.5.1.4.1.1.7.4";
    const std::vector<ClassCase> cases = {
        {"ct", "1.2.840.10008.5.1.4.1.1.2", 1, true, false, sc},
        {"mr cine", "1.2.840.10008.5.1.4.1.1.4", 2, true, false, sc_byte},
        {"grey word sc cine", "1.2.840.10008.5.1.4.1.1.7.3", 2, true, false, sc_byte},
        {"grey byte sc cine, colour result", sc_byte, 2, false, true, sc_colour},
        {"us", "1.2.840.10008.5.1.4.1.1.6.1", 1, false, false, "1.2.840.10008.5.1.4.1.1.6.1"},
        {"us cine", "1.2.840.10008.5.1.4.1.1.3.1", 2, true, true, "1.2.840.10008.5.1.4.1.1.3.1"},
        {"sc", sc, 1, false, true, sc},
    };
    for (const ClassCase &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        Case c = k.deep ? grey12("deep", false, {}) : grey8("grey", k.frames, false);
        if (k.colour) c = rgb("rgb", k.frames, false);
        if (k.deep && k.colour) c = rgb12();
        c.recipe.frames = k.frames;
        c.recipe.samples.resize(size_t(c.recipe.w) * c.recipe.h * c.recipe.spp * size_t(k.frames));
        c.recipe.sop_class = k.class_in;
        const std::string in = dir.file("in.dcm"), out = dir.file("out.dcm");
        write_dicom(in, c.recipe);
        const RunResult r = run_tool_standard({"filter", in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dicom_attribute(out, 0x0008, 0x0016), k.class_out);
        EXPECT_EQ(dicom_attribute(out, 0x0002, 0x0002), k.class_out);  // the meta header agrees
        for (const KeptAttribute &a : kept_attributes())
            EXPECT_EQ(dicom_attribute(out, a.group, a.element), a.value) << a.name;
        const bool became_sc = std::string(k.class_out) != k.class_in;
        EXPECT_EQ(dicom_attribute(out, 0x0008, 0x0064), became_sc ? "WSD" : "");
        EXPECT_EQ(dicom_attribute(out, 0x0028, 0x0301), became_sc ? "YES" : "");
        if (became_sc && k.frames > 1) {
            EXPECT_FALSE(dicom_attribute(out, 0x0028, 0x0009).empty());  // FrameIncrementPointer
            EXPECT_EQ(dicom_attribute(out, 0x2050, 0x0020), k.colour ? "" : "IDENTITY");
        }
        if (std::string(CALVANE_DCMDUMP).find("NOTFOUND") == std::string::npos) {
            const Dump d = dcmdump(out, dir);
            EXPECT_EQ(d.status, 0);
            EXPECT_EQ(d.err, "");
        }
    }
}

// An overlay kept in the high bits of the stored samples (an older way to
// store one) cannot ride in 8-bit frames: it moves into OverlayData, bit for
// bit, and the samples are read without it. One that does not fit the
// frames is refused before anything is written.
TEST(Dicom, OverlayInHighBitsMovesToOverlayData) {
    struct OverlayCase {
        const char *name;
        int frames;
        bool rle;
        DicomSpec::EmbeddedOverlay overlay;
        bool fits;
    };
    const std::vector<OverlayCase> cases = {
        {"one frame", 1, false, {12, 1, 1}, true},
        {"rle cine, frames 2 and 3", 3, true, {15, 2, 2}, true},
        {"frames 2 to 4 of 3", 3, false, {12, 3, 2}, false},
    };
    for (const OverlayCase &k : cases) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        Case c = grey12("grey12", false, {});
        DicomSpec &s = c.recipe;
        s.frames = k.frames;
        s.rle = k.rle;
        s.embedded_overlay = k.overlay;
        const size_t n = size_t(s.w) * s.h;
        s.samples.resize(n * size_t(k.frames));
        c.display.resize(s.samples.size());
        // The values' window before the overlay goes in: min..max of the values alone.
        const double lo = *std::min_element(s.samples.begin(), s.samples.end()),
                     hi = *std::max_element(s.samples.begin(), s.samples.end());
        std::vector<uint16_t> words;
        for (size_t i = 0; i < s.samples.size(); ++i) {
            c.display[i] = window8(s.samples[i], lo, hi);
            const size_t f = i / n, p = i % n, x = p % size_t(s.w), y = p / size_t(s.w);
            const bool in_overlay =
                int(f) + 1 >= k.overlay.origin && int(f) + 1 < k.overlay.origin + k.overlay.frames;
            const bool on =
                (x == 5 || y == 9 || x == y) && (in_overlay || f == 0);  // frame 1 off the overlay: junk bits
            if (on) s.samples[i] = uint16_t(s.samples[i] | (1u << k.overlay.bit));
            if (in_overlay) {
                const size_t bit = i - n * size_t(k.overlay.origin - 1);
                if (bit / 16 >= words.size()) words.resize(bit / 16 + 1, 0);
                if (on) words[bit / 16] = uint16_t(words[bit / 16] | (1u << (bit % 16)));
            }
        }
        const std::string in = dir.file("in.dcm"), out = dir.file("out.dcm");
        write_dicom(in, s);
        const RunResult r = run_tool_standard({"filter", in, out});
        if (!k.fits) {
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(
                r.err.find("overlay 6000 in bit 12 of the pixel data (64x48, 3 frame(s) from 2) does not fit "
                           "the image; it cannot be kept"),
                std::string::npos)
                << r.err;
            EXPECT_FALSE(std::ifstream(out).good());
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(io::read(in).grey, c.display);  // the overlay bits are not part of the values
        EXPECT_EQ(dicom_pixels(out), expected_stored(c));
        EXPECT_EQ(dicom_attribute(out, 0x6000, 0x0100), "1");
        EXPECT_EQ(dicom_attribute(out, 0x6000, 0x0102), "0");
        EXPECT_EQ(dicom_words(out, 0x6000, 0x3000), words);
        if (std::string(CALVANE_DCMDUMP).find("NOTFOUND") == std::string::npos) {
            const Dump d = dcmdump(out, dir);
            EXPECT_EQ(d.status, 0);
            EXPECT_EQ(d.err, "");
        }
    }
}

// A data set saved without preamble and meta header (older archives and
// some devices write them) reads as the same image in each syntax it may
// be in; the output is a complete file.
TEST(Dicom, DataSetWithoutMetaHeaderReadsInEverySyntax) {
    TempDir dir;
    const Case c = grey8("grey8", 2, false);
    write_dicom(dir.file("full.dcm"), c.recipe);
    const io::Stack full = io::read(dir.file("full.dcm"));
    ASSERT_EQ(full.grey, c.display);
    for (const auto &[label, xfer] : std::vector<std::pair<const char *, BareSyntax>>{
             {"implicit little endian", BareSyntax::implicit_little},
             {"explicit little endian", BareSyntax::explicit_little},
             {"explicit big endian", BareSyntax::explicit_big}}) {
        SCOPED_TRACE(label);
        const std::string bare = dir.file("bare.dcm"), out = dir.file("out.dcm");
        write_dataset_only(dir.file("full.dcm"), bare, xfer);
        const std::vector<uint8_t> b = cli_test::read_bytes(bare);
        ASSERT_GT(b.size(), 132u);
        EXPECT_NE(std::string(b.begin() + 128, b.begin() + 132), "DICM");  // no preamble, no meta header
        const io::Stack s = io::read(bare);
        EXPECT_EQ(s.grey, full.grey);
        EXPECT_EQ(s.frames, 2);
        const RunResult r = run_tool_standard({"filter", bare, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dicom_xfer(out), "1.2.840.10008.1.2.1");
        EXPECT_EQ(dicom_pixels(out), expected_stored(c));
    }
}

// Damaged or undecodable objects: one line, a non-zero exit, nothing written.
TEST(Dicom, MalformedInputsGiveOneLineAndNoFile) {
    TempDir dir;
    const Case good = grey8("good", 3, false);
    write_dicom(dir.file("good.dcm"), good.recipe);
    const std::vector<uint8_t> whole = cli_test::read_bytes(dir.file("good.dcm"));
    cli_test::write_bytes(dir.file("truncated.dcm"), {whole.begin(), whole.begin() + long(whole.size() / 2)});
    cli_test::write_bytes(dir.file("header_only.dcm"), {whole.begin(), whole.begin() + 140});
    DicomSpec shorter = good.recipe;
    shorter.pixel_bytes = size_t(good.recipe.w) * good.recipe.h * 2 + 100;  // 2 frames and a bit of 3
    write_dicom(dir.file("short_pixels.dcm"), shorter);
    DicomSpec h264 = good.recipe;
    h264.xfer_uid = "1.2.840.10008.1.2.4.102";  // video: not decoded here
    write_dicom(dir.file("h264.dcm"), h264);
    DicomSpec junk_j2k = good.recipe;
    junk_j2k.xfer_uid = "1.2.840.10008.1.2.4.90";  // a codestream's first bytes, then junk
    junk_j2k.frames = 1;
    write_dicom(dir.file("junk_j2k.dcm"), junk_j2k);
    DicomSpec cut_j2k = good.recipe;
    cut_j2k.j2k = DicomSpec::J2k::lossless;
    cut_j2k.pixel_bytes = 300;  // each codestream cut short
    write_dicom(dir.file("cut_j2k.dcm"), cut_j2k);
    DicomSpec lost_j2k = cut_j2k;
    lost_j2k.pixel_bytes.reset();
    lost_j2k.declared_frames = 4;  // 3 codestreams
    write_dicom(dir.file("lost_j2k.dcm"), lost_j2k);
    {
        // Rows 48 declared as 40: the codestream's own geometry must agree.
        DicomSpec j2k = cut_j2k;
        j2k.pixel_bytes.reset();
        write_dicom(dir.file("j2k.dcm"), j2k);
        std::vector<uint8_t> b = cli_test::read_bytes(dir.file("j2k.dcm"));
        const std::vector<uint8_t> rows = {0x28, 0x00, 0x10, 0x00, 'U', 'S', 2, 0, 48, 0};
        const auto at = std::search(b.begin(), b.end(), rows.begin(), rows.end());
        ASSERT_NE(at, b.end());
        at[8] = 40;
        cli_test::write_bytes(dir.file("j2k_rows.dcm"), b);
        std::remove(dir.file("j2k.dcm").c_str());
    }
    // RLE whose segments are cut short: a syntax we decode, data that do not.
    DicomSpec rle = good.recipe;
    rle.rle = true;
    write_dicom(dir.file("rle.dcm"), rle);
    {
        std::vector<uint8_t> b = cli_test::read_bytes(dir.file("rle.dcm"));
        // The first fragment's RLE header: segment offsets pointed past its end.
        const std::vector<uint8_t> pixel_tag = {0xe0, 0x7f, 0x10, 0x00}, item = {0xfe, 0xff, 0x00, 0xe0};
        auto at = std::search(b.begin(), b.end(), pixel_tag.begin(), pixel_tag.end());
        at = std::search(at, b.end(), item.begin(), item.end());      // offset table
        at = std::search(at + 4, b.end(), item.begin(), item.end());  // first fragment
        ASSERT_NE(at, b.end());
        ASSERT_EQ(at[8], 1);                               // one segment (8-bit grey)
        for (int k = 0; k < 4; ++k) at[8 + 4 + k] = 0xff;  // its offset, past the fragment's end
        cli_test::write_bytes(dir.file("bad_rle.dcm"), b);
        std::remove(dir.file("rle.dcm").c_str());
    }
    DicomSpec none = good.recipe;
    none.declared_frames = 0;
    write_dicom(dir.file("zero_frames.dcm"), none);
    DicomSpec undeclared = good.recipe;
    undeclared.declared_frames = 1;  // 3 frames of pixel data: 2 would be lost unseen
    write_dicom(dir.file("undeclared_frames.dcm"), undeclared);
    // Attributes that say how to read the pixels, absent: named, never read
    // as 0 (which made "0 samples per pixel are not supported").
    DicomSpec no_spp = good.recipe;
    no_spp.omit = {{0x0028, 0x0002}};
    write_dicom(dir.file("no_samples_per_pixel.dcm"), no_spp);
    DicomSpec no_size = good.recipe;
    no_size.omit = {{0x0028, 0x0010}, {0x0028, 0x0100}, {0x0028, 0x0101}};
    write_dicom(dir.file("no_rows_bits.dcm"), no_size);
    DicomSpec huge = good.recipe;
    huge.declared_frames = 1000000;  // 3 GB declared, a few kB present: refused before decoding
    write_dicom(dir.file("huge_cine.dcm"), huge);

    struct Bad {
        const char *file, *message;
    };
    const std::vector<Bad> cases = {
        {"truncated.dcm", "unreadable DICOM"},
        {"header_only.dcm", "unreadable DICOM"},
        {"short_pixels.dcm", "pixel data shorter than declared"},
        {"h264.dcm",
         "transfer syntax MPEG-4 AVC/H.264 High Profile / Level 4.1 (1.2.840.10008.1.2.4.102) cannot be "
         "decoded"},
        {"junk_j2k.dcm", "damaged JPEG 2000 (Lossless only) (1.2.840.10008.1.2.4.90) pixel data (frame 1: "},
        {"cut_j2k.dcm", "damaged JPEG 2000 (Lossless only) (1.2.840.10008.1.2.4.90) pixel data (frame 1: "},
        {"lost_j2k.dcm", "cannot tell which of the 3 fragments make up which of the 4 frames"},
        {"j2k_rows.dcm",
         "frame 1: the codestream holds 64x48, 1 component, the object declares 64x40, 1 component)"},
        {"zero_frames.dcm", "image has no frames"},
        {"bad_rle.dcm", "damaged RLE Lossless (1.2.840.10008.1.2.5) pixel data"},
        {"huge_cine.dcm", "1000000 frames of 64x48 are too many"},
        {"undeclared_frames.dcm", "pixel data hold 3 frames of 64x48, the object declares 1"},
        {"no_samples_per_pixel.dcm", "DICOM image without SamplesPerPixel (needed to read its pixels)"},
        {"no_rows_bits.dcm",
         "DICOM image without Rows, BitsAllocated, BitsStored (needed to read its pixels)"},
    };
    for (const Bad &b : cases)
        for (const char *out : {"out.dcm", "out.pgm"}) {
            SCOPED_TRACE(std::string(b.file) + " -> " + out);
            const auto before = dir.listing();
            const RunResult r = run_tool_standard({"filter", dir.file(b.file), dir.file(out)});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err.rfind("calvane: '" + dir.file(b.file) + "': ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(b.message), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(dir.listing(), before);
        }
}

}  // namespace

namespace {

// The library as the Python package uses it: read, change the frames, write
// "like" the input; a stack that does not add up is refused, not read past.
TEST(Dicom, LibraryWritesFramesLikeTheirInput) {
    TempDir dir;
    const Case c = rgb("rgb", 2, false);
    write_dicom(dir.file("in.dcm"), c.recipe);
    io::Stack s = io::read(dir.file("in.dcm"));
    for (uint8_t &v : s.grey) v = uint8_t(v / 2);
    io::WriteOptions wo;
    wo.derivation = "halved by a script";
    io::write(dir.file("out.dcm"), s, io::Format::dicom, wo);
    EXPECT_EQ(dicom_attribute(dir.file("out.dcm"), 0x0008, 0x2111), "halved by a script");
    for (const KeptAttribute &a : kept_attributes())
        EXPECT_EQ(dicom_attribute(dir.file("out.dcm"), a.group, a.element), a.value) << a.name;
    const std::vector<uint8_t> px = dicom_pixels(dir.file("out.dcm"));
    ASSERT_EQ(px.size(), c.rgb.size());
    for (size_t p = 0; p < c.coloured.size(); ++p) {
        const uint8_t g = uint8_t(c.display[p] / 2);
        const bool ok = c.coloured[p] ? std::equal(&px[3 * p], &px[3 * p] + 3, &c.rgb[3 * p])
                                      : px[3 * p] == g && px[3 * p + 1] == g && px[3 * p + 2] == g;
        ASSERT_TRUE(ok) << p;
    }
    // One frame fewer than the colour planes hold: refused, nothing written.
    s.frames = 1;
    s.grey.resize(s.frame_pixels());
    EXPECT_THROW(io::write(dir.file("bad.dcm"), s, io::Format::dicom), io::Error);
    EXPECT_THROW(io::make_grey_stack(4, 4, 2, std::vector<uint8_t>(31)), io::Error);
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"in.dcm", "out.dcm"}));
}

}  // namespace

namespace {

// YBR_FULL, YBR_FULL_422 (two pixels share their chroma) and the studio
// range YBR_PARTIAL_422: grey pixels have neutral chroma and must decode to
// exactly their (scaled) luma, or the B-mode
// of a scanner's YBR export would count as colour and stay unfiltered;
// coloured ones are kept as decoded.
TEST(Dicom, YbrFullKeepsGreyGreyAndColourAsDecoded) {
    for (const std::string name : {"YBR_FULL", "YBR_FULL_422", "YBR_PARTIAL_422", "YBR_FULL RLE"}) {
        SCOPED_TRACE(name);
        const std::string pi = name.substr(0, name.find(' '));
        TempDir dir;
        DicomSpec s;
        s.spp = 3;
        s.photometric = pi;
        s.rle = name.find("RLE") != std::string::npos;  // the decoder hands back one plane per channel
        const bool sub = pi.find("_422") != std::string::npos;
        const bool partial = pi.find("PARTIAL") != std::string::npos;
        const std::vector<uint8_t> y = speckle(s.w, s.h, 1, 77);
        std::vector<uint8_t> coloured;
        for (int p = 0; p < s.w * s.h; p += 2) {
            const bool col = (p / 2) % 7 == 0 && p / s.w > 10;
            // Every fifth grey pair carries the chroma noise of a lossy or
            // subsampled export: still grey.
            const bool noisy = !col && (p / 2) % 5 == 0;
            const uint16_t cb = col ? 90 : noisy ? 129 : 128, cr = col ? 200 : noisy ? 127 : 128;
            if (sub) {
                s.samples.insert(s.samples.end(), {y[size_t(p)], y[size_t(p) + 1], cb, cr});
            } else {
                s.samples.insert(s.samples.end(), {y[size_t(p)], cb, cr, y[size_t(p) + 1], cb, cr});
            }
            coloured.insert(coloured.end(), {uint8_t(col), uint8_t(col)});
        }
        write_dicom(dir.file("in.dcm"), s);
        const io::Stack in = io::read(dir.file("in.dcm"));
        ASSERT_TRUE(in.is_colour());
        EXPECT_EQ(in.coloured, coloured);
        for (size_t p = 0; p < coloured.size(); ++p) {
            if (!coloured[p]) {
                const uint8_t luma =
                    partial ? uint8_t(std::clamp(std::nearbyint((y[p] - 16.0) * 255.0 / 219.0), 0.0, 255.0))
                            : y[p];
                // The noisy pairs' luminance comes through RGB: rounded twice.
                ASSERT_LE(std::abs(in.grey[p] - luma), (p / 2) % 5 == 0 ? 1 : 0) << p;
            }
        }
        const RunResult r = run_tool_standard({"filter", dir.file("in.dcm"), dir.file("out.dcm")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dicom_attribute(dir.file("out.dcm"), 0x0028, 0x0004), "RGB");
        const std::vector<uint8_t> px = dicom_pixels(dir.file("out.dcm"));
        const std::vector<uint8_t> f = filtered(in.grey, s.w, s.h, in.coloured.data());
        for (size_t p = 0; p < coloured.size(); ++p) {
            const bool ok = coloured[p] ? std::equal(&px[3 * p], &px[3 * p] + 3, &in.rgb[3 * p])
                                        : px[3 * p] == f[p] && px[3 * p + 1] == f[p] && px[3 * p + 2] == f[p];
            ASSERT_TRUE(ok) << p;
        }
    }
}

}  // namespace

namespace {

// Lossy JPEG (a scanner's usual export) and lossy JPEG 2000 (a PACS's):
// decoded close to what was encoded, grey areas filtered, colour kept as
// decoded, and the output still says it went through lossy compression.
TEST(Dicom, LossyInputStaysMarkedLossy) {
    struct Lossy {
        const char *name;
        bool jpeg2000;
        const char *xfer;
        double max_error;  // mean absolute error of the decoded samples
    };
    for (const Lossy &l : {Lossy{"JPEG", false, "1.2.840.10008.1.2.4.50", 6},
                           Lossy{"JPEG 2000", true, "1.2.840.10008.1.2.4.91", 1}}) {
        SCOPED_TRACE(l.name);
        const bool jpeg2000 = l.jpeg2000;
        TempDir dir;
        Case c = rgb("lossy", 2, false);
        c.recipe.jpeg_baseline = !jpeg2000;
        if (jpeg2000) c.recipe.j2k = DicomSpec::J2k::lossy;
        write_dicom(dir.file("in.dcm"), c.recipe);
        ASSERT_EQ(dicom_xfer(dir.file("in.dcm")), l.xfer);
        const io::Stack in = io::read(dir.file("in.dcm"));
        ASSERT_EQ(in.frames, 2);
        ASSERT_TRUE(in.is_colour());
        double error = 0;
        for (size_t i = 0; i < c.rgb.size(); ++i) error += std::abs(in.rgb[i] - c.rgb[i]);
        EXPECT_LT(error / double(c.rgb.size()), l.max_error);
        // Far from the colour box and the calipers every pixel decodes grey
        // (JPEG's chroma blocks there are exactly neutral; JPEG 2000's
        // wavelets spread a little chroma, which leaves some pixels off grey
        // by one).
        for (int y = 0; y < 4 && !jpeg2000; ++y)
            for (int x = 0; x < c.recipe.w; ++x)
                ASSERT_FALSE(in.coloured[size_t(y) * c.recipe.w + size_t(x)]) << x << "," << y;
        const RunResult r = run_tool_standard({"filter", dir.file("in.dcm"), dir.file("out.dcm")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dicom_attribute(dir.file("out.dcm"), 0x0028, 0x2110), "01");
        EXPECT_EQ(dicom_xfer(dir.file("out.dcm")), "1.2.840.10008.1.2.1");
        const std::vector<uint8_t> px = dicom_pixels(dir.file("out.dcm"));
        const size_t n = in.frame_pixels();
        for (int f = 0; f < 2; ++f) {
            const std::vector<uint8_t> g =
                filtered({in.frame(f), in.frame(f) + n}, in.width, in.height, &in.coloured[n * size_t(f)]);
            for (size_t p = 0; p < n; ++p) {
                const size_t i = n * size_t(f) + p;
                const bool ok = in.coloured[i]
                                    ? std::equal(&px[3 * i], &px[3 * i] + 3, &in.rgb[3 * i])
                                    : px[3 * i] == g[p] && px[3 * i + 1] == g[p] && px[3 * i + 2] == g[p];
                ASSERT_TRUE(ok) << i;
            }
        }
    }
}

}  // namespace

namespace {

// OUT may be IN: the whole object is read before the output replaces it.
TEST(Dicom, FilterCanReplaceItsInput) {
    TempDir dir;
    const Case c = grey8("inplace", 3, false);
    write_dicom(dir.file("a.dcm"), c.recipe);
    const RunResult r = run_tool_standard({"filter", dir.file("a.dcm"), dir.file("a.dcm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(dicom_pixels(dir.file("a.dcm")), expected_stored(c));
    EXPECT_EQ(dicom_attribute(dir.file("a.dcm"), 0x0010, 0x0010), "Doe^Jane");
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"a.dcm"}));
}

}  // namespace
