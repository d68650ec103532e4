// The scan region: choices, the automatic scan area, and filtering within a
// region that keeps every outside pixel bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "calvane.h"
#include "frames.hpp"
#include "region.hpp"
#include "testframes.hpp"

using namespace calvane::region;
using namespace region_test;

namespace {

TEST(RegionSpec, Parses) {
    EXPECT_EQ(parse_choice("auto").kind, Choice::Kind::automatic);
    EXPECT_EQ(parse_choice("full").kind, Choice::Kind::full);
    const Choice r = parse_choice("10,20,300,200");
    EXPECT_EQ(r.kind, Choice::Kind::rect);
    EXPECT_EQ(r.rect, (Rect{10, 20, 300, 200}));
    for (const char *path : {"mask.png", "scan,1.png", "./full", "AUTO", "./-1,0,10,10", "-1"}) {
        const Choice f = parse_choice(path);
        EXPECT_EQ(f.kind, Choice::Kind::file) << path;
        EXPECT_EQ(f.path, path);
    }
    for (const char *bad : {"", "1,2,3", "1,2,3,4,5", "1,,3,4", ",1,2,3", "1,2,3,", "1,2,0,4", "1,2,4,0",
                            "1,2,3,99999999999", "-1,0,10,10", "0.5,0,10,10", "1, 2, 3, 4", "+1,2,3,4"})
        EXPECT_THROW(parse_choice(bad), RegionError) << bad;
}

TEST(RegionSpec, MasksMustFitTheFrame) {
    EXPECT_THROW(rect_mask(100, 80, {90, 0, 11, 10}), RegionError);
    EXPECT_THROW(rect_mask(100, 80, {0, 75, 10, 6}), RegionError);
    EXPECT_EQ(rect_mask(100, 80, {90, 70, 10, 10}).count(), 100u);
    const std::vector<uint8_t> img(50 * 40, 1);
    EXPECT_THROW(mask_from_image(img.data(), 50, 40, 40, 50), RegionError);
    EXPECT_THROW(resolve(parse_choice("m.png"), img.data(), 50, 50, 40), RegionError);  // not read
    EXPECT_EQ(resolve(parse_choice("m.png"), img.data(), 50, 50, 40, img.data(), 50, 40).count(), 2000u);
    // A frame without any texture has no scan area: auto filters all of it.
    EXPECT_EQ(resolve(parse_choice("auto"), img.data(), 50, 50, 40).count(), 2000u);
}

TEST(RegionSpec, FilterBoxIsTheBoundsWidenedToTheFiltersSmallestSize) {
    Mask m = rect_mask(100, 80, {10, 20, 30, 40});
    EXPECT_EQ(filter_box(m), (Rect{10, 20, 30, 40}));
    m = rect_mask(100, 80, {0, 75, 3, 5});
    EXPECT_EQ(filter_box(m), (Rect{0, 64, 16, 16}));
    m = rect_mask(100, 80, {50, 30, 1, 1});
    EXPECT_EQ(filter_box(m), (Rect{43, 23, 16, 16}));
    m.bits.assign(m.bits.size(), 0);
    EXPECT_TRUE(filter_box(m).empty());
}

void run_filter(uint8_t *px, int w, int h) {
    std::vector<uint8_t> packed(size_t(w) * h);
    spfilter2(px, packed.data(), w, w, h, 24, 0.2, 32, 0.5, 0, 4, 6);
}

// Every pixel outside the mask, and every padding byte, keeps its value;
// inside, the filter's result. Cases: choices of each kind on speckle, a
// sector scan and noise, through a pitch wider than the frame.
TEST(Region, KeepsEveryOutsidePixelBitForBit) {
    const SectorScan scan = sector_scan(320, 240);
    const Image ph = speckle(200, 150, 45);
    const Image noise{96, 64, calvane_test::noise_frame(96, 64, 3)};
    std::vector<uint8_t> holes(size_t(ph.width) * ph.height, 1);  // a mask image with holes and islands
    for (int y = 0; y < ph.height; ++y)
        for (int x = 0; x < ph.width; ++x)
            if ((x / 25 + y / 20) % 3 == 0) holes[size_t(y) * ph.width + x] = 0;
    struct Case {
        std::string name;
        const Image *img;
        std::string choice;
        const std::vector<uint8_t> *file;
    } cases[] = {
        {"full, speckle", &ph, "full", nullptr},
        {"rect, speckle", &ph, "30,20,100,90", nullptr},
        {"corner rect, speckle", &ph, "184,134,16,16", nullptr},
        {"small rect widened, speckle", &ph, "5,5,4,4", nullptr},
        {"mask image, speckle", &ph, "holes.png", &holes},
        {"auto, sector", &scan.img, "auto", nullptr},
        {"rect, sector", &scan.img, "100,60,120,120", nullptr},
        {"auto, noise", &noise, "auto", nullptr},
        {"rect, noise", &noise, "0,0,96,17", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.img->width, h = c.img->height, pitch = w + 7;
        std::vector<uint8_t> frame(size_t(pitch) * h);
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 131 + 7);
        for (int y = 0; y < h; ++y)
            std::memcpy(&frame[size_t(y) * pitch], &c.img->pixels[size_t(y) * w], size_t(w));
        const std::vector<uint8_t> before = frame;
        const Mask m = resolve(parse_choice(c.choice), frame.data(), w, pitch, h,
                               c.file ? c.file->data() : nullptr, w, h);
        ASSERT_GT(m.count(), 0u);
        filter_in_region(frame.data(), w, pitch, h, m, run_filter);
        size_t changed = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < pitch; ++x) {
                const size_t i = size_t(y) * pitch + x;
                if (x >= w || !m.inside(x, y))
                    ASSERT_EQ(frame[i], before[i]) << "outside pixel " << x << "," << y << " changed";
                else
                    changed += frame[i] != before[i];
            }
        EXPECT_GT(changed, m.count() / 4) << "the filter did not run inside";
        // A rectangle wide enough for the filter: inside, exactly the filter
        // of that crop.
        const Choice choice = parse_choice(c.choice);
        if (choice.kind == Choice::Kind::rect && choice.rect.w >= 16 && choice.rect.h >= 16) {
            const Rect r = choice.rect;
            std::vector<uint8_t> crop(size_t(r.w) * r.h);
            for (int y = 0; y < r.h; ++y)
                std::memcpy(&crop[size_t(y) * r.w], &before[size_t(r.y + y) * pitch + r.x], size_t(r.w));
            run_filter(crop.data(), r.w, r.h);
            for (int y = 0; y < r.h; ++y)
                ASSERT_EQ(
                    std::memcmp(&crop[size_t(y) * r.w], &frame[size_t(r.y + y) * pitch + r.x], size_t(r.w)),
                    0)
                    << "row " << y;
        }
        if (choice.kind == Choice::Kind::full) {
            std::vector<uint8_t> direct = before;
            std::vector<uint8_t> packed(size_t(w) * h);
            spfilter2(direct.data(), packed.data(), w, pitch, h, 24, 0.2, 32, 0.5, 0, 4, 6);
            EXPECT_EQ(direct, frame);
        }
    }
}

