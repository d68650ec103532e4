// Frames for the estimate and region tests: the demo phantom imaged with a
// chosen dynamic range and tissue brightness, and a sector scan with a black
// border, labels and calipers.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "phantom.hpp"

namespace region_test {

using calvane::cli::Image;

// Log-compressed speckle shown over range_db with the background's mean grey
// near `mean` (the mean of 10 log10 of an exponential sits 2.5 dB below its
// mean power); gain_db raises every echo; grain scales the speckle's cells.
inline Image speckle(int w, int h, double range_db, double mean = 100, double gain_db = 0,
                     uint64_t seed = calvane::cli::kPhantomSeed, double grain = 1) {
    calvane::cli::Imaging im;
    im.range_db = range_db;
    im.top_db = range_db - 2.5 - mean * range_db / 255.0 - gain_db;
    im.psf_x *= grain;
    im.psf_y *= grain;
    return calvane::cli::make_phantom(w, h, seed, im);
}

// A saturated speckle blob: white within `radius` of (x, y), fading by 100
// grey levels over the next 3 pixels as a bright reflector's speckle does.
inline void saturated_blob(Image &img, int x, int y, int radius) {
    const int reach = radius + 3;
    for (int py = std::max(0, y - reach); py <= std::min(img.height - 1, y + reach); ++py)
        for (int px = std::max(0, x - reach); px <= std::min(img.width - 1, x + reach); ++px) {
            const double r = std::hypot(px - x, py - y);
            const double v = r <= radius ? 255.0 : 255.0 - 100.0 * (r - radius) / 3.0;
            uint8_t &p = img.pixels[size_t(py) * img.width + px];
            p = uint8_t(std::max(double(p), std::round(v)));
        }
}

// Bright strokes one pixel wide: a caliper '+' at (x, y).
inline void caliper(Image &img, int x, int y, uint8_t v = 255) {
    for (int k = -4; k <= 4; ++k) {
        img.pixels[size_t(y) * img.width + x + k] = v;
        img.pixels[size_t(y + k) * img.width + x] = v;
    }
}

// A line of label-like glyphs: 5 x 7 boxes of 1-pixel strokes with a bar
// through each, `n` of them from (x, y).
inline void label(Image &img, int x, int y, int n, uint8_t v = 255) {
    for (int c = 0; c < n; ++c) {
        const int x0 = x + 7 * c;
        for (int k = 0; k < 7; ++k) {
            img.pixels[size_t(y + k) * img.width + x0] = v;
            img.pixels[size_t(y + k) * img.width + x0 + 4] = v;
        }
        for (int k = 0; k < 5; ++k) {
            img.pixels[size_t(y) * img.width + x0 + k] = v;
            img.pixels[size_t(y + 3 + (c % 3)) * img.width + x0 + k] = v;
        }
    }
}

// Overlays as a scanner draws them on a full-size frame: label's glyphs or
// a caliper at twice the size, strokes two pixels wide, with the top left
// of the drawing at (x, y).
inline void paint_doubled(Image &img, const Image &drawing, int x, int y, uint8_t v) {
    for (int dy = 0; dy < drawing.height; ++dy)
        for (int dx = 0; dx < drawing.width; ++dx)
            if (drawing.pixels[size_t(dy) * drawing.width + dx])
                for (int k = 0; k < 4; ++k)
                    img.pixels[size_t(y + 2 * dy + k / 2) * img.width + x + 2 * dx + k % 2] = v;
}
inline void doubled_label(Image &img, int x, int y, int n, uint8_t v = 255) {
    Image drawing{7 * n, 7, std::vector<uint8_t>(size_t(7 * n) * 7, 0)};
    label(drawing, 0, 0, n);
    paint_doubled(img, drawing, x, y, v);
}
inline void doubled_caliper(Image &img, int x, int y, uint8_t v = 255) {
    Image drawing{9, 9, std::vector<uint8_t>(81, 0)};
    caliper(drawing, 4, 4);
    paint_doubled(img, drawing, x, y, v);
}

// The frame at half its width and height, filtered by [1 3 3 1] / 8 across
// and down (a linear resampling that leaves no aliasing): an export shrunk
// to a smaller size, whose strokes come out antialiased, of several grey
// levels.
inline Image halved(const Image &img) {
    Image out;
    out.width = img.width / 2;
    out.height = img.height / 2;
    out.pixels.resize(size_t(out.width) * out.height);
    const int tap[4] = {1, 3, 3, 1};
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            int sum = 0;
            for (int j = 0; j < 4; ++j)
                for (int i = 0; i < 4; ++i) {
                    const int sx = std::clamp(2 * x - 1 + i, 0, img.width - 1);
                    const int sy = std::clamp(2 * y - 1 + j, 0, img.height - 1);
                    sum += tap[i] * tap[j] * img.pixels[size_t(sy) * img.width + sx];
                }
            out.pixels[size_t(y) * out.width + x] = uint8_t((sum + 32) / 64);
        }
    return out;
}

