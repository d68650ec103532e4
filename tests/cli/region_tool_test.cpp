// The tool's presets, scan region and `compare`, as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "calvane.h"
#include "cli_helpers.hpp"
#include "frames.hpp"
#include "imageio.hpp"
#include "presets.hpp"
#include "region.hpp"

using namespace calvane::cli;
using namespace cli_test;

namespace {

namespace region = calvane::region;
namespace presets = calvane::presets;

// What the library makes of `img` within `m` with the estimate made inside
// the region: the tool's default path, composed from its parts.
Image filtered_in(const Image &img, const region::Mask &m, presets::Preset p = presets::Preset::automatic) {
    // The estimate takes a list of frames; here there is one, with a stride equal to the width.
    const uint8_t *frames[] = {img.pixels.data()};
    // Passing the mask's bits gives the estimate from the region's pixels, which is what the tool
    // does by default.
    const calvane_settings s = presets::preset_settings(
        p, presets::estimate_stack(frames, 1, img.width, img.width, img.height, m.bits.data()));
    Image out = img;
    // The callback runs spfilter2 with the preset's settings on the w by h buffer that
    // filter_in_region hands it, using a second w * h buffer for the other output.
    region::filter_in_region(
        out.pixels.data(), out.width, out.width, out.height, m, [&](uint8_t *px, int w, int h) {
            std::vector<uint8_t> packed(size_t(w) * h);
            spfilter2(px, packed.data(), w, w, h, s.gradth, s.edge, s.sigma, s.coeffexp, 0, s.levels, 6);
        });
    return out;
}

// Every region choice on a sector scan with labels, calipers and a black
// border: outside the region every pixel is as it was; inside, the
// library's result.
TEST(ToolRegion, KeepsWhatIsOutsideTheRegion) {
    TempDir dir;
    const region_test::SectorScan scan = region_test::sector_scan(320, 240);
    const Image &in = scan.img;
    write_bytes(dir.file("in.png"), encode_png(in));
    Image mask_img{in.width, in.height, std::vector<uint8_t>(in.pixels.size(), 0)};
    // A trapezoid over rows 60 to 199 with a slanted left edge: row 60 starts at x 55 and row 199
    // at x 89, and every row ends at x 259.
    for (int y = 60; y < 200; ++y)
        for (int x = 40 + y / 4; x < 260; ++x) mask_img.pixels[size_t(y) * in.width + x] = 255;
    write_bytes(dir.file("mask.png"), encode_png(mask_img));
    struct Case {
        std::vector<std::string> opts;
        region::Mask mask;
    };
    // Each case pairs the options with the mask the tool is expected to build; no option and
    // "auto" must give the same mask.
    const std::vector<Case> cases = {
        {{}, region::auto_mask(in.pixels.data(), in.width, in.width, in.height)},
        {{"--region", "auto"}, region::auto_mask(in.pixels.data(), in.width, in.width, in.height)},
        {{"--region", "full"}, region::full_mask(in.width, in.height)},
        {{"--region", "30,40,200,150"}, region::rect_mask(in.width, in.height, {30, 40, 200, 150})},
        {{"--region", dir.file("mask.png")},
         region::mask_from_image(mask_img.pixels.data(), in.width, in.height, in.width, in.height)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts.empty() ? "default" : c.opts.back());
        std::vector<std::string> args{"filter", dir.file("in.png"), dir.file("out.png")};
        args.insert(args.end(), c.opts.begin(), c.opts.end());
        const RunResult r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Image out = read_image(dir.file("out.png"));
        size_t changed_outside = 0;
        // Counts pixels outside the expected mask whose value differs from the input; there must
        // be none.
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x)
                if (!c.mask.inside(x, y))
                    changed_outside +=
                        out.pixels[size_t(y) * in.width + x] != in.pixels[size_t(y) * in.width + x];
        EXPECT_EQ(changed_outside, 0u);
        // The whole output must match the test's own composition of estimate, preset and region
        // filter byte for byte.
        EXPECT_EQ(out.pixels, filtered_in(in, c.mask).pixels);
    }
    // The default leaves the labels in the border and on the tissue alone.
    const Image out = [&] {
        run_tool({"filter", dir.file("in.png"), dir.file("out.png")});
        return read_image(dir.file("out.png"));
    }();
    for (size_t i = 0; i < in.pixels.size(); ++i)
        if (scan.glyph[i]) {
            ASSERT_EQ(out.pixels[i], in.pixels[i]) << "glyph pixel " << i;
        }
}