TEST(Region, FailingFilterLeavesTheFrameUntouched) {
    Image img = speckle(64, 48, 50);
    const Image before = img;
    const Mask m = rect_mask(64, 48, {4, 4, 40, 30});
    EXPECT_THROW(filter_in_region(img.pixels.data(), 64, 64, 48, m,
                                  [](uint8_t *, int, int) { throw std::runtime_error("no"); }),
                 std::runtime_error);
    EXPECT_EQ(img.pixels, before.pixels);
    EXPECT_THROW(filter_in_region(img.pixels.data(), 64, 64, 48, rect_mask(48, 64, {0, 0, 4, 4}), run_filter),
                 RegionError);
}

// The glyph pixels that can be told from the tissue: a character (an
// 8-connected piece of the drawing) that touches saturated speckle at its
// own grey level makes one blob with it, and is left out of the count.
std::vector<uint8_t> separable(const Image &img, const std::vector<uint8_t> &glyph) {
    const int w = img.width, h = img.height;
    std::vector<uint8_t> out(glyph.size(), 0), seen(glyph.size(), 0);
    std::vector<size_t> comp;
    for (size_t start = 0; start < glyph.size(); ++start) {
        if (!glyph[start] || seen[start]) continue;
        comp.assign(1, start);
        seen[start] = 1;
        bool merged = false;
        for (size_t k = 0; k < comp.size(); ++k) {
            const int x = int(comp[k] % size_t(w)), y = int(comp[k] / size_t(w));
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
                    const size_t j = size_t(ny) * w + nx;
                    if (!glyph[j])
                        merged |= img.pixels[j] == img.pixels[comp[k]];
                    else if (!seen[j]) {
                        seen[j] = 1;
                        comp.push_back(j);
                    }
                }
        }
        if (!merged)
            for (size_t i : comp) out[i] = 1;
    }
    return out;
}