struct Sector {
    double ax, ay, r0, r1, half_angle;  // apex, radii, half opening (rad)
    bool contains(double x, double y) const {
        const double dx = x - ax, dy = y - ay, r = std::hypot(dx, dy);
        return dy > 0 && r >= r0 && r <= r1 && std::fabs(std::atan2(dx, dy)) <= half_angle;
    }
    // Distance of a point from the sector's outline, roughly (pixels).
    double edge_distance(double x, double y) const {
        const double dx = x - ax, dy = y - ay, r = std::hypot(dx, dy);
        const double a = std::fabs(std::atan2(dx, dy));
        double d = std::min(std::fabs(r - r0), std::fabs(r - r1));
        d = std::min(d, r * std::fabs(std::sin(a - half_angle)));
        return d;
    }
};

struct SectorScan {
    Image img;
    Sector sector;
    std::vector<uint8_t> glyph;  // 1 where a label or caliper was drawn
};

// A sector of speckle on black, labels in the border and inside the
// sector, calipers on the tissue, a grey bar at the right edge.
inline SectorScan sector_scan(int w = 640, int h = 480, double range_db = 50, double mean = 70) {
    SectorScan s;
    const Image tissue = speckle(w, h, range_db, mean);
    s.sector = {w * 0.5, h * 0.06, h * 0.08, h * 0.94, 0.6};
    s.img = tissue;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (!s.sector.contains(x + 0.5, y + 0.5)) s.img.pixels[size_t(y) * w + x] = 0;
    const Image before = s.img;
    label(s.img, 8, 8, 8);                         // border, top left
    label(s.img, w - 70, h - 16, 6);               // border, bottom right
    label(s.img, int(w * 0.45), int(h * 0.5), 5);  // on the tissue
    caliper(s.img, int(w * 0.4), int(h * 0.35));
    caliper(s.img, int(w * 0.6), int(h * 0.7));
    for (int y = h / 4; y < 3 * h / 4; ++y)  // grey bar
        for (int x = w - 14; x < w - 6; ++x)
            s.img.pixels[size_t(y) * w + x] = uint8_t(255 * (y - h / 4) / (h / 2));
    s.glyph.resize(size_t(w) * h);
    for (size_t i = 0; i < s.glyph.size(); ++i) s.glyph[i] = s.img.pixels[i] != before.pixels[i];
    return s;
}

// A linear probe's scan at 640 x 480: a rectangle of speckle on black.
inline bool in_linear_scan(int x, int y) { return x >= 28 && x < 612 && y >= 108 && y < 340; }
inline Image linear_scan(double range_db, double mean) {
    const Image tissue = speckle(640, 480, range_db, mean);
    Image full{640, 480, std::vector<uint8_t>(640 * 480, 0)};
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            if (in_linear_scan(x, y)) full.pixels[size_t(y) * 640 + x] = tissue.pixels[size_t(y) * 640 + x];
    return full;
}