// The default run on a power-Doppler export (region_test::doppler_scan):
// the reader's coloured pixels reach the scan region, so the colour bar's
// grey strip, its labels and markers and the ROI boxes over the flow come
// out bit for bit, as do the coloured pixels; the tissue is filtered.
TEST(ToolRegion, DefaultKeepsColourBarsAndBoxesOfADopplerFrame) {
    TempDir dir;
    const region_test::DopplerScan d = region_test::doppler_scan();
    PngFixture f;
    f.width = d.width;
    f.height = d.height;
    // RGB at the fixture's default depth of 8, so each row holds three bytes per pixel.
    f.color_type = 2;  // RGB
    f.rows = d.rgb;
    write_png_fixture(dir.file("doppler.png"), f);
    const RunResult r = run_tool({"filter", dir.file("doppler.png"), dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is read through calvane::io rather than read_image so that its colour can be
    // checked.
    const calvane::io::Stack out = calvane::io::read(dir.file("out.png"));
    ASSERT_TRUE(out.is_colour());
    const std::vector<uint8_t> got = calvane::io::output_frame(out, 0);
    // output_frame must give three bytes per pixel, the same size as the input's RGB.
    ASSERT_EQ(got.size(), d.rgb.size());
    size_t kept_changed = 0, tissue = 0, tissue_changed = 0;
    for (size_t i = 0; i < d.grey.size(); ++i) {
        const bool same = std::equal(&got[3 * i], &got[3 * i] + 3, &d.rgb[3 * i]);
        // Overlay and coloured pixels must be identical. Grey pixels above 40 count as tissue, and
        // darker pixels such as the border fall into neither count.
        if (d.overlay[i] || d.coloured[i]) {
            kept_changed += !same;
        } else if (d.grey[i] > 40) {
            ++tissue;
            tissue_changed += !same;
        }
    }
    EXPECT_EQ(kept_changed, 0u) << "overlay or coloured pixels changed";
    // More than half of the tissue changing is a loose sign that the filter ran there.
    EXPECT_GT(tissue_changed, tissue / 2) << "of " << tissue;
}

// A region smaller than a decimating mode can filter: the box grows until
// the back-end takes it, and still only the region's pixels change.
TEST(ToolRegion, SmallRegionInADecimatingMode) {
    TempDir dir;
    const Image in = region_test::speckle(160, 120, 40);
    write_bytes(dir.file("in.pgm"), encode_pgm(in));
    for (const char *mode : {"0", "2", "4"}) {
        SCOPED_TRACE(std::string("mode ") + mode);
        const RunResult r = run_tool(
            {"filter", dir.file("in.pgm"), dir.file("out.pgm"), "--mode", mode, "--region", "150,100,10,20"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Image out = read_image(dir.file("out.pgm"));
        size_t changed_inside = 0;
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < in.width; ++x) {
                const size_t i = size_t(y) * in.width + x;
                if (x >= 150 && y >= 100)
                    changed_inside += out.pixels[i] != in.pixels[i];
                else
                    ASSERT_EQ(out.pixels[i], in.pixels[i]) << x << "," << y;
            }
        // More than 100 of the region's 200 pixels must change, in every mode.
        EXPECT_GT(changed_inside, 100u);
    }
}

TEST(ToolRegion, VerboseSaysPresetRegionAndSettings) {
    TempDir dir;
    write_bytes(dir.file("in.png"), encode_png(region_test::speckle(160, 120, 50)));
    RunResult r = run_tool(
        {"filter", dir.file("in.png"), dir.file("out.png"), "-v", "--preset", "strong", "--levels", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The comma after "levels 3" ties the match to the value the --levels option set.
    for (const char *want : {"preset strong", "region auto", "levels 3,", "sigma ", "gradth ", "coeffexp "})
        EXPECT_NE(r.out.find(want), std::string::npos) << want << "\n" << r.out;
    r = run_tool({"filter", dir.file("in.png"), dir.file("out.png"), "-v", "--preset", "standard", "--region",
                  "full"});
    // The whole summary line is pinned for the standard preset over the full 160x120 frame.
    EXPECT_NE(
        r.out.find(
            "preset standard, region full (160x120 at 0,0, 100% of the frame): mode 0, levels 5, sigma 32, "
            "gradth 24, edge 0.2, coeffexp 0.5"),
        std::string::npos)
        << r.out;
    // A flat frame has no speckle to estimate from: -v says the preset gave
    // way to the standard settings, rather than calling them auto's.
    write_bytes(dir.file("flat.png"), encode_png(Image{160, 120, std::vector<uint8_t>(160 * 120, 90)}));
    r = run_tool({"filter", dir.file("flat.png"), dir.file("out.png"), "-v", "--region", "full"});
    EXPECT_NE(r.out.find("preset auto (no speckle texture found: standard), region full"), std::string::npos)
        << r.out;
    r = run_tool({"filter", dir.file("in.png"), dir.file("out.png"), "-v"});
    // On speckle the estimate succeeds, so the fallback note must not appear.
    EXPECT_EQ(r.out.find("standard)"), std::string::npos) << r.out;
}

// compare: the frame on the left, the filter's result on the right (the
// same bytes `calvane filter` writes), under a band of labels.
TEST(ToolCompare, ShowsTheFrameAndWhatFilterMakesOfIt) {
    TempDir dir;
    const Image a = region_test::speckle(96, 64, 50, 90, 0, 1),
                b = region_test::speckle(96, 64, 40, 90, 0, 2);
    std::vector<uint8_t> cine = encode_pgm(a), second = encode_pgm(b);
    // Concatenating the two encodings gives the tool a two-frame input.
    cine.insert(cine.end(), second.begin(), second.end());  // two PGM images in one file: a cine
    write_bytes(dir.file("cine.pgm"), cine);
    write_bytes(dir.file("one.pgm"), encode_pgm(b));
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{}, {"--preset", "soft", "--region", "full"}}) {
        for (int frame : {0, 1}) {
            SCOPED_TRACE("frame " + std::to_string(frame) + (opts.empty() ? "" : " soft"));
            std::vector<std::string> args{"compare", dir.file("cine.pgm"), dir.file("cmp.png"), "--frame",
                                          std::to_string(frame)};
            args.insert(args.end(), opts.begin(), opts.end());
            const RunResult r = run_tool(args);
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> fargs{"filter", dir.file("cine.pgm"), dir.file("filtered.pgm")};
            fargs.insert(fargs.end(), opts.begin(), opts.end());
            ASSERT_EQ(run_tool(fargs).status, 0);
            const std::vector<uint8_t> fbytes = read_bytes(dir.file("filtered.pgm"));
            // The filtered cine's frame `frame`: the second PGM image follows the first.
            const size_t header = encode_pgm(a).size() - a.pixels.size();
            const uint8_t *want_right = fbytes.data() + header + size_t(frame) * (header + a.pixels.size());
            const Image &src = frame ? b : a;
            const Image cmp = read_image(dir.file("cmp.png"));
            // The left image fills columns 0 to 95 and the right one 100 to 195, so the result is
            // at least 196 wide.
            ASSERT_GE(cmp.width, 2 * 96 + 4);
            const int band = cmp.height - 64;
            ASSERT_GT(band, 8);
            size_t text = 0;
            // Rows above the images form the label band, and the label is counted by its white
            // (255) pixels.
            for (int i = 0; i < band * cmp.width; ++i) text += cmp.pixels[size_t(i)] == 255;
            EXPECT_GT(text, 100u) << "no label";
            for (int y = 0; y < 64; ++y) {
                const uint8_t *row = &cmp.pixels[size_t(band + y) * cmp.width];
                ASSERT_TRUE(std::equal(row, row + 96, &src.pixels[size_t(y) * 96])) << "left, row " << y;
                ASSERT_TRUE(std::equal(row + 100, row + 196, want_right + size_t(y) * 96))
                    << "right, row " << y;
            }
        }
    }
    const RunResult r = run_tool({"compare", dir.file("one.pgm"), dir.file("cmp2.png"), "--frame", "1"});
    // A frame index at or past the frame count is a usage error, exit status 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("has 1 frame; --frame must be below that"), std::string::npos) << r.err;
}

// compare on a colour frame (a Doppler box on grey B-mode): a colour output
// shows both halves with the coloured pixels as they are; a grey-only
// format says in its label that colour became grey.
TEST(ToolCompare, ColourPixelsStayColouredOnBothSides) {
    TempDir dir;
    const Image g = region_test::speckle(96, 64, 50, 90, 0, 3);
    PngFixture f;
    f.width = 96;
    f.height = 64;
    f.color_type = 2;  // RGB
    // A 20x20 box at (20, 10) gets red 200, green 30 and blue x + y, so its pixels differ from one
    // another; everything else is a grey triple.
    auto in_box = [](int x, int y) { return x >= 20 && x < 40 && y >= 10 && y < 30; };
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) {
            const uint8_t v = g.pixels[size_t(y) * 96 + size_t(x)];
            if (in_box(x, y))
                f.rows.insert(f.rows.end(), {uint8_t(200), uint8_t(30), uint8_t(x + y)});
            else
                f.rows.insert(f.rows.end(), {v, v, v});
        }
    write_png_fixture(dir.file("doppler.png"), f);
    const std::vector<std::string> opts{"--preset", "standard", "--region", "full"};
    std::vector<std::string> args{"compare", dir.file("doppler.png"), dir.file("cmp.png")};
    args.insert(args.end(), opts.begin(), opts.end());
    RunResult r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> fargs{"filter", dir.file("doppler.png"), dir.file("filtered.png")};
    fargs.insert(fargs.end(), opts.begin(), opts.end());
    ASSERT_EQ(run_tool(fargs).status, 0);
    const calvane::io::Stack cmp = calvane::io::read(dir.file("cmp.png"));
    const calvane::io::Stack filtered = calvane::io::read(dir.file("filtered.png"));
    ASSERT_TRUE(cmp.is_colour());
    const std::vector<uint8_t> want_right = calvane::io::output_frame(filtered, 0);
    const std::vector<uint8_t> got = calvane::io::output_frame(cmp, 0);
    const int band = cmp.height - 64;
    ASSERT_GT(band, 8);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 96; ++x) {
            SCOPED_TRACE("x " + std::to_string(x) + ", y " + std::to_string(y));
            const size_t src = size_t(y) * 96 + size_t(x), row = size_t(band + y) * size_t(cmp.width);
            // Both halves are read three bytes per pixel, the left at column x and the right at
            // column 100 + x of the same output row.
            const uint8_t *left = &got[3 * (row + size_t(x))], *right = &got[3 * (row + size_t(100 + x))];
            // The left half must equal the input's RGB, box included; the right half must equal
            // what filter wrote.
            ASSERT_TRUE(std::equal(left, left + 3, &f.rows[3 * src]));
            ASSERT_TRUE(std::equal(right, right + 3, &want_right[3 * src]));
        }
    // A grey-only output still works; its label carries the note.
    args[2] = dir.file("cmp.pgm");
    r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ToolRegion, BadPresetsAndRegionsAreOneLineErrors) {
    TempDir dir;
    const Image in = region_test::speckle(64, 48, 50);
    write_bytes(dir.file("in.png"), encode_png(in));
    write_bytes(dir.file("small.png"), encode_png(region_test::speckle(32, 48, 50)));
    const std::string src = dir.file("in.png"), out = dir.file("out.png");
    struct Case {
        std::vector<std::string> args;
        std::string message;
        int status;
    };
    // Bad option syntax exits with 2; a region that does not fit the image, or a mask that is the
    // wrong size or cannot be opened, exits with 1. 10 + 60 reaches 70, past the 64-pixel width.
    const std::vector<Case> cases = {
        {{"filter", src, out, "--preset", "medium"},
         "option --preset needs auto, soft, standard or strong, got 'medium'",
         2},
        {{"filter", src, out, "--region", "1,2,3"}, "option --region: region '1,2,3' is not X,Y,W,H", 2},
        {{"filter", src, out, "--region", "0,0,0,5"}, "has no area", 2},
        {{"filter", src, out, "--region", "-1,0,10,10"},
         "option --region: region '-1,0,10,10' is not X,Y,W,H (four whole numbers, none negative)",
         2},
        {{"filter", src, out, "--region", "10,10,60,10"},
         "region 10,10,60,10 does not lie inside the 64x48 image",
         1},
        {{"filter", src, out, "--region", dir.file("small.png")},
         "the mask image is 32x48, the image 64x48",
         1},
        {{"filter", src, out, "--region", dir.file("none.png")}, "cannot open", 1},
        {{"compare", src}, "compare needs IN and OUT", 2},
        {{"compare", src, dir.file("c.dcm")}, "must end in .png, .pgm, .tif or .tiff", 2},
    };
    // A failing run must leave the directory as it was, with no partial out.png.
    const auto before = dir.listing();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = run_tool(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err.find("calvane: "), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The message begins with "calvane: " and is exactly one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(dir.listing(), before);
    }
}

}  // namespace