// The automatic region on a sector scan: the sector within a few pixels,
// none of the black border, labels or grey bar, and the glyphs drawn on the
// tissue left out.
TEST(Region, AutoFindsTheSector) {
    // 30 dB at mean 150: bright tissue whose speckle saturates to 255 as
    // the labels are drawn.
    for (auto [dr, mean] : {std::pair{50.0, 70.0}, {30.0, 40.0}, {70.0, 110.0}, {30.0, 150.0}}) {
        SCOPED_TRACE("range " + std::to_string(dr) + " dB, mean " + std::to_string(mean));
        const SectorScan s = sector_scan(640, 480, dr, mean);
        const Mask m = auto_mask(s.img.pixels.data(), 640, 640, 480);
        const std::vector<uint8_t> apart = separable(s.img, s.glyph);
        size_t missed = 0, extra = 0, glyph_inside = 0, glyph_pixels = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const size_t i = size_t(y) * 640 + x;
                const bool in_sector = s.sector.contains(x + 0.5, y + 0.5);
                const bool near_edge = s.sector.edge_distance(x + 0.5, y + 0.5) <= 3.0;
                if (s.glyph[i]) {
                    if (in_sector && apart[i]) ++glyph_pixels;
                    glyph_inside += apart[i] && m.inside(x, y);
                    continue;
                }
                if (near_edge) continue;
                // Pixels next to a glyph may go with it (a one-pixel margin).
                bool by_glyph = false;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        by_glyph |=
                            nx >= 0 && ny >= 0 && nx < 640 && ny < 480 && s.glyph[size_t(ny) * 640 + nx];
                    }
                if (in_sector && !m.inside(x, y) && !by_glyph) {
                    ++missed;
                    if (missed < 30) std::printf("missed %d,%d\n", x, y);
                }
                if (!in_sector && m.inside(x, y)) ++extra;
            }
        EXPECT_GT(glyph_pixels, 100u);
        EXPECT_EQ(glyph_inside, 0u);
        EXPECT_EQ(extra, 0u);
        EXPECT_LE(missed, 20u);
        const Rect b = m.bounds();
        const Rect want = Mask{640, 480,
                               [&] {
                                   std::vector<uint8_t> t(640 * 480);
                                   for (int y = 0; y < 480; ++y)
                                       for (int x = 0; x < 640; ++x)
                                           t[size_t(y) * 640 + x] = s.sector.contains(x + 0.5, y + 0.5);
                                   return t;
                               }()}
                              .bounds();
        EXPECT_NEAR(b.x, want.x, 3);
        EXPECT_NEAR(b.y, want.y, 3);
        EXPECT_NEAR(b.x + b.w, want.x + want.w, 3);
        EXPECT_NEAR(b.y + b.h, want.y + want.h, 3);
    }
}