// A power-Doppler export, drawn at 640 x 480 and halved to 320 x 240 as a
// scanner's smaller export is: a linear scan's rectangle on black; two ROI
// boxes side by side over flow, one light grey and one white, their lines
// one antialiased pixel wide; at the scan's left edge a colour bar (a ramp
// from yellow to red along it, each line across of one colour) with the
// grey map's strip beside it, a line of tissue between the two, labels above
// and below it, and arrow markers on the black border. `rgb` is what the
// scanner wrote; `grey` its luminance and `coloured` its coloured pixels,
// as the tool's reader makes them; `overlay` every grey pixel the drawing
// changed.
struct DopplerScan {
    int width = 320, height = 240;
    std::vector<uint8_t> rgb, grey, coloured, overlay;
};

inline DopplerScan doppler_scan(double range_db = 50, double mean = 60) {
    Image full = linear_scan(range_db, mean);
    const Image bare = halved(full);
    const auto box = [&](int x0, int y0, int x1, int y1, uint8_t v) {
        for (int t = 0; t < 2; ++t) {
            for (int x = x0; x <= x1; ++x)
                full.pixels[size_t(y0 + t) * 640 + x] = full.pixels[size_t(y1 - t) * 640 + x] = v;
            for (int y = y0; y <= y1; ++y)
                full.pixels[size_t(y) * 640 + x0 + t] = full.pixels[size_t(y) * 640 + x1 - t] = v;
        }
    };
    box(176, 148, 319, 297, 190);  // the grey box first: the white one is drawn over their shared side
    box(318, 148, 549, 297, 255);
    for (int y = 154; y < 216; ++y)  // the grey map's strip: 250 at the top to 60
        for (int x = 36; x < 50; ++x) full.pixels[size_t(y) * 640 + x] = uint8_t(250 - 190 * (y - 154) / 61);
    doubled_label(full, 36, 138, 3, 230);  // above the bar, from the border onto the tissue
    doubled_label(full, 36, 218, 3, 230);  // below it
    const Image arrow{3, 3, {1, 0, 0, 1, 1, 0, 1, 0, 0}};
    paint_doubled(full, arrow, 0, 168, 255);
    paint_doubled(full, arrow, 0, 196, 255);
    const Image drawn = halved(full);
    DopplerScan d;
    const size_t n = size_t(d.width) * d.height;
    d.grey = drawn.pixels;
    d.coloured.assign(n, 0);
    d.overlay.assign(n, 0);
    for (size_t i = 0; i < n; ++i) d.overlay[i] = drawn.pixels[i] != bare.pixels[i];
    d.rgb.resize(3 * n);
    for (size_t i = 0; i < n; ++i) d.rgb[3 * i] = d.rgb[3 * i + 1] = d.rgb[3 * i + 2] = d.grey[i];
    const auto colour = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        const size_t i = size_t(y) * d.width + x;
        d.rgb[3 * i] = r;
        d.rgb[3 * i + 1] = g;
        d.rgb[3 * i + 2] = b;
        d.grey[i] = uint8_t((299u * r + 587u * g + 114u * b + 500u) / 1000u);
        d.coloured[i] = 1;
        d.overlay[i] = 0;
    };
    for (int y = 77; y < 108; ++y)  // the bar, beside the strip (x 18..24) past a line of tissue
        for (int x = 26; x < 38; ++x) colour(x, y, 255, uint8_t(std::abs(y - 92) * 16), 0);
    // Flow: blobs of colour within the boxes, the boxes' lines drawn over them.
    uint64_t state = 12345;
    const auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return int(state >> 33);
    };
    for (int k = 0; k < 40; ++k) {
        const int cx = 95 + next() % 170, cy = 80 + next() % 60, r = 2 + next() % 5;
        for (int y = cy - r; y <= cy + r; ++y)
            for (int x = cx - r; x <= cx + r; ++x)
                if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r &&
                    drawn.pixels[size_t(y) * d.width + x] == bare.pixels[size_t(y) * d.width + x])
                    colour(x, y, 255, uint8_t(60 + (x * 7 + y * 3) % 140), 0);
    }
    return d;
}

}  // namespace region_test