// What must stay in the region and what must not, at the places where the
// glyph and border rules decide: a thin speckled bright layer of tissue
// (a fascia) stays in; a label across the sector's edge and one on the
// tissue go out whole; no black border pixel is left in, so filtering
// keeps the border black to its last pixel, also where a label touches the
// arc.
TEST(Region, AutoKeepsBrightTissueLayersAndLeavesTheBorderBlack) {
    for (auto [dr, mean] : {std::pair{50.0, 70.0}, {30.0, 40.0}, {70.0, 110.0}, {30.0, 150.0}}) {
        SCOPED_TRACE("range " + std::to_string(dr) + " dB, mean " + std::to_string(mean));
        SectorScan s = sector_scan(640, 480, dr, mean);
        // A 3-pixel bright layer across the sector, speckled like the rest.
        std::vector<uint8_t> layer(s.img.pixels.size(), 0);
        for (int y = 300; y < 303; ++y)
            for (int x = 0; x < 640; ++x) {
                const size_t i = size_t(y) * 640 + x;
                if (!s.sector.contains(x + 0.5, y + 0.5) || s.sector.edge_distance(x + 0.5, y + 0.5) <= 3.0 ||
                    s.glyph[i])
                    continue;
                s.img.pixels[i] = uint8_t(std::min(255, s.img.pixels[i] + 60));
                layer[i] = 1;
            }
        // A label across the sector's left edge at the height of y = 200.
        const Image before = s.img;
        int edge_x = 0;
        while (!s.sector.contains(edge_x + 0.5, 200.5)) ++edge_x;
        label(s.img, edge_x - 14, 200, 4);
        // A label below the sector's arc whose top row cuts into it: black
        // border pixels are wedged between the curved arc and the label.
        int arc_y = 479;
        while (!s.sector.contains(400.5, arc_y + 0.5)) --arc_y;
        label(s.img, 380, arc_y - 1, 6);
        for (size_t i = 0; i < s.glyph.size(); ++i) s.glyph[i] |= s.img.pixels[i] != before.pixels[i];

        const Mask m = auto_mask(s.img.pixels.data(), 640, 640, 480);
        const std::vector<uint8_t> apart = separable(s.img, s.glyph);
        size_t layer_in = 0, layer_n = 0, glyph_in = 0, black_in = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x) {
                const size_t i = size_t(y) * 640 + x;
                layer_n += layer[i];
                layer_in += layer[i] && m.inside(x, y);
                glyph_in += apart[i] && m.inside(x, y);
                // The counters of a character merged with saturated speckle
                // stay with it.
                bool by_merged = false;
                for (int ny = std::max(0, y - 2); ny <= std::min(479, y + 2); ++ny)
                    for (int nx = std::max(0, x - 2); nx <= std::min(639, x + 2); ++nx)
                        by_merged |= s.glyph[size_t(ny) * 640 + nx] && !apart[size_t(ny) * 640 + nx];
                black_in += !s.sector.contains(x + 0.5, y + 0.5) && s.img.pixels[i] == 0 && m.inside(x, y) &&
                            !by_merged;
            }
        EXPECT_GE(layer_in, layer_n * 95 / 100) << "of " << layer_n;
        EXPECT_EQ(glyph_in, 0u);
        EXPECT_EQ(black_in, 0u);
    }
}

// An export resampled to half size: a linear scan's rectangle with blocks
// of text and small markers on the black border just above it, two rows
// apart. The text is antialiased (of several grey levels, as no drawing on
// tissue is) and stays out of the region whole, with the black around it;
// the rectangle is found (but for a black cyst open to the border).
TEST(Region, AutoKeepsAntialiasedTextOnTheBorder) {
    for (auto [dr, mean] : {std::pair{50.0, 70.0}, {30.0, 40.0}, {70.0, 110.0}}) {
        SCOPED_TRACE("range " + std::to_string(dr) + " dB, mean " + std::to_string(mean));
        Image full = linear_scan(dr, mean);
        const auto in_scan = in_linear_scan;
        const Image bare = halved(full);
        for (int line = 0; line < 4; ++line) {  // the last line ends 6 rows above the scan
            doubled_label(full, 36, 30 + 18 * line, 6 - line);
            doubled_label(full, 612 - 14 * (3 + line), 30 + 18 * line, 3 + line);
        }
        doubled_label(full, 280, 48, 4);
        // Markers of a few pixels: a dot off the scan's corner, an arrow.
        const Image dot{2, 2, std::vector<uint8_t>(4, 1)}, arrow{3, 3, {0, 0, 1, 0, 1, 0, 1, 0, 0}};
        paint_doubled(full, dot, 16, 100, 255);
        paint_doubled(full, arrow, 270, 88, 230);
        const Image img = halved(full);
        const Mask m = auto_mask(img.pixels.data(), 320, 320, 240);
        size_t text = 0, text_in = 0, outside_in = 0, scan = 0, scan_in = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 320; ++x) {
                const size_t i = size_t(y) * 320 + x;
                const bool drawn = img.pixels[i] != bare.pixels[i];
                text += drawn;
                text_in += drawn && m.inside(x, y);
                // The 4 x 4 pixels a pixel is resampled from: none or all in the scan.
                bool none = true;
                for (int dy : {-1, 2})
                    for (int dx : {-1, 2}) none = none && !in_scan(2 * x + dx, 2 * y + dy);
                if (none) {
                    outside_in += m.inside(x, y);
                } else if (in_scan(2 * x - 6, 2 * y - 6) && in_scan(2 * x + 6, 2 * y + 6) &&
                           bare.pixels[i] > 2) {
                    ++scan;
                    scan_in += m.inside(x, y);
                }
            }
        EXPECT_GT(text, 800u);
        EXPECT_EQ(text_in, 0u) << "text pixels in the region";
        EXPECT_EQ(outside_in, 0u) << "border pixels in the region";
        EXPECT_GE(scan_in, scan * 99 / 100) << "of " << scan;
    }
}

// An export with overlays drawn against the same export without them:
// the pixels the drawing changed, how many of them the region holds, and
// the tissue 3 pixels or more away from them and how much of it the
// region holds.
struct Drawn {
    size_t drawn = 0, drawn_in = 0, tissue = 0, tissue_in = 0;
};
Drawn count_drawn(const Image &img, const Image &bare, const Mask &m) {
    const int w = img.width, h = img.height;
    std::vector<uint8_t> near(img.pixels.size(), 0);
    Drawn d;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (img.pixels[size_t(y) * w + x] == bare.pixels[size_t(y) * w + x]) continue;
            ++d.drawn;
            d.drawn_in += m.inside(x, y);
            for (int ny = std::max(0, y - 3); ny <= std::min(h - 1, y + 3); ++ny)
                for (int nx = std::max(0, x - 3); nx <= std::min(w - 1, x + 3); ++nx)
                    near[size_t(ny) * w + nx] = 1;
        }
    for (size_t i = 0; i < near.size(); ++i) {
        d.tissue += !near[i];
        d.tissue_in += !near[i] && m.bits[i];
    }
    return d;
}

// Labels and calipers drawn in light grey on a full-size frame of dark
// tissue, the export then halved: the strokes come out of several grey
// levels over speckle, and every pixel they touched stays out of the
// region; the tissue away from them stays in.
TEST(Region, AutoKeepsAntialiasedLabelsOnTissue) {
    for (auto [dr, mean, grey] : {std::tuple{50.0, 50.0, 230}, {40.0, 40.0, 210}, {60.0, 70.0, 255}}) {
        SCOPED_TRACE("range " + std::to_string(dr) + " dB, mean " + std::to_string(mean) + ", labels " +
                     std::to_string(grey));
        Image full = speckle(640, 480, dr, mean);
        const Image bare = halved(full);
        doubled_label(full, 200, 400, 11, uint8_t(grey));  // a line of text near the bottom
        doubled_label(full, 60, 120, 2, uint8_t(grey));
        doubled_caliper(full, 300, 200, uint8_t(grey));
        doubled_caliper(full, 421, 261, uint8_t(grey));
        const Image img = halved(full);
        const Mask m = auto_mask(img.pixels.data(), 320, 320, 240);
        const Drawn d = count_drawn(img, bare, m);
        EXPECT_GT(d.drawn, 300u);
        EXPECT_EQ(d.drawn_in, 0u) << "drawn pixels in the region";
        EXPECT_GE(d.tissue_in, d.tissue * 995 / 1000) << "of " << d.tissue;
    }
}

// Two calipers' measuring lines drawn as dots and the export halved, as
// an exported measurement of a lesion is: the dots (of several grey levels
// now, no stroke of theirs longer than a pixel or two, so no glyph by
// themselves) and the markers at their ends stay out of the region, but
// for a few pixels where a dot drowns in bright speckle (the finder
// without the dotted-line rule left over 60% of the drawn pixels in); the
// tissue away from them stays in.
TEST(Region, AutoKeepsDottedCaliperLines) {
    struct Case {
        const char *name;
        double range_db, mean;
        int step;
    } cases[] = {
        {"50 dB, mean 60, dots 5 apart", 50, 60, 5},
        {"40 dB, mean 50, dots 6 apart", 40, 50, 6},
        {"60 dB, mean 80, dots 5 apart", 60, 80, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image full = speckle(640, 480, c.range_db, c.mean);
        const Image bare = halved(full);
        dotted_caliper(full, 110, 190, 470, 110, c.step);  // long and shallow
        dotted_caliper(full, 250, 70, 300, 330, c.step);   // steep, across the first and a bright layer
        const Image img = halved(full);
        const Mask m = auto_mask(img.pixels.data(), 320, 320, 240);
        const Drawn d = count_drawn(img, bare, m);
        EXPECT_GT(d.drawn, 800u);
        EXPECT_LE(d.drawn_in, d.drawn / 100) << "drawn pixels in the region, of " << d.drawn;
        EXPECT_GE(d.tissue_in, d.tissue * 995 / 1000) << "of " << d.tissue;
    }
}

// An obstetric export: a sector whose speckle shows only in a bright band
// near the probe, the depth below it drawn at one grey level just above
// the border's black (1 on 0), a caliper with a dashed line in that dark
// part and labels on the border. The whole sector is the scan area, the
// dark part too; the caliper, the labels and the border stay out.
TEST(Region, AutoTakesTheDarkDepthOfASector) {
    for (auto [dr, mean, dark] : {std::tuple{50.0, 120.0, 1}, {40.0, 90.0, 1}, {50.0, 120.0, 3}}) {
        SCOPED_TRACE("range " + std::to_string(dr) + " dB, mean " + std::to_string(mean) + ", depth at " +
                     std::to_string(dark));
        const int w = 400, h = 300;
        const Sector sector{200, -40, 60, 290, 0.55};
        const Image tissue = speckle(w, h, dr, mean);
        Image img{w, h, std::vector<uint8_t>(size_t(w) * h, 0)};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (sector.contains(x + 0.5, y + 0.5))
                    img.pixels[size_t(y) * w + x] = std::hypot(x + 0.5 - 200, y + 0.5 + 40) < 130
                                                        ? tissue.pixels[size_t(y) * w + x]
                                                        : uint8_t(dark);
        const Image bare = img;
        caliper(img, 170, 200);
        caliper(img, 240, 225);
        for (int k = 1; k < 12; ++k)  // dashes of 2 pixels, 6 apart
            for (int d = 0; d < 2; ++d) img.pixels[size_t(200 + 25 * k / 12) * w + 172 + 6 * k + d] = 255;
        label(img, 8, 8, 6);
        label(img, w - 50, h - 12, 5);
        const Mask m = auto_mask(img.pixels.data(), w, w, h);
        size_t drawn = 0, drawn_in = 0, deep = 0, deep_in = 0, border_in = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * w + x;
                if (img.pixels[i] != bare.pixels[i]) {
                    ++drawn;
                    drawn_in += m.inside(x, y);
                    continue;
                }
                bool by_drawing = false;  // a one-pixel margin may go with a drawing
                for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
                    for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
                        by_drawing |= img.pixels[size_t(ny) * w + nx] != bare.pixels[size_t(ny) * w + nx];
                if (!sector.contains(x + 0.5, y + 0.5)) {
                    border_in += m.inside(x, y) && !by_drawing;
                } else if (bare.pixels[i] == dark && sector.edge_distance(x + 0.5, y + 0.5) > 3 &&
                           !by_drawing) {
                    ++deep;
                    deep_in += m.inside(x, y);
                }
            }
        EXPECT_GT(deep, 20000u);
        EXPECT_GE(deep_in, deep * 98 / 100) << "of " << deep;
        EXPECT_GT(drawn, 100u);
        EXPECT_EQ(drawn_in, 0u) << "drawn pixels in the region";
        EXPECT_EQ(border_in, 0u) << "border pixels in the region";
    }
}

// A label or caliper drawn in white against a saturated speckle blob makes
// one white component with it, which as a whole fades like speckle: its
// strokes are still found and kept bit for bit, and the blob away from
// them is still filtered.
TEST(Region, AutoKeepsGlyphsTouchingASaturatedBlob) {
    struct Case {
        const char *name;
        double range_db, mean, grain;
    } cases[] = {
        {"50 dB, mean 90", 50, 90, 1},
        {"40 dB, mean 100", 40, 100, 1},
        {"50 dB, mean 110, coarse grain", 50, 110, 1.6},
        {"60 dB, mean 120", 60, 120, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Image img = speckle(200, 150, c.range_db, c.mean, 0, calvane::cli::kPhantomSeed, c.grain);
        saturated_blob(img, 60, 60, 6);
        saturated_blob(img, 140, 100, 5);
        const Image before = img;
        label(img, 66, 56, 4);   // the first character's left stroke on the blob's edge
        caliper(img, 130, 100);  // the right arm's end on the other blob's edge
        label(img, 20, 120, 3);  // apart from any blob
        std::vector<uint8_t> glyph(img.pixels.size());
        for (size_t i = 0; i < glyph.size(); ++i) glyph[i] = img.pixels[i] != before.pixels[i];
        const Mask m = auto_mask(img.pixels.data(), img.width, img.width, img.height);
        std::vector<uint8_t> frame = img.pixels;
        filter_in_region(frame.data(), img.width, img.width, img.height, m, run_filter);
        size_t changed = 0, blob_far = 0, blob_far_in = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) {
                const size_t i = size_t(y) * img.width + x;
                changed += glyph[i] && frame[i] != img.pixels[i];
                if (img.pixels[i] != 255 || glyph[i]) continue;
                bool near = false;  // within 8 px of a glyph
                for (int ny = std::max(0, y - 8); ny <= std::min(img.height - 1, y + 8) && !near; ++ny)
                    for (int nx = std::max(0, x - 8); nx <= std::min(img.width - 1, x + 8) && !near; ++nx)
                        near = glyph[size_t(ny) * img.width + nx] != 0;
                if (near) continue;
                ++blob_far;
                blob_far_in += m.inside(x, y);
            }
        EXPECT_EQ(changed, 0u) << "glyph pixels filtered";
        EXPECT_GT(blob_far, 20u);
        EXPECT_EQ(blob_far_in, blob_far) << "white speckle away from the glyphs left out";
    }
}

// Saturated speckle is not taken for strokes: on bright tissue whose
// speckle saturates in blobs and streaks, fine or coarse, every white pixel
// of the sector (but at its very edge) stays in the region.
TEST(Region, AutoFiltersSaturatedSpeckle) {
    const Sector sector{160, 10, 20, 225, 0.6};
    for (double grain : {1.0, 1.6})
        for (auto [dr, mean] : {std::pair{30.0, 150.0}, {35.0, 170.0}, {40.0, 160.0}})
            for (uint64_t seed : {11u, 12u}) {
                SCOPED_TRACE("grain " + std::to_string(grain) + ", range " + std::to_string(dr) +
                             " dB, mean " + std::to_string(mean) + ", seed " + std::to_string(seed));
                Image img = speckle(320, 240, dr, mean, 0, seed, grain);
                for (int y = 0; y < 240; ++y)
                    for (int x = 0; x < 320; ++x)
                        if (!sector.contains(x + 0.5, y + 0.5)) img.pixels[size_t(y) * 320 + x] = 0;
                const Mask m = auto_mask(img.pixels.data(), 320, 320, 240);
                size_t white = 0, left_out = 0;
                for (int y = 0; y < 240; ++y)
                    for (int x = 0; x < 320; ++x) {
                        if (img.pixels[size_t(y) * 320 + x] != 255 ||
                            sector.edge_distance(x + 0.5, y + 0.5) <= 3.0)
                            continue;
                        ++white;
                        left_out += !m.inside(x, y);
                    }
                EXPECT_GT(white, 500u);
                EXPECT_EQ(left_out, 0u) << "of " << white << " white pixels";
            }
}

// A power-Doppler export (doppler_scan): given which pixels are coloured,
// the region leaves out every grey pixel the overlays drew: the colour
// bar's grey strip, its labels and the markers beside it, and the grey and
// white ROI boxes whose lines run through the flow; the tissue away from
// them, flow or not, stays in.
TEST(Region, AutoKeepsColourBarsAndBoxesOverFlow) {
    for (auto [dr, mean] : {std::pair{50.0, 60.0}, {40.0, 45.0}, {55.0, 90.0}}) {
        SCOPED_TRACE("range " + std::to_string(dr) + " dB, mean " + std::to_string(mean));
        const DopplerScan d = doppler_scan(dr, mean);
        const int w = d.width, h = d.height;
        const Mask m = auto_mask(d.grey.data(), w, w, h, d.coloured.data());
        std::vector<uint8_t> near(d.grey.size(), 0);  // within 3 pixels of a drawn or coloured one
        size_t drawn = 0, drawn_in = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = size_t(y) * w + x;
                if (!d.overlay[i] && !d.coloured[i]) continue;
                if (d.overlay[i]) {
                    ++drawn;
                    drawn_in += m.inside(x, y);
                }
                for (int ny = std::max(0, y - 3); ny <= std::min(h - 1, y + 3); ++ny)
                    for (int nx = std::max(0, x - 3); nx <= std::min(w - 1, x + 3); ++nx)
                        near[size_t(ny) * w + nx] = 1;
            }
        // The scan's rectangle (x 14..305, y 54..169) but for its rim.
        size_t tissue = 0, tissue_in = 0;
        for (int y = 58; y < 166; ++y)
            for (int x = 18; x < 302; ++x) {
                const size_t i = size_t(y) * w + x;
                if (near[i] || d.grey[i] <= 2) continue;  // the phantom's black cyst goes with the border
                ++tissue;
                tissue_in += m.inside(x, y);
            }
        EXPECT_GT(drawn, 1200u);
        EXPECT_EQ(drawn_in, 0u) << "drawn pixels in the region";
        EXPECT_GE(tissue_in, tissue * 99 / 100) << "of " << tissue;
    }
}

// A full-frame scan (a linear probe's rectangle) is all region, but for
// the glyphs on it.
TEST(Region, AutoOnAFullFrameScan) {
    Image img = speckle(320, 240, 50, 90);
    label(img, 20, 20, 6);
    const Mask m = auto_mask(img.pixels.data(), 320, 320, 240);
    EXPECT_GE(m.count(), size_t(320 * 240 - 700));
    EXPECT_FALSE(m.inside(20, 20));
    EXPECT_TRUE(m.inside(160, 120));
    EXPECT_TRUE(m.inside(0, 0));
    EXPECT_TRUE(m.inside(319, 239));
    // Uncorrelated speckle that saturates (the test pattern of the other
    // tests): its clusters of white are noise, not strokes.
    for (uint32_t seed : {5u, 40u, 47u}) {
        const std::vector<uint8_t> noise = calvane_test::speckle_frame(131, 77, seed);
        EXPECT_EQ(auto_mask(noise.data(), 131, 131, 77).count(), size_t(131 * 77)) << seed;
    }
}

}  // namespace
