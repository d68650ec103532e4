#include "region.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace calvane::region {

namespace {

constexpr int kMinFilterSize = 16;  // the filter's smallest width and height
constexpr int kBlack = 2;           // at or below: black border
constexpr int kDimTissue = 16;      // dark tissue without speckle: at most this grey level
constexpr size_t kDimCells = 256;   // cells: a piece of dark tissue is at least this large
constexpr int kDimFlat = 1;         // grey levels a cell of it spans at most (no speckle, no noise)
// The texture map and its shapes are worked out on 2 x 2 cells (a quarter
// of the pixels); the border and the glyphs are then settled pixel by
// pixel. Radii below are in cells.
constexpr int kCell = 2;
constexpr double kTextureSd = 3.0;  // local standard deviation of speckle texture, at least
constexpr int kVarRadius = 1;       // 6 x 6 pixel window of the local variance
constexpr int kMajorityRadius = 2;  // 10 x 10 pixel majority vote that smooths the texture map
constexpr int kOpenRadius = 1;      // opening that cuts thin bridges to labels outside
constexpr int kGlyphRadius = 3;     // 14 x 14 pixel local mean that glyphs stand out from
constexpr int kPeelDepth = 9;       // pixels: how far the texture windows reach past the scan area
constexpr int kRimDepth = 2;        // pixels: black pixels of the rim, next to the tissue
constexpr int kSpreadRadius = 2;    // 10 x 10 pixel window of the tissue's speckle spread
constexpr double kGlyphMinContrast = 40.0;
// Log-compressed speckle rises 2.2 sd above its mean once in 10^4 pixels;
// a glyph must also be of one grey level (below), which speckle is not.
constexpr double kGlyphSdFactor = 2.0;
constexpr double kGlyphMaxCore = 0.3;  // glyphs are strokes: few pixels survive a 3 x 3 erosion
constexpr size_t kGlyphMinPixels = 6;  // a caliper or a character, not one odd pixel
// Overlays are drawn in one colour: most of a glyph's pixels lie within a
// few grey levels of each other. A thin bright layer of tissue (a fascia,
// a specular boundary) is speckled and stays in the region.
constexpr double kGlyphMinUniform = 0.5;
constexpr size_t kGlyphMinUniformPixels = 10;  // smooth speckle has a few equal neighbours
constexpr int kGlyphGreySpread = 0;
constexpr double kGlyphSharp = 0.8;
// White labels on bright tissue whose speckle saturates are no brighter
// than the speckle: they are told apart by shape. A glyph is strokes of one
// exact grey level whose neighbours are the tissue's; a saturated speckle
// blob's neighbours decay smoothly, a few grey levels below its own.
constexpr int kGlyphDecay = 20;          // grey levels below a blob's that its neighbours decay to
constexpr double kGlyphMaxDecay = 0.12;  // share of a glyph's neighbours that may lie there
constexpr double kGrainStep = 1.0;       // mean step to the next pixel in local sd: grain below (noise: 1.13)
constexpr double kGlyphShapeSd = 1.0;    // from the tissue's level and this many sd more
constexpr int kGlyphKnot = 3;            // pixels: a glyph's strokes meet in knots this thick
constexpr int kBodyReach = 2;            // pixels: how far a saturated blob's fade reaches
constexpr size_t kGlyphMinFarRing = 8;   // neighbours out of a blob's reach a stroke must have
constexpr size_t kGlyphMinFarSide = 2;   // of them along the rows, and along the columns
constexpr double kGlyphPieceSharp = 0.5;  // share of them darker by the glyph contrast, at least
constexpr int kGlyphNear = 8;             // pixels: a dot or a colon this near a glyph goes with it
constexpr int kScanRun = 16;              // pixels looked at as one when none is bright enough
constexpr int kBlackAround = 2;           // pixels: how far around a glyph the border is looked at
constexpr double kGlyphOnBlack = 0.8;     // share of black around a glyph drawn on the border, at least
constexpr int kStrokeLong = 4;            // pixels: a stroke's length, at least
constexpr int kStrokeWide = 3;            // pixels: a stroke's width, at most
constexpr double kStrokeShare = 0.45;     // share of a glyph's ink in strokes, at least
constexpr double kStrokeBalance = 0.25;   // strokes one way to those the other way, at least
constexpr int kStrokeSide = 16;           // pixels: a box's side down the columns, at least
// Colour bars: at least this wide and long, filled, and of one level
// across (within kBarFlat) on most lines; a grey strip beside one steps by
// at most kBarStep along the bar on most lines; labels within kBarReach.
constexpr int kBarWidth = 3;
constexpr int kBarLength = 12;
constexpr double kBarFill = 0.9;
constexpr int kBarFlat = 2;
constexpr double kBarFlatLines = 0.8;
constexpr double kBarLevelShare = 0.7;  // of a line across, at the line's level
constexpr int kBarStep = 12;
constexpr double kBarSmooth = 0.85;
constexpr int kBarReach = 4;
constexpr int kBarGap = 2;
// Dotted lines (see dotted_lines): dots kDotMinStep to kDotStep pixels
// apart, each within kDotSlack of where the row's mean step puts it, at
// least kDotRow of them, kDotBright of them bright; at most kDotCrowd other
// dots per dot within kDotCrowdReach; an end within kDotEnd of a glyph,
// whose bright pieces of at most kDotEndPiece pixels there go with it.
constexpr double kDotMinStep = 1.5;
constexpr double kDotStep = 3.5;
constexpr double kDotSlack = 1.5;
constexpr int kDotRow = 7;
constexpr double kDotBright = 0.75;
constexpr int kDotCrowdReach = 3;
constexpr double kDotCrowd = 0.75;
constexpr int kDotEnd = 6;
constexpr size_t kDotEndPiece = 60;
constexpr int kDotDip = 20;
constexpr double kDotLine =
    15;  // grey levels a crowded row must stand above the frame beside it  // grey levels the frame dips between two dots of a row, on most gaps

// Sums over the (2r+1)^2 window around every pixel, clipped at the frame's
// edges: a running sum of rows (whole rows at a time, in memory order),
// then a running sum along each row.
std::vector<uint32_t> box_sum(const std::vector<uint32_t> &v, int w, int h, int r) {
    std::vector<uint32_t> col(size_t(w), 0), out(v.size());
    auto add_row = [&](int y, bool add) {
        const uint32_t *row = &v[size_t(y) * w];
        if (add)
            for (int x = 0; x < w; ++x) col[size_t(x)] += row[x];
        else
            for (int x = 0; x < w; ++x) col[size_t(x)] -= row[x];
    };
    for (int y = 0; y < std::min(r, h); ++y) add_row(y, true);
    for (int y = 0; y < h; ++y) {
        if (y + r < h) add_row(y + r, true);
        if (y - r - 1 >= 0) add_row(y - r - 1, false);
        const uint32_t *c = col.data();
        uint32_t *o = &out[size_t(y) * w];
        uint32_t s = 0;
        for (int x = 0; x < std::min(r, w); ++x) s += c[x];
        // The window enters the row, slides along it, leaves it.
        const int enter = std::min(w, r + 1), leave = std::max(enter, w - r);
        int x = 0;
        for (; x < enter; ++x) {
            if (x + r < w) s += c[x + r];
            o[x] = s;
        }
        for (; x < leave; ++x) {
            s += c[x + r] - c[x - r - 1];
            o[x] = s;
        }
        for (; x < w; ++x) {
            if (x - r - 1 >= 0) s -= c[x - r - 1];
            o[x] = s;
        }
    }
    return out;
}

// How many of the positions 0..n-1 the window of radius r around each
// position holds, clipped at the ends: the clipped window around (x, y)
// holds spans(w)[x] * spans(h)[y] pixels.
std::vector<uint32_t> spans(int n, int r) {
    std::vector<uint32_t> out(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out[size_t(i)] = uint32_t(std::min(n - 1, i + r) - std::max(0, i - r) + 1);
    return out;
}

// Binary maps are vectors of 0/1.
std::vector<uint32_t> erode(const std::vector<uint32_t> &b, int w, int h, int r) {
    const std::vector<uint32_t> s = box_sum(b, w, h, r), across = spans(w, r), down = spans(h, r);
    std::vector<uint32_t> out(b.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[size_t(y) * w + x] = s[size_t(y) * w + x] == across[size_t(x)] * down[size_t(y)];
    return out;
}

std::vector<uint32_t> dilate(const std::vector<uint32_t> &b, int w, int h, int r) {
    const std::vector<uint32_t> s = box_sum(b, w, h, r);
    std::vector<uint32_t> out(b.size());
    for (size_t i = 0; i < b.size(); ++i) out[i] = s[i] > 0;
    return out;
}

// Calls f(i) for every i < n with b[i] nonzero, in order, eight bytes at a
// time where they are all zero (sparse maps).
template <class F>
void for_each_set(const uint8_t *b, size_t n, const F &f) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, b + i, 8);
        if (!word) continue;
        for (size_t k = i; k < i + 8; ++k)
            if (b[k]) f(k);
    }
    for (; i < n; ++i)
        if (b[i]) f(i);
}

// A pixel's position, carried through the flood fills below so that no
// step divides by the width.
struct Pt {
    int x, y;
};

// The 4-connected components of the pixels of a 0/1 map that equal
// `value`: runs along the rows, joined where they share a column with a run
// of the row above. A component's root is its first run in raster order.
struct Components {
    struct Run {
        int y, x0, x1;  // x1 past the end
    };
    std::vector<Run> runs;
    std::vector<uint32_t> parent;  // per run
    uint32_t root(uint32_t a) {
        while (parent[a] != a) a = parent[a] = parent[parent[a]];
        return a;
    }
    Components(const std::vector<uint32_t> &map, int w, int h, uint32_t value) {
        size_t above = 0, row = 0;  // the previous row's runs: [above, row)
        for (int y = 0; y < h; ++y) {
            row = runs.size();
            const uint32_t *r = &map[size_t(y) * w];
            for (int x = 0; x < w;) {
                if (r[x] != value) {
                    ++x;
                    continue;
                }
                const int x0 = x;
                while (x < w && r[x] == value) ++x;
                const uint32_t id = uint32_t(runs.size());
                runs.push_back({y, x0, x});
                parent.push_back(id);
                for (size_t k = above; k < row; ++k)
                    if (runs[k].x0 < x && x0 < runs[k].x1) {
                        const uint32_t p = root(uint32_t(k)), q = root(id);
                        parent[std::max(p, q)] = std::min(p, q);
                    }
            }
            above = row;
        }
        for (uint32_t k = 0; k < parent.size(); ++k) parent[k] = root(k);
    }
};

// Clears the set pixels of `set` reachable from the seeds (already cleared)
// in 4-connected steps through set pixels where pass(x, y) holds, at most
// `depth` steps deep.
template <class Set, class Pass>
void flood_clear(Set &set, const Pass &pass, const std::vector<size_t> &seeds, int w, int h, int depth) {
    std::vector<Pt> queue, next;
    queue.reserve(seeds.size());
    for (size_t i : seeds) queue.push_back({int(i % size_t(w)), int(i / size_t(w))});
    for (int step = 1; step < depth && !queue.empty(); ++step) {
        next.clear();
        for (const Pt p : queue) {
            const Pt nb[4] = {{p.x - 1, p.y}, {p.x + 1, p.y}, {p.x, p.y - 1}, {p.x, p.y + 1}};
            for (const Pt n : nb) {
                if (n.x < 0 || n.y < 0 || n.x >= w || n.y >= h) continue;
                const size_t j = size_t(n.y) * w + n.x;
                if (set[j] && pass(n.x, n.y)) {
                    set[j] = 0;
                    next.push_back(n);
                }
            }
        }
        queue.swap(next);
    }
}

// Fills the holes of a region: the pieces outside it that do not reach the
// frame's edge.
void fill_holes(std::vector<uint32_t> &in, int w, int h) {
    Components out(in, w, h, 0);
    std::vector<uint8_t> at_edge(out.runs.size(), 0);
    for (size_t k = 0; k < out.runs.size(); ++k) {
        const Components::Run &r = out.runs[k];
        if (r.y == 0 || r.y == h - 1 || r.x0 == 0 || r.x1 == w) at_edge[out.parent[k]] = 1;
    }
    for (size_t k = 0; k < out.runs.size(); ++k) {
        const Components::Run &r = out.runs[k];
        if (!at_edge[out.parent[k]]) std::fill(&in[size_t(r.y) * w + r.x0], &in[size_t(r.y) * w + r.x1], 1u);
    }
}

// A value of at least 0 rounded to the nearest whole number, halves up (as
// std::lround, without a call: v - floor(v) is exact).
size_t round_half_up(double v) {
    const size_t whole = size_t(v);
    return whole + size_t(v - double(whole) >= 0.5);
}

// The median of values of 0..255, rounded to whole numbers, added one at a
// time.
struct Median {
    size_t hist[256] = {};
    size_t n = 0;
    void add(double v) {
        ++hist[std::min<size_t>(255, round_half_up(v))];
        ++n;
    }
    double value() const {
        size_t acc = 0;
        for (int k = 0; k < 256; ++k) {
            acc += hist[k];
            if (2 * acc > n) return k;
        }
        return 0;
    }
};

}  // namespace

Choice parse_choice(const std::string &text) {
    Choice s;
    if (text == "auto") return s;
    if (text == "full") {
        s.kind = Choice::Kind::full;
        return s;
    }
    if (text.empty()) throw RegionError("region needs auto, full, X,Y,W,H or a mask image");
    // Numbers and commas are a rectangle, even a wrong one ("-1,0,10,10",
    // "0.5,0,10,10"): read as a mask file's name it would only say the file
    // cannot be opened. A mask file of such a name is given as ./NAME.
    const bool numbers = text.find_first_not_of("0123456789,-+. ") == std::string::npos;
    if (numbers && text.find(',') != std::string::npos &&
        text.find_first_not_of("0123456789,") != std::string::npos)
        throw RegionError("region '" + text + "' is not X,Y,W,H (four whole numbers, none negative)");
    if (text.find_first_not_of("0123456789,") == std::string::npos) {
        long long v[4];
        size_t at = 0;
        int n = 0;
        for (; n < 4 && at <= text.size(); ++n) {
            const size_t comma = text.find(',', at);
            const std::string part =
                text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            if (part.empty() || part.size() > 9) break;
            v[n] = std::atoll(part.c_str());
            at = comma == std::string::npos ? text.size() + 1 : comma + 1;
        }
        if (n != 4 || at != text.size() + 1) throw RegionError("region '" + text + "' is not X,Y,W,H");
        if (v[2] < 1 || v[3] < 1)
            throw RegionError("region '" + text + "' has no area (W and H must be at least 1)");
        s.kind = Choice::Kind::rect;
        s.rect = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
        return s;
    }
    s.kind = Choice::Kind::file;
    s.path = text;
    return s;
}

Rect Mask::bounds() const {
    int x0 = width, y0 = height, x1 = -1, y1 = -1;
    for (int y = 0; y < height; ++y) {
        const uint8_t *r = &bits[size_t(y) * width];
        for (int x = 0; x < width; ++x)
            if (r[x]) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    }
    if (x1 < 0) return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

size_t Mask::count() const {
    return size_t(std::count_if(bits.begin(), bits.end(), [](uint8_t b) { return b != 0; }));
}

Mask full_mask(int width, int height) {
    Mask m;
    m.width = width;
    m.height = height;
    m.bits.assign(size_t(width) * size_t(height), 1);
    return m;
}

Mask without_colour(const Mask &m, const uint8_t *coloured) {
    Mask out = m;
    if (coloured)
        for (size_t i = 0; i < out.bits.size(); ++i)
            if (coloured[i]) out.bits[i] = 0;
    return out;
}

Mask rect_mask(int width, int height, const Rect &r) {
    if (r.empty() || r.x < 0 || r.y < 0 || int64_t(r.x) + r.w > width || int64_t(r.y) + r.h > height)
        throw RegionError("region " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                          std::to_string(r.w) + "," + std::to_string(r.h) + " does not lie inside the " +
                          std::to_string(width) + "x" + std::to_string(height) + " image");
    Mask m;
    m.width = width;
    m.height = height;
    m.bits.assign(size_t(width) * size_t(height), 0);
    for (int y = r.y; y < r.y + r.h; ++y) std::fill_n(&m.bits[size_t(y) * width + r.x], r.w, uint8_t(1));
    return m;
}

Mask mask_from_image(const uint8_t *pixels, int mask_width, int mask_height, int width, int height) {
    if (mask_width != width || mask_height != height)
        throw RegionError("the mask image is " + std::to_string(mask_width) + "x" +
                          std::to_string(mask_height) + ", the image " + std::to_string(width) + "x" +
                          std::to_string(height));
    Mask m;
    m.width = width;
    m.height = height;
    m.bits.resize(size_t(width) * size_t(height));
    for (size_t i = 0; i < m.bits.size(); ++i) m.bits[i] = pixels[i] != 0;
    return m;
}

namespace {

// The pixel's clipped 3 x 3 window is all black (at or below `black`): the
// border, not a black speckle pixel of dark tissue.
bool dark_around(const uint8_t *frame, int64_t pitch, int w, int h, int x, int y, int black) {
    for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny) {
        const uint8_t *r = frame + int64_t(ny) * pitch;
        for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
            if (r[nx] > black) return false;
    }
    return true;
}

// Clears the pixels of `in` (w x h, 0/1) reachable from outside it in
// 4-connected steps through pixels where pass(x, y) holds, starting at its
// rim (next to the frame's edge too when `edge_outside`), at most `depth`
// steps deep. With `frame_edge_only` pass holds nowhere but on the frame's
// edge, and only the edge is looked at for the rim.
template <class Pass>
void peel(std::vector<uint8_t> &in, const Pass &pass, int w, int h, int depth, bool edge_outside,
          bool frame_edge_only = false) {
    // The rim: pixels inside (all 0/1) with a 4-neighbour outside (or the
    // frame's edge), found a row at a time: a row of rim flags, then its
    // set pixels.
    std::vector<size_t> queue;
    const uint8_t beyond = edge_outside ? 0 : 1;  // what lies past the frame's edge
    const std::vector<uint8_t> beyond_row(static_cast<size_t>(w), beyond);
    std::vector<uint8_t> rim(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
        const uint8_t *r = &in[size_t(y) * w];
        const uint8_t *up = y > 0 ? r - w : beyond_row.data(), *down = y + 1 < h ? r + w : beyond_row.data();
        const auto at = [&](int x) {
            const uint8_t left = x > 0 ? r[x - 1] : beyond, right = x + 1 < w ? r[x + 1] : beyond;
            return uint8_t(r[x] & ((up[x] & down[x] & left & right) ^ 1));
        };
        if (frame_edge_only && y > 0 && y + 1 < h) {
            for (int x = 0; x < w; x += std::max(1, w - 1))
                if (at(x) && pass(x, y)) queue.push_back(size_t(y) * w + x);
            continue;
        }
        uint8_t *o = rim.data();
        o[0] = at(0);
        for (int x = 1; x + 1 < w; ++x) o[x] = uint8_t(r[x] & ((up[x] & down[x] & r[x - 1] & r[x + 1]) ^ 1));
        o[w - 1] = at(w - 1);
        for_each_set(o, size_t(w), [&](size_t x) {
            if (pass(int(x), y)) queue.push_back(size_t(y) * w + x);
        });
    }
    for (size_t i : queue) in[i] = 0;
    flood_clear(in, pass, queue, w, h, depth);
}

// See the call in auto_mask. `mark` takes a component's pixels (frame
// indices) out of the region as a glyph; `glyph` is that map.
template <class Mark>
void colour_bars(const uint8_t *frame, int64_t pitch, int w, int h, const uint8_t *coloured,
                 const std::vector<uint8_t> &bright, std::vector<uint8_t> &glyph, const Mark &mark) {
    const size_t n = size_t(w) * size_t(h);
    if (std::all_of(coloured, coloured + n, [](uint8_t c) { return c == 0; })) return;
    std::vector<uint32_t> map(n);
    for (size_t i = 0; i < n; ++i) map[i] = coloured[i] != 0;
    Components parts(map, w, h, 1);
    struct Box {
        int x0, y0, x1, y1;  // inclusive
        size_t count = 0;
    };
    std::vector<Box> boxes(parts.runs.size(), Box{w, h, -1, -1});
    for (size_t k = 0; k < parts.runs.size(); ++k) {
        const Components::Run &r = parts.runs[k];
        Box &b = boxes[parts.parent[k]];
        b.x0 = std::min(b.x0, r.x0);
        b.x1 = std::max(b.x1, r.x1 - 1);
        b.y0 = std::min(b.y0, r.y);
        b.y1 = std::max(b.y1, r.y);
        b.count += size_t(r.x1 - r.x0);
    }
    const auto px = [&](int x, int y) { return int(frame[int64_t(y) * pitch + x]); };
    std::vector<uint8_t> visited;  // 1: in a piece looked at; 2: around a piece being looked at
    std::vector<size_t> comp, ring_px;
    for (size_t k = 0; k < boxes.size(); ++k) {
        if (parts.parent[k] != k) continue;
        Box b = boxes[k];
        const int bw = b.x1 - b.x0 + 1, bh = b.y1 - b.y0 + 1;
        if (std::min(bw, bh) < kBarWidth || std::max(bw, bh) < kBarLength ||
            double(b.count) < kBarFill * double(bw) * double(bh))
            continue;
        // Lines across of one level: most of each line (its ends may be
        // antialiased) within kBarFlat of the line's median. Tried along
        // the longer side first.
        bool vertical = bh >= bw, bar = false;
        int across = 0, along = 0;
        // (u, v): along, across the bar.
        const auto at_uv = [&](int u, int v) {
            return vertical ? px(b.x0 + v, b.y0 + u) : px(b.x0 + u, b.y0 + v);
        };
        std::vector<int> line;
        for (int turn = 0; turn < 2 && !bar; ++turn, vertical = !vertical) {
            across = vertical ? bw : bh;
            along = vertical ? bh : bw;
            if (across < kBarWidth || along < kBarLength) continue;
            int flat = 0;
            for (int u = 0; u < along; ++u) {
                line.clear();
                for (int v = 0; v < across; ++v) line.push_back(at_uv(u, v));
                std::nth_element(line.begin(), line.begin() + long(across / 2), line.end());
                const int mid = line[size_t(across / 2)];
                int level = 0;
                for (int v : line) level += std::abs(v - mid) <= kBarFlat;
                flat += double(level) >= kBarLevelShare * double(across);
            }
            bar = double(flat) >= kBarFlatLines * double(along);
        }
        if (!bar) continue;
        vertical = !vertical;  // the loop turned it once more
        // The grey strips on either side: lines along the bar that are
        // smooth ramps, not all black, as far as the bar is wide, across a
        // gap of up to kBarGap lines (black, or tissue) between bar and
        // strip.
        int lo_side = 0, hi_side = 0;  // lines taken below v = 0 and past v = across - 1
        for (int side = -1; side <= 1; side += 2)
            for (int d = 1, missed = 0; d <= across + kBarGap && missed <= kBarGap; ++d) {
                const int v = side < 0 ? -d : across - 1 + d;
                const int cx = vertical ? b.x0 + v : b.x0, cy = vertical ? b.y0 : b.y0 + v;
                if (cx < 0 || cy < 0 || (vertical ? cx >= w : cy >= h)) break;
                int smooth = 0, lit = 0;
                for (int u = 0; u < along; ++u) {
                    const int here = at_uv(u, v);
                    lit += here > kBlack;
                    if (u + 1 < along) smooth += std::abs(at_uv(u + 1, v) - here) <= kBarStep;
                }
                if (!lit || double(smooth) < kBarSmooth * double(along - 1)) {
                    ++missed;
                    continue;
                }
                missed = 0;
                (side < 0 ? lo_side : hi_side) = d;
            }
        if (vertical) {
            b.x0 -= lo_side;
            b.x1 += hi_side;
        } else {
            b.y0 -= lo_side;
            b.y1 += hi_side;
        }
        // The bar and its strips, with a margin of a pixel.
        for (int y = std::max(0, b.y0 - 1); y <= std::min(h - 1, b.y1 + 1); ++y)
            std::fill(&glyph[size_t(y) * w + size_t(std::max(0, b.x0 - 1))],
                      &glyph[size_t(y) * w + size_t(std::min(w - 1, b.x1 + 1))] + 1, uint8_t(1));
        // Its labels and markers: bright pieces (8-connected) next to it,
        // each no larger than the bar and within the bar's width of it: at
        // its ends, any such piece; beside it, where tissue may lie, only
        // pieces on black (a marker on the border).
        if (visited.empty()) visited.assign(n, 0);
        const int zw = b.x1 - b.x0 + 1, zh = b.y1 - b.y0 + 1;
        const size_t largest = size_t(zw) * size_t(zh);
        const int wide = vertical ? zw : zh;
        const int lx0 = b.x0 - wide, lx1 = b.x1 + wide, ly0 = b.y0 - wide, ly1 = b.y1 + wide;
        const auto end = [&](int x, int y) {
            return vertical ? (y < b.y0 || y > b.y1) && x >= b.x0 && x <= b.x1
                            : (x < b.x0 || x > b.x1) && y >= b.y0 && y <= b.y1;
        };
        const auto in_zone = [&](int x, int y) {
            return x >= b.x0 - 1 && x <= b.x1 + 1 && y >= b.y0 - 1 && y <= b.y1 + 1;
        };
        for (int y = std::max(0, b.y0 - kBarReach); y <= std::min(h - 1, b.y1 + kBarReach); ++y)
            for (int x = std::max(0, b.x0 - kBarReach); x <= std::min(w - 1, b.x1 + kBarReach); ++x) {
                const size_t s = size_t(y) * w + x;
                if (!bright[s] || visited[s]) continue;
                comp.assign(1, s);
                visited[s] = 1;
                bool fits = true;
                for (size_t i = 0; i < comp.size(); ++i) {
                    const int cx = int(comp[i] % size_t(w)), cy = int(comp[i] / size_t(w));
                    fits = fits && comp.size() <= largest && cx >= lx0 && cx <= lx1 && cy >= ly0 && cy <= ly1;
                    for (int ny = std::max(0, cy - 1); ny <= std::min(h - 1, cy + 1); ++ny)
                        for (int nx = std::max(0, cx - 1); nx <= std::min(w - 1, cx + 1); ++nx) {
                            const size_t j = size_t(ny) * w + nx;
                            if (bright[j] && !visited[j]) {
                                visited[j] = 1;
                                comp.push_back(j);
                            }
                        }
                }
                if (!fits) continue;
                if (!end(x, y)) {
                    // Around it outside the bar, clear of its antialiased
                    // fringe (the pixels next to it): black nearly all round.
                    size_t ring = 0, black = 0;
                    ring_px.clear();
                    for (int pass = 0; pass < 2; ++pass)
                        for (size_t i : comp) {
                            const int cx = int(i % size_t(w)), cy = int(i / size_t(w)), r = 1 + pass;
                            for (int ny = std::max(0, cy - r); ny <= std::min(h - 1, cy + r); ++ny)
                                for (int nx = std::max(0, cx - r); nx <= std::min(w - 1, cx + r); ++nx) {
                                    const size_t j = size_t(ny) * w + nx;
                                    if (visited[j]) continue;
                                    visited[j] = 2;
                                    ring_px.push_back(j);
                                    if (pass == 1 && !in_zone(nx, ny)) {
                                        ++ring;
                                        black += px(nx, ny) <= kBlack;
                                    }
                                }
                        }
                    for (size_t j : ring_px) visited[j] = 0;
                    if (double(black) < kGlyphOnBlack * double(ring)) continue;
                }
                mark(comp);
            }
    }
}

// Dotted lines: a caliper's measuring line, drawn as dots two or three
// pixels apart from a marker. A dot is a pixel of the region at or above
// `level` and at least as bright as its 8 neighbours (the first of equal
// ones in raster order): dots drawn apart and resampled touch each other,
// as maxima they stay apart. A line is a straight row of kDotRow dots or
// more at an even step, one of its ends within kDotEnd of a glyph found
// already (`glyph`; `glyphs` holds the glyphs' boxes; dots on a glyph's
// fringe not counted): most of its dots bright (`bright`), the frame
// dipping between most neighbours in the row (a bright streak of tissue
// holds its level along it), tissue on both sides (above `black`), and few other dots
// around it (speckle as fine as the step has dots all over) or, among
// more, running from glyph to glyph and brighter than the frame beside it
// by kDotLine. Rows are looked for from two bright dots next to each other
// near a glyph's box or a line found before. `mark` takes
// a line's dots, and the bright pieces of a marker's size at its ends (the
// marker, its digit), out of the region as a glyph; a line found may start
// another.
template <class Level, class Mark>
void dotted_lines(const uint8_t *frame, int64_t pitch, int w, int h, const std::vector<uint8_t> &region,
                  const std::vector<uint8_t> &bright, const std::vector<uint8_t> &glyph,
                  const std::vector<Rect> &glyphs, int black, const Level &level, const Mark &mark) {
    const auto value = [&](int x, int y) { return int(frame[int64_t(y) * pitch + x]); };
    // Whether (x, y) is a dot, worked out when first asked: 0 not yet, 1
    // no, 2 yes.
    std::vector<uint8_t> state(size_t(w) * size_t(h), 0), used(size_t(w) * size_t(h), 0);
    const auto dot = [&](int x, int y) {
        uint8_t &s = state[size_t(y) * w + x];
        if (!s) {
            const int v = value(x, y);
            bool top = region[size_t(y) * w + x] && v >= level(x, y);
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1) && top; ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1) && top; ++nx) {
                    const int u = value(nx, ny);
                    top = (ny < y || (ny == y && nx < x)) ? u < v : u <= v;
                }
            s = top ? 2 : 1;
        }
        return s == 2;
    };
    const auto lit = [&](Pt p) { return bright[size_t(p.y) * w + p.x] != 0; };
    // The free dot nearest (x, y), within kDotSlack; x = -1 if none.
    const auto near = [&](double x, double y) {
        const int cx = int(std::lround(x)), cy = int(std::lround(y));
        Pt best{-1, -1};
        double best_d = kDotSlack * kDotSlack;
        for (int ny = std::max(0, cy - 2); ny <= std::min(h - 1, cy + 2); ++ny)
            for (int nx = std::max(0, cx - 2); nx <= std::min(w - 1, cx + 2); ++nx) {
                const double d2 = (nx - x) * (nx - x) + (ny - y) * (ny - y);
                if (d2 < best_d && !used[size_t(ny) * w + nx] && dot(nx, ny)) {
                    best_d = d2;
                    best = {nx, ny};
                }
            }
        return best;
    };
    const auto within = [&](Pt p, int r, const auto &f) {
        for (int ny = std::max(0, p.y - r); ny <= std::min(h - 1, p.y + r); ++ny)
            for (int nx = std::max(0, p.x - r); nx <= std::min(w - 1, p.x + r); ++nx) f(nx, ny);
    };
    std::vector<Pt> row;
    std::vector<size_t> piece;
    std::vector<uint8_t> end_seen;
    std::vector<Rect> sources = glyphs;  // where rows are looked for: the glyphs, and the lines found
    const auto try_row = [&](Pt a, Pt b) {
        // Walk on from b and back from a by the row's mean step so far
        // (resampled dots are unevenly spaced).
        // A dot lost in a brighter speckle spot is stepped over.
        row.assign({a, b});
        used[size_t(a.y) * w + a.x] = used[size_t(b.y) * w + b.x] = 1;
        Pt ends[2] = {b, a};
        int steps = 1;  // from one end to the other
        for (int side = 0; side < 2; ++side)
            for (;;) {
                const double dir = side == 0 ? 1.0 : -1.0;
                const double mx = (ends[0].x - ends[1].x) / steps, my = (ends[0].y - ends[1].y) / steps;
                int k = 1;
                Pt next = near(ends[side].x + dir * mx, ends[side].y + dir * my);
                if (next.x < 0) {
                    k = 2;
                    next = near(ends[side].x + 2 * dir * mx, ends[side].y + 2 * dir * my);
                }
                if (next.x < 0) break;
                used[size_t(next.y) * w + next.x] = 1;
                row.push_back(next);
                ends[side] = next;
                steps += k;
            }
        const auto release = [&] {
            for (Pt p : row) used[size_t(p.y) * w + p.x] = 0;
            return false;
        };
        // Dots on a glyph found already (its antialiased fringe) do not
        // count towards the row's length.
        const auto free = [&](Pt p) { return !glyph[size_t(p.y) * w + p.x]; };
        if (std::count_if(row.begin(), row.end(), free) < kDotRow ||
            double(std::count_if(row.begin(), row.end(), lit)) < kDotBright * double(row.size()))
            return release();
        int markers = 0;  // ends within kDotEnd of a glyph
        for (Pt e : ends) {
            bool marker = false;
            within(e, kDotEnd, [&](int x, int y) { marker = marker || glyph[size_t(y) * w + x]; });
            markers += marker;
        }
        if (!markers) return release();
        const double ux = ends[0].x - ends[1].x, uy = ends[0].y - ends[1].y;
        std::sort(row.begin(), row.end(),
                  [&](Pt p, Pt q) { return p.x * ux + p.y * uy < q.x * ux + q.y * uy; });
        size_t dips = 0;
        for (size_t k = 0; k + 1 < row.size(); ++k) {
            // The darkest pixel on the way to the next dot (which may be
            // two steps on).
            const Pt p = row[k], q = row[k + 1];
            const int n = int(std::ceil(std::hypot(q.x - p.x, q.y - p.y)));
            int gap = 255;
            for (int t = 1; t < n; ++t)
                gap = std::min(gap, value(int(std::lround(p.x + double(q.x - p.x) * t / n)),
                                          int(std::lround(p.y + double(q.y - p.y) * t / n))));
            dips += gap <= std::min(value(p.x, p.y), value(q.x, q.y)) - kDotDip;
        }
        if (2 * dips < row.size() - 1) return release();
        // Other dots off the row's line (a resampled dot may leave a
        // second maximum on the line).
        const double len = std::hypot(ux, uy);
        size_t crowd = 0;
        for (Pt p : row)
            within(p, kDotCrowdReach, [&](int x, int y) {
                const double off = std::fabs((x - ends[1].x) * uy - (y - ends[1].y) * ux) / len;
                crowd += off > kDotSlack && dot(x, y);
            });
        if (double(crowd) > 2 * kDotCrowd * double(row.size())) return release();
        if (double(crowd) > kDotCrowd * double(row.size())) {
            // Among more dots the row must run from glyph to glyph and
            // stand out as a line: along it the frame is brighter than
            // beside it by kDotLine on average (through speckle's maxima it
            // is hardly so).
            if (markers < 2) return release();
            const auto at = [&](double x, double y) {  // bilinear, within the frame
                x = std::clamp(x, 0.0, double(w - 1));
                y = std::clamp(y, 0.0, double(h - 1));
                const int x0 = std::min(int(x), std::max(0, w - 2)),
                          y0 = std::min(int(y), std::max(0, h - 2));
                const int x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
                const double fx = x - x0, fy = y - y0;
                return (1 - fy) * ((1 - fx) * value(x0, y0) + fx * value(x1, y0)) +
                       fy * ((1 - fx) * value(x0, y1) + fx * value(x1, y1));
            };
            const double ax = ux / len, ay = uy / len, off = kDotCrowdReach;
            double along = 0;
            int n = 0;
            for (double t = 0; t <= len; t += 0.5, ++n) {
                const double x = ends[1].x + ax * t, y = ends[1].y + ay * t;
                along += at(x, y) - 0.5 * (at(x - ay * off, y + ax * off) + at(x + ay * off, y - ax * off));
            }
            if (along < kDotLine * n) return release();
        }
        // Tissue on both sides (the scan area's bright top row along the
        // border is no caliper).
        const auto tissue = [&](int x, int y) {
            return x >= 0 && y >= 0 && x < w && y < h && region[size_t(y) * w + x] && value(x, y) > black;
        };
        size_t flanked = 0;
        for (Pt p : row) {
            bool both = true;
            for (int d = 2; d <= kDotCrowdReach; ++d) {
                const int ox = int(std::lround(-uy * d / len)), oy = int(std::lround(ux * d / len));
                both = both && tissue(p.x + ox, p.y + oy) && tissue(p.x - ox, p.y - oy);
            }
            flanked += both;
        }
        if (double(flanked) < kDotBright * double(row.size())) return release();
        piece.clear();
        for (Pt p : row)  // a dot with its neighbours at or above the level
            within(p, 1, [&](int x, int y) {
                if (value(x, y) >= level(x, y)) piece.push_back(size_t(y) * w + x);
            });
        sources.push_back(mark(piece));
        if (end_seen.empty()) end_seen.assign(size_t(w) * size_t(h), 0);
        for (Pt e : {row.front(), row.back()})
            within(e, kDotEnd, [&](int sx, int sy) {
                const size_t s0 = size_t(sy) * w + sx;
                if (!bright[s0] || end_seen[s0]) return;
                piece.assign(1, s0);
                end_seen[s0] = 1;
                for (size_t k = 0; k < piece.size() && piece.size() <= kDotEndPiece; ++k)
                    within({int(piece[k] % size_t(w)), int(piece[k] / size_t(w))}, 1, [&](int x, int y) {
                        const size_t j = size_t(y) * w + x;
                        if (bright[j] && !end_seen[j]) {
                            end_seen[j] = 1;
                            piece.push_back(j);
                        }
                    });
                if (piece.size() >= kGlyphMinPixels && piece.size() <= kDotEndPiece) mark(piece);
            });
        return true;
    };
    // Seeds: two bright dots next to each other (a row mostly of bright
    // dots has such a pair) near a glyph's box, the boxes of lines found
    // included.
    const int step = int(kDotStep);
    for (size_t g = 0; g < sources.size(); ++g) {
        const Rect r = sources[g];
        for (int y = std::max(0, r.y - kDotEnd); y <= std::min(h - 1, r.y + r.h - 1 + kDotEnd); ++y)
            for (int x = std::max(0, r.x - kDotEnd); x <= std::min(w - 1, r.x + r.w - 1 + kDotEnd); ++x) {
                const Pt a{x, y};
                if (!bright[size_t(y) * w + x] || used[size_t(y) * w + x] || !dot(x, y)) continue;
                bool found = false;
                within(a, step, [&](int bx, int by) {
                    if (found || (bx == x && by == y) || used[size_t(by) * w + bx] || !lit({bx, by}) ||
                        !dot(bx, by))
                        return;
                    const double d = std::hypot(bx - x, by - y);
                    if (d >= kDotMinStep && d <= kDotStep) found = try_row(a, {bx, by});
                });
            }
    }
}

}  // namespace

Mask auto_mask(const uint8_t *frame, int w, int64_t pitch, int h, const uint8_t *coloured) {
    Mask m;
    m.width = w;
    m.height = h;
    m.bits.assign(size_t(w) * size_t(h), 0);
    if (w <= 0 || h <= 0) return m;
    // Cell sums: pixel count, sum and sum of squares of each 2 x 2 cell.
    const int cw = (w + kCell - 1) / kCell, ch = (h + kCell - 1) / kCell;
    const size_t nc = size_t(cw) * size_t(ch);
    std::vector<uint32_t> c0(nc, 0), c1(nc, 0), c2(nc, 0);
    for (int y = 0; y < h; ++y) {
        const uint8_t *r = frame + int64_t(y) * pitch;
        const size_t row = size_t(y / kCell) * cw;
        for (int cx = 0; cx < cw; ++cx) {
            const int x = cx * kCell, n = std::min(kCell, w - x);
            uint32_t a = 0, b = 0;
            for (int k = 0; k < n; ++k) {
                a += r[x + k];
                b += uint32_t(r[x + k]) * r[x + k];
            }
            c0[row + size_t(cx)] += uint32_t(n);
            c1[row + size_t(cx)] += a;
            c2[row + size_t(cx)] += b;
        }
    }
    // Coloured pixels (flow, colour bars) are neither tissue nor grey
    // overlay: they count for the texture map (flow lies in the scan area),
    // but not for the tissue's statistics nor the glyphs below.
    const auto colour = [&](size_t i) { return coloured && coloured[i]; };
    std::vector<uint32_t> c_col;
    if (coloured) {
        c_col.assign(nc, 0);
        for (int y = 0; y < h; ++y)
            for_each_set(coloured + size_t(y) * w, size_t(w),
                         [&](size_t x) { ++c_col[size_t(y / kCell) * cw + x / kCell]; });
    }
    // Speckle texture: a local standard deviation of a few grey levels
    // (its square against the square: no root to take).
    const std::vector<uint32_t> n0 = box_sum(c0, cw, ch, kVarRadius), s1 = box_sum(c1, cw, ch, kVarRadius),
                                s2 = box_sum(c2, cw, ch, kVarRadius);
    std::vector<uint32_t> tex(nc);
    for (size_t i = 0; i < nc; ++i) {
        const double mean = double(s1[i]) / n0[i];
        tex[i] = std::max(0.0, double(s2[i]) / n0[i] - mean * mean) >= kTextureSd * kTextureSd;
    }
    // Smooth the map by a majority vote, cut thin bridges with an opening,
    // keep the largest connected area and fill its holes (cysts, vessels).
    {
        const std::vector<uint32_t> votes = box_sum(tex, cw, ch, kMajorityRadius),
                                    across = spans(cw, kMajorityRadius), down = spans(ch, kMajorityRadius);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x)
                tex[size_t(y) * cw + x] = 2 * votes[size_t(y) * cw + x] > across[size_t(x)] * down[size_t(y)];
    }
    const std::vector<uint32_t> voted = tex;
    tex = dilate(erode(tex, cw, ch, kOpenRadius), cw, ch, kOpenRadius);
    // The largest area (the first of equal ones).
    Components areas(tex, cw, ch, 1);
    if (areas.runs.empty()) return m;
    std::vector<size_t> size(areas.runs.size(), 0);
    for (size_t k = 0; k < areas.runs.size(); ++k)
        size[areas.parent[k]] += size_t(areas.runs[k].x1 - areas.runs[k].x0);
    const size_t best = size_t(std::max_element(size.begin(), size.end()) - size.begin());
    std::vector<uint32_t> cells(nc, 0);
    for (size_t k = 0; k < areas.runs.size(); ++k) {
        const Components::Run &r = areas.runs[k];
        if (areas.parent[k] == best)
            std::fill(&cells[size_t(r.y) * cw + r.x0], &cells[size_t(r.y) * cw + r.x1], 1u);
    }
    // The opening also rounds off the steps of a slanted edge: give back
    // the voted cells next to the area.
    const std::vector<uint32_t> around = dilate(cells, cw, ch, kOpenRadius);
    for (size_t i = 0; i < nc; ++i) cells[i] = cells[i] || (around[i] && voted[i]);
    fill_holes(cells, cw, ch);
    // Dark tissue without speckle (deep echo-free tissue shown at the
    // lowest grey levels, just above the border's black) continues the
    // scan area: flat cells (within kDimFlat; a noisy export's dark
    // margins are not) all above the border's level and at most
    // kDimTissue, in pieces of kDimCells cells or more next to the area.
    // The border's level is the most common black level of what lies
    // outside the area; black is then that level alone.
    int black_level = kBlack;
    std::vector<uint8_t> dark;  // the cells the dark tissue added, when any
    {
        size_t count[kBlack + 1] = {};
        std::vector<uint32_t> dim(nc, 0);
        std::vector<uint8_t> lo(nc, 255), hi(nc, 0);
        for (int y = 0; y < h; ++y) {
            const uint8_t *r = frame + int64_t(y) * pitch;
            const size_t row = size_t(y / kCell) * cw;
            for (int x = 0; x < w; ++x) {
                const size_t c = row + size_t(x / kCell);
                lo[c] = std::min(lo[c], r[x]);
                hi[c] = std::max(hi[c], r[x]);
                if (!cells[c] && r[x] <= kBlack) ++count[r[x]];
            }
        }
        const int border = int(std::max_element(count, count + kBlack + 1) - count);
        for (size_t c = 0; c < nc; ++c)
            dim[c] = !cells[c] && lo[c] > border && hi[c] <= kDimTissue && hi[c] - lo[c] <= kDimFlat &&
                     (!coloured || !c_col[c]);
        Components pieces(dim, cw, ch, 1);
        std::vector<size_t> size(pieces.runs.size(), 0);
        std::vector<uint8_t> next_to(pieces.runs.size(), 0);
        // The bounding box (in cells) of each piece: a dim piece that
        // reaches two sides of the frame or more (a display's background
        // around the picture) is no tissue; a sector's deep part may reach
        // one.
        std::vector<Rect> box(pieces.runs.size(), Rect{cw, ch, -1, -1});  // x0, y0, x1, y1
        for (size_t k = 0; k < pieces.runs.size(); ++k) {
            const Components::Run &r = pieces.runs[k];
            Rect &b = box[pieces.parent[k]];
            b = {std::min(b.x, r.x0), std::min(b.y, r.y), std::max(b.w, r.x1 - 1), std::max(b.h, r.y)};
            size[pieces.parent[k]] += size_t(r.x1 - r.x0);
            bool touch = (r.x0 > 0 && cells[size_t(r.y) * cw + r.x0 - 1]) ||
                         (r.x1 < cw && cells[size_t(r.y) * cw + r.x1]);
            for (int x = r.x0; x < r.x1 && !touch; ++x)
                touch = (r.y > 0 && cells[size_t(r.y - 1) * cw + x]) ||
                        (r.y + 1 < ch && cells[size_t(r.y + 1) * cw + x]);
            next_to[pieces.parent[k]] |= uint8_t(touch);
        }
        bool grown = false;
        for (size_t p = 0; p < pieces.runs.size() && !grown; ++p) {
            const Rect &b = box[p];
            const int sides = (b.x == 0) + (b.y == 0) + (b.w == cw - 1) + (b.h == ch - 1);
            grown = pieces.parent[p] == p && next_to[p] && size[p] >= kDimCells && sides <= 1;
        }
        // The peels and the border's pockets below then take only the
        // border's level for black; a glyph is still on black on any
        // black level (a marker on dark tissue as on the border).
        if (grown) {
            dark.assign(nc, 0);
            for (size_t c = 0; c < nc; ++c) dark[c] = !cells[c];
            for (size_t k = 0; k < pieces.runs.size(); ++k) {  // as added above
                const size_t p = pieces.parent[k];
                const Rect &b = box[p];
                const int sides = (b.x == 0) + (b.y == 0) + (b.w == cw - 1) + (b.h == ch - 1);
                if (!next_to[p] || size[p] < kDimCells || sides > 1) continue;
                const Components::Run &r = pieces.runs[k];
                std::fill(&cells[size_t(r.y) * cw + r.x0], &cells[size_t(r.y) * cw + r.x1], 1u);
            }
            fill_holes(cells, cw, ch);
            for (size_t c = 0; c < nc; ++c) dark[c] &= uint8_t(cells[c]);
            black_level = border;
        }
    }
    // To pixels; the texture windows reach a few pixels past the scan
    // area's edge: peel off the black pixels that the region's rim holds
    // there.
    std::vector<uint8_t> region(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        uint8_t *out = &region[size_t(y) * w];
        if (y % kCell) {  // the cell row's first row again
            std::memcpy(out, out - w, size_t(w));
            continue;
        }
        const uint32_t *c = &cells[size_t(y / kCell) * cw];
        for (int cx = 0; cx < cw; ++cx) {
            const uint8_t v = uint8_t(c[cx]);
            for (int x = cx * kCell; x < std::min(w, (cx + 1) * kCell); ++x) out[x] = v;
        }
    }
    peel(
        region, [&](int x, int y) { return dark_around(frame, pitch, w, h, x, y, black_level); }, w, h,
        kPeelDepth, true);
    // and the black pixels that touch the tissue, so that the filter
    // leaves the border black to its last pixel (at the frame's edge a
    // black pixel is dark speckle of a scan that fills the frame).
    const auto black = [&](int x, int y) { return frame[int64_t(y) * pitch + x] <= black_level; };
    peel(region, black, w, h, kRimDepth, false);
    // Along the frame's edge the black run next to the border goes as far
    // as it is black (the end of a sector's arc meeting the frame).
    peel(
        region, [&](int x, int y) { return (x == 0 || y == 0 || x == w - 1 || y == h - 1) && black(x, y); },
        w, h, w + h, false, true);
    // Overlay glyphs: strokes far brighter than the speckle around them
    // could ever be. The local mean counts region pixels only, so that the
    // black border does not pull it down at the scan area's edge.
    // The tissue's spread and level: medians over the area's speckled cells (only
    // those are worked out).
    Median spread, level;
    {
        const std::vector<uint32_t> n = box_sum(c0, cw, ch, kSpreadRadius),
                                    a = box_sum(c1, cw, ch, kSpreadRadius),
                                    b = box_sum(c2, cw, ch, kSpreadRadius);
        const std::vector<uint32_t> near_colour =
            coloured ? box_sum(c_col, cw, ch, kSpreadRadius) : std::vector<uint32_t>();
        for (size_t i = 0; i < nc; ++i)
            if (cells[i] && (!coloured || !near_colour[i]) && (dark.empty() || !dark[i])) {
                const double mean = double(a[i]) / n[i];
                spread.add(std::sqrt(std::max(0.0, double(b[i]) / n[i] - mean * mean)));
                level.add(double(c1[i]) / c0[i]);
            }
    }
    const double tissue_sd = spread.value();
    const double tissue_level = level.value() + tissue_sd;
    const double contrast = std::max(kGlyphMinContrast, kGlyphSdFactor * tissue_sd);
    // The local mean over the region's pixels, in two rounds: the second
    // leaves out what the first found bright, so that a block of text does
    // not raise the mean it is compared with.
    std::vector<uint8_t> bright(size_t(w) * size_t(h), 0);
    std::vector<size_t> bright_at;
    std::vector<uint32_t> in_sum(nc, 0), in_n(nc, 0);
    for (int y = 0; y < h; ++y) {
        const uint8_t *r = frame + int64_t(y) * pitch;
        const uint8_t *in = &region[size_t(y) * w];
        const size_t row = size_t(y / kCell) * cw;
        const uint8_t *col = coloured ? coloured + size_t(y) * w : nullptr;
        for (int x = 0; x < w; ++x)
            if (in[x] && !(col && col[x])) {
                in_sum[row + size_t(x / kCell)] += r[x];
                ++in_n[row + size_t(x / kCell)];
            }
    }
    // Per cell, the grey level from which a pixel is bright (256: never;
    // -1: the first round's answer stands, nothing else being around). A
    // block of text leaves only itself around: the local mean is taken no
    // higher than the tissue's typical level. The cells reach past the scan
    // area's edge, so a label that straddles the edge is one glyph.
    std::vector<uint32_t> local = box_sum(in_sum, cw, ch, kGlyphRadius),
                          local_n = box_sum(in_n, cw, ch, kGlyphRadius);
    const auto threshold = [&](size_t c) {
        return !cells[c] ? 256
               : !local_n[c]
                   ? -1
                   : int(std::ceil(std::min(double(local[c]) / local_n[c], tissue_level) + contrast));
    };
    std::vector<int> from(nc);
    for (size_t c = 0; c < nc; ++c) from[c] = threshold(c);
    for (int y = 0; y < h; ++y) {  // the first round starts from nothing bright: -1 leaves it so
        const int *f = &from[size_t(y / kCell) * cw];
        const uint8_t *r = frame + int64_t(y) * pitch;
        uint8_t *out = &bright[size_t(y) * w];
        for (int x = 0; x < w; ++x) out[x] = uint8_t((f[x / kCell] >= 0) & (int(r[x]) >= f[x / kCell]));
        if (coloured) for_each_set(coloured + size_t(y) * w, size_t(w), [&](size_t x) { out[x] = 0; });
    }
    // Second round: the local mean without what the first found bright.
    // Few cells hold bright pixels: their sums leave the windows that hold
    // them, and only the cells whose threshold moved are looked at again.
    std::vector<uint32_t> out_sum(nc, 0), out_n(nc, 0);
    std::vector<size_t> moved;
    for_each_set(bright.data(), bright.size(), [&](size_t i) {
        if (!region[i]) return;
        const int x = int(i % size_t(w)), y = int(i / size_t(w));
        const size_t c = size_t(y / kCell) * cw + size_t(x / kCell);
        if (!out_n[c]) moved.push_back(c);
        out_sum[c] += frame[int64_t(y) * pitch + x];
        ++out_n[c];
    });
    std::vector<uint8_t> dirty(nc, 0);
    std::vector<size_t> again;
    for (size_t c : moved) {
        const int cx = int(c % size_t(cw)), cy = int(c / size_t(cw));
        for (int dy = std::max(0, cy - kGlyphRadius); dy <= std::min(ch - 1, cy + kGlyphRadius); ++dy)
            for (int dx = std::max(0, cx - kGlyphRadius); dx <= std::min(cw - 1, cx + kGlyphRadius); ++dx) {
                const size_t d = size_t(dy) * cw + size_t(dx);
                local[d] -= out_sum[c];
                local_n[d] -= out_n[c];
                if (!dirty[d]) {
                    dirty[d] = 1;
                    again.push_back(d);
                }
            }
    }
    for (size_t c : again) {
        const int t = threshold(c);
        if (t == from[c] || t < 0) continue;
        const int cx = int(c % size_t(cw)), cy = int(c / size_t(cw));
        for (int y = cy * kCell; y < std::min(h, (cy + 1) * kCell); ++y)
            for (int x = cx * kCell; x < std::min(w, (cx + 1) * kCell); ++x)
                bright[size_t(y) * w + x] = frame[int64_t(y) * pitch + x] >= t && !colour(size_t(y) * w + x);
    }
    for_each_set(bright.data(), bright.size(), [&](size_t i) { bright_at.push_back(i); });
    // Bright strokes, 8-connected: a glyph is of one grey level and sharp
    // (below), and thin (few of its pixels have a clipped 3 x 3 window all
    // in it) unless its edges drop twice as far. A label that touches bright speckle makes one component with
    // it: then the pixels of the component's most common grey level are
    // looked at alone.
    auto at = [&](size_t i) {
        return pitch == w ? frame[i] : frame[int64_t(i / size_t(w)) * pitch + int64_t(i % size_t(w))];
    };
    std::vector<uint8_t> seen(size_t(w) * size_t(h), 0), glyph(size_t(w) * size_t(h), 0);
    // The 8-connected pixels from `start` where in(j) holds, marking seen.
    auto grow = [&](size_t start, const auto &in, std::vector<size_t> &comp) {
        comp.assign(1, start);
        seen[start] = 1;
        for (size_t k = 0; k < comp.size(); ++k) {
            const int x = int(comp[k] % size_t(w)), y = int(comp[k] / size_t(w));
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx) {
                    const size_t j = size_t(ny) * w + nx;
                    if (!seen[j] && in(j)) {
                        seen[j] = 1;
                        comp.push_back(j);
                    }
                }
        }
    };
    auto thin = [&](const std::vector<size_t> &comp, const auto &in) {
        if (comp.size() < kGlyphMinPixels) return false;
        size_t core = 0;
        for (size_t i : comp) {
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            bool all = true;
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1) && all; ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1) && all; ++nx)
                    all = in(size_t(ny) * w + nx);
            core += all;
        }
        return double(core) <= kGlyphMaxCore * double(comp.size());
    };
    // A glyph leaves the region with a one-pixel margin, and so do the
    // black pixels within its bounding box (the counters of a letter).
    // Marked glyphs that reach the region's edge (a label touching the
    // arc), by their bounding boxes.
    std::vector<Rect> at_edge, marked;  // and the boxes of every glyph marked
    // The bounding box of some pixels, as first and last column and row.
    auto corners = [&](const std::vector<size_t> &comp, int &x0, int &y0, int &x1, int &y1) {
        x0 = w, y0 = h, x1 = -1, y1 = -1;
        for (size_t i : comp) {
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
        }
    };
    auto mark = [&](const std::vector<size_t> &comp) {
        int x0, y0, x1, y1;
        corners(comp, x0, y0, x1, y1);
        for (size_t i : comp) {
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
                    glyph[size_t(ny) * w + nx] = 1;
        }
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x)
                if (at(size_t(y) * w + x) <= kBlack) glyph[size_t(y) * w + x] = 1;
        const Rect box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
        bool edge = false;
        for (int y = std::max(0, y0 - 2); y <= std::min(h - 1, y1 + 2) && !edge; ++y)
            for (int x = std::max(0, x0 - 2); x <= std::min(w - 1, x1 + 2) && !edge; ++x)
                edge = !region[size_t(y) * w + x];
        if (edge) at_edge.push_back(box);
        marked.push_back(box);
        return box;
    };
    const auto is_bright = [&](size_t j) { return bright[j] != 0; };
    // Sharp: nearly all the pixels next to the component are darker than
    // it by `drop`: a label on the tissue or on the border. Saturated
    // speckle (a bright reflector, a bright lesion) has bright speckle
    // around it. A thin stroke must drop by the glyph contrast, a thick one
    // by twice that.
    // The 4-neighbours of a component not of its grey level (counted once
    // per pixel next to them), and how many of them `hit`.
    auto ring_of = [&](const std::vector<size_t> &comp, int grey, const auto &hit, size_t &hits) {
        size_t ring = 0;
        hits = 0;
        for (size_t i : comp) {
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto &n : nb) {
                if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h || colour(size_t(n[1]) * w + n[0]))
                    continue;
                const int v = at(size_t(n[1]) * w + n[0]);
                if (std::abs(v - grey) <= kGlyphGreySpread) continue;
                ++ring;
                hits += hit(v);
            }
        }
        return ring;
    };
    auto sharp = [&](const std::vector<size_t> &comp, int grey, double drop) {
        size_t dark = 0;
        const size_t ring = ring_of(
            comp, grey, [&](int v) { return v <= grey - drop; }, dark);
        return ring > 0 && double(dark) >= kGlyphSharp * double(ring);
    };
    // The most common grey level of a component (within the spread) and
    // how many of its pixels have it.
    auto mode_of = [&](const std::vector<size_t> &comp, int &mode) {
        int grey[256] = {};
        for (size_t i : comp) ++grey[at(i)];
        int most = 0;
        for (int v = 0; v < 256; ++v) {
            int n = 0;
            for (int k = std::max(0, v - kGlyphGreySpread); k <= std::min(255, v + kGlyphGreySpread); ++k)
                n += grey[k];
            if (n > most) {
                most = n;
                mode = v;
            }
        }
        return most;
    };
    // Drawn on the black border: text resampled to a smaller frame is of no
    // one grey level, but it stands on the border, which tissue does not.
    // Bright pixels within two pixels of each other make one group (a line
    // or a block of characters); when nearly every pixel around the group
    // that is clear of its strokes and their antialiased fringe (not next
    // to a bright pixel) is black, the group is a glyph. A marker of fewer
    // than kGlyphMinPixels (an arrow, a dot) must stand on black alone:
    // a small bright speckle in dark tissue has some dark grey around it.
    {
        // 1: a bright pixel taken into a group; 2: a pixel around the
        // group being grown, counted (cleared after each group).
        std::vector<uint8_t> looked(size_t(w) * size_t(h), 0);
        std::vector<size_t> group, around;
        const auto near_bright = [&](int x, int y) {
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
                    if (bright[size_t(ny) * w + nx]) return true;
            return false;
        };
        for (size_t start : bright_at) {
            if (looked[start]) continue;
            // A group is looked at from a pixel with black near it: most
            // bright speckle has none, and its groups are never grown.
            const int sx = int(start % size_t(w)), sy = int(start / size_t(w));
            bool black_near = false;
            for (int ny = std::max(0, sy - kBlackAround);
                 ny <= std::min(h - 1, sy + kBlackAround) && !black_near; ++ny)
                for (int nx = std::max(0, sx - kBlackAround); nx <= std::min(w - 1, sx + kBlackAround); ++nx)
                    black_near |= at(size_t(ny) * w + nx) <= kBlack;
            if (!black_near) continue;
            group.assign(1, start);
            looked[start] = 1;
            around.clear();
            size_t clear = 0, black = 0;
            for (size_t k = 0; k < group.size(); ++k) {
                const int x = int(group[k] % size_t(w)), y = int(group[k] / size_t(w));
                for (int ny = std::max(0, y - kBlackAround); ny <= std::min(h - 1, y + kBlackAround); ++ny)
                    for (int nx = std::max(0, x - kBlackAround); nx <= std::min(w - 1, x + kBlackAround);
                         ++nx) {
                        const size_t j = size_t(ny) * w + nx;
                        if (bright[j]) {
                            if (!looked[j]) {
                                looked[j] = 1;
                                group.push_back(j);
                            }
                        } else if (!looked[j]) {
                            looked[j] = 2;
                            around.push_back(j);
                            if (!near_bright(nx, ny)) {
                                ++clear;
                                black += at(j) <= kBlack;
                            }
                        }
                    }
            }
            for (size_t j : around) looked[j] = 0;
            if (clear < kGlyphMinPixels || double(black) < kGlyphOnBlack * double(clear) ||
                (group.size() < kGlyphMinPixels && black < clear))
                continue;
            mark(group);
            // The black within reach goes with it: the counters and the
            // gaps between lines of text that the fringe walls in.
            for (size_t i : group) {
                seen[i] = 1;  // the strokes are settled
                const int x = int(i % size_t(w)), y = int(i / size_t(w));
                for (int ny = std::max(0, y - kBlackAround); ny <= std::min(h - 1, y + kBlackAround); ++ny)
                    for (int nx = std::max(0, x - kBlackAround); nx <= std::min(w - 1, x + kBlackAround);
                         ++nx)
                        if (at(size_t(ny) * w + nx) <= kBlack) glyph[size_t(ny) * w + nx] = 1;
            }
        }
    }
    // Drawn strokes resampled to the frame's size are of no one grey level
    // but keep their shape at half their height above the tissue around
    // them: the component's ink (its pixels above halfway from the level
    // around it to its top) is strokes, thin across and long along, down
    // the columns and along the rows (characters, calipers, boxes).
    // Speckle's grain is short along the beam: its bright spots are seldom
    // thin and tall, and a bright layer of tissue runs along the rows only.
    std::vector<uint8_t> ink;
    std::vector<int> ring_v, comp_v;
    auto inked = [&](const std::vector<size_t> &comp) {
        int x0, y0, x1, y1;
        corners(comp, x0, y0, x1, y1);
        const int bw = x1 - x0 + 3, bh = y1 - y0 + 3;  // with a frame of one pixel
        ink.assign(size_t(bw) * size_t(bh), 0);
        const auto local = [&](int x, int y) { return size_t(y - y0 + 1) * bw + size_t(x - x0 + 1); };
        for (size_t i : comp) ink[local(int(i % size_t(w)), int(i / size_t(w)))] = 1;
        ring_v.clear();
        comp_v.clear();
        for (size_t i : comp) {
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            comp_v.push_back(at(i));
            for (int ny = std::max(0, y - 1); ny <= std::min(h - 1, y + 1); ++ny)
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
                    if (ink[local(nx, ny)] == 0) {
                        ink[local(nx, ny)] = 2;  // counted once
                        if (!colour(size_t(ny) * w + nx)) ring_v.push_back(at(size_t(ny) * w + nx));
                    }
        }
        if (ring_v.empty()) return false;
        std::nth_element(ring_v.begin(), ring_v.begin() + long(ring_v.size() / 2), ring_v.end());
        const size_t k = comp_v.size() * 9 / 10;
        std::nth_element(comp_v.begin(), comp_v.begin() + long(k), comp_v.end());
        const int base = ring_v[ring_v.size() / 2];
        // Run lengths of the ink along the rows and down the columns.
        const auto run = [&](int x, int y, int dx, int dy) {
            int n = 1;
            for (int s = -1; s <= 1; s += 2)
                for (int k2 = 1; ink[local(x + s * k2 * dx, y + s * k2 * dy)] == 3; ++k2) ++n;
            return n;
        };
        // Overlays of two inks that touch (a grey box drawn against a white
        // one, a dim label beside a bright caliper) make one component whose
        // top is the brighter ink: halfway to it misses the dimmer one. When
        // the ink above halfway is no glyph, the ink from halfway to the top
        // of what lies below is looked at.
        for (int top = comp_v[k], round = 0; round < 2; ++round) {
            if (top - base < 2 * contrast) return false;
            const int half = (base + top + 1) / 2;
            size_t inked_n = 0;
            for (size_t i : comp) {
                uint8_t &b = ink[local(int(i % size_t(w)), int(i / size_t(w)))];
                b = at(i) >= half ? 3 : 1;
                inked_n += b == 3;
            }
            size_t along[2] = {0, 0}, stroke = 0;
            int longest = 0;  // of the strokes down the columns
            for (size_t i : comp) {
                const int x = int(i % size_t(w)), y = int(i / size_t(w));
                if (ink[local(x, y)] != 3) continue;
                const int across = run(x, y, 1, 0), down = run(x, y, 0, 1);
                const bool row = across >= kStrokeLong && down <= kStrokeWide,
                           col = down >= kStrokeLong && across <= kStrokeWide;
                along[0] += row;
                along[1] += col;
                stroke += row || col;
                if (col) longest = std::max(longest, down);
            }
            // Strokes both ways, or mostly down the columns (a 'U', an 'l').
            // A wide box has far more ink along the rows than down its
            // sides, but its sides are long unbroken strokes, which
            // speckle's grain, short along the beam, never draws.
            const size_t fewer = std::min(along[0], along[1]), more = std::max(along[0], along[1]);
            const bool both =
                fewer >= size_t(kStrokeLong) && (double(fewer) >= kStrokeBalance * double(more) ||
                                                 (along[1] == fewer && longest >= kStrokeSide));
            const bool down = along[1] >= size_t(2 * kStrokeLong) && along[1] >= along[0];
            if ((both || down) && double(stroke) >= kStrokeShare * double(inked_n)) return true;
            comp_v.clear();
            for (size_t i : comp)
                if (at(i) < half) comp_v.push_back(at(i));
            if (comp_v.size() < kGlyphMinPixels) return false;
            const size_t k2 = comp_v.size() * 9 / 10;
            std::nth_element(comp_v.begin(), comp_v.begin() + long(k2), comp_v.end());
            top = comp_v[k2];
        }
        return false;
    };
    std::vector<size_t> comp, part;
    std::vector<uint8_t> seen_part;  // made when first needed
    for (size_t start : bright_at) {
        if (seen[start]) continue;
        grow(start, is_bright, comp);
        if (comp.size() < kGlyphMinPixels) continue;
        int mode = 0;
        const int most = mode_of(comp, mode);
        if (double(most) >= kGlyphMinUniform * double(comp.size()) &&
            size_t(most) >= kGlyphMinUniformPixels) {
            if ((thin(comp, is_bright) && sharp(comp, mode, contrast)) || sharp(comp, mode, 2 * contrast))
                mark(comp);
            continue;
        }
        if (inked(comp)) {
            mark(comp);
            continue;
        }
        const auto of_mode = [&](size_t j) {
            return bright[j] && std::abs(int(at(j)) - mode) <= kGlyphGreySpread;
        };
        if (seen_part.empty()) seen_part.assign(seen.size(), 0);
        seen.swap(seen_part);
        for (size_t i : comp)
            if (!seen[i] && of_mode(i)) {
                grow(i, of_mode, part);
                if (part.size() >= kGlyphMinUniformPixels && sharp(part, mode, 2 * contrast)) mark(part);
            }
        seen.swap(seen_part);
    }
    // Glyphs by shape: components of one exact grey level at the top of
    // the tissue's range, thin, whose neighbours do not decay smoothly from
    // their grey level; then the small pieces of the same grey level near
    // them.
    std::fill(seen.begin(), seen.end(), uint8_t(0));
    // Only the top of the tissue's range (and white): below it the contrast
    // test above finds the labels, and speckle there is too common to look
    // at.
    const int shape_from = std::min(255, int(std::ceil(tissue_level + kGlyphShapeSd * tissue_sd)));
    auto steep = [&](const std::vector<size_t> &comp, int grey) {
        size_t smooth = 0;
        const size_t ring = ring_of(
            comp, grey, [&](int v) { return v < grey && v >= grey - kGlyphDecay; }, smooth);
        return ring > 0 && double(smooth) <= kGlyphMaxDecay * double(ring);
    };
    struct Found {
        int grey;
        Rect box;
    };
    std::vector<Found> found;
    // A label that touches a saturated blob of its own grey level makes one
    // component with it, which fails the tests as a whole. Its strokes are
    // what an opening by a 3 x 3 square takes away (a blob's body stays):
    // each such thin piece is tested alone, and one whose neighbours do not
    // fade from its grey is a glyph; it takes with it the pixels of the
    // component a few steps from it (the knots where its strokes meet).
    // box_open: 0 a thin pixel not yet in a piece, 1 the body, 2 a piece's,
    // 3 the glyph's.
    std::vector<uint32_t> box_in, box_near;
    std::vector<uint8_t> box_open;
    std::vector<size_t> piece_px, knot;
    std::vector<std::pair<size_t, size_t>> pieces;  // ranges of piece_px
    auto strokes_of = [&](const std::vector<size_t> &comp, int grey, size_t least) {
        int x0, y0, x1, y1;
        corners(comp, x0, y0, x1, y1);
        // The component in its box with a frame of zeros wide enough for
        // the body's reach.
        constexpr int pad = kBodyReach + 1;
        const int bw = x1 - x0 + 1 + 2 * pad, bh = y1 - y0 + 1 + 2 * pad;
        box_in.assign(size_t(bw) * size_t(bh), 0);
        const auto local = [&](int x, int y) { return size_t(y - y0 + pad) * bw + size_t(x - x0 + pad); };
        const auto local_i = [&](size_t i) { return local(int(i % size_t(w)), int(i / size_t(w))); };
        for (size_t i : comp) box_in[local_i(i)] = 1;
        // Opening: every 3 x 3 square inside the component, whole; and
        // what lies within reach of it. The zero frame keeps every square
        // off the box's clipped edges.
        const std::vector<uint32_t> body = erode(box_in, bw, bh, 1);
        if (std::find(body.begin(), body.end(), 1u) == body.end())
            return;  // all strokes: the component was the piece to test
        const std::vector<uint32_t> opened = dilate(body, bw, bh, 1);
        box_open.assign(opened.begin(), opened.end());
        box_near = dilate(body, bw, bh, 1 + kBodyReach);
        // The thin pieces, 8-connected through pixels outside the opening.
        piece_px.clear();
        pieces.clear();
        for (size_t s : comp) {
            if (box_open[local_i(s)] != 0) continue;
            const size_t first = piece_px.size();
            piece_px.push_back(s);
            box_open[local_i(s)] = 2;
            for (size_t k = first; k < piece_px.size(); ++k) {
                const int x = int(piece_px[k] % size_t(w)), y = int(piece_px[k] / size_t(w));
                for (int ny = y - 1; ny <= y + 1; ++ny)
                    for (int nx = x - 1; nx <= x + 1; ++nx) {
                        const size_t l = local(nx, ny);
                        if (box_in[l] && !box_open[l]) {
                            box_open[l] = 2;
                            piece_px.push_back(size_t(ny) * w + nx);
                        }
                    }
            }
            pieces.emplace_back(first, piece_px.size());
        }
        // A piece of `least` pixels is a stroke when its neighbours in the
        // scan area out of the body's reach (where a blob's own fade does
        // not reach) are enough to judge and do not fade from its grey
        // level, both along the rows and along the columns: speckle's grain
        // is longer across the beam than along it, so a streak of
        // saturated speckle drops sharply above and below but fades at its
        // ends.
        knot.clear();
        for (const auto &[first, last] : pieces) {
            if (last - first < least) continue;
            size_t ring[2] = {0, 0}, smooth[2] = {0, 0};  // along the row, along the column
            size_t dark = 0;
            for (size_t k = first; k < last; ++k) {
                const int x = int(piece_px[k] % size_t(w)), y = int(piece_px[k] / size_t(w));
                const int nb[4][3] = {{x - 1, y, 0}, {x + 1, y, 0}, {x, y - 1, 1}, {x, y + 1, 1}};
                for (const auto &n : nb) {
                    if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h || box_near[local(n[0], n[1])] ||
                        !region[size_t(n[1]) * w + n[0]] || colour(size_t(n[1]) * w + n[0]))
                        continue;
                    const int v = at(size_t(n[1]) * w + n[0]);
                    if (v == grey) continue;
                    ++ring[n[2]];
                    smooth[n[2]] += v < grey && v >= grey - kGlyphDecay;
                    dark += v <= grey - contrast;
                }
            }
            if (ring[0] + ring[1] < kGlyphMinFarRing ||
                double(dark) < kGlyphPieceSharp * double(ring[0] + ring[1]))
                continue;
            bool stroke = true;
            for (int d = 0; d < 2; ++d)
                stroke = stroke && ring[d] >= kGlyphMinFarSide &&
                         double(smooth[d]) <= kGlyphMaxDecay * double(ring[d]);
            if (!stroke) continue;
            for (size_t k = first; k < last; ++k) {
                box_open[local_i(piece_px[k])] = 3;
                knot.push_back(piece_px[k]);
            }
        }
        if (knot.empty()) return;
        // The strokes take the knots where they meet (the body's pixels a
        // few steps from them) and the bits of stroke cut off between
        // knots (pieces too small to judge that touch them).
        for (size_t from = 0, step = 0; step < size_t(kGlyphKnot); ++step) {
            const size_t to = knot.size();
            for (size_t k = from; k < to; ++k) {
                const int x = int(knot[k] % size_t(w)), y = int(knot[k] / size_t(w));
                for (int ny = y - 1; ny <= y + 1; ++ny)
                    for (int nx = x - 1; nx <= x + 1; ++nx) {
                        const size_t l = local(nx, ny);
                        if (box_open[l] == 1) {
                            box_open[l] = 3;
                            knot.push_back(size_t(ny) * w + nx);
                        }
                    }
            }
            from = to;
        }
        for (const auto &[first, last] : pieces) {
            if (last - first >= least) continue;
            bool touches = false;
            for (size_t k = first; k < last && !touches; ++k) {
                const int x = int(piece_px[k] % size_t(w)), y = int(piece_px[k] / size_t(w));
                for (int ny = y - 1; ny <= y + 1; ++ny)
                    for (int nx = x - 1; nx <= x + 1; ++nx) touches |= box_open[local(nx, ny)] == 3;
            }
            if (touches)
                knot.insert(knot.end(), piece_px.begin() + long(first), piece_px.begin() + long(last));
        }
        found.push_back({grey, mark(knot)});
    };
    auto glyphs_by_shape = [&](int x0, int y0, int x1, int y1, size_t least, int grey) {
        for (int y = y0; y <= y1; ++y) {
            const uint8_t *r = frame + int64_t(y) * pitch;
            const uint8_t *down = y + 1 < h ? r + pitch : nullptr;
            const uint8_t *in = &region[size_t(y) * w];
            for (int x = x0; x <= x1; ++x) {
                if ((x - x0) % kScanRun == 0 && x + kScanRun <= x1 + 1) {
                    // Skip runs with nothing at the top of the range in
                    // one step (a maximum the compiler vectorises).
                    int top = 0;
                    for (int k = 0; k < kScanRun; ++k) top = std::max(top, int(r[x + k]));
                    if (top < shape_from) {
                        x += kScanRun - 1;
                        continue;
                    }
                }
                const int v = r[x];
                if (v < shape_from || (grey >= 0 && v != grey) || !in[x] || seen[size_t(y) * w + x]) continue;
                // Seeds: a stroke of `least` pixels has pixels with two
                // equal neighbours (a piece of two, one) and a steep step
                // next to them; speckle's plateaus mostly have neither.
                const uint8_t *up = y > 0 ? r - pitch : nullptr;
                const auto step = [&](int u) { return std::abs(u - v) > kGlyphDecay; };
                if (!((x > 0 && step(r[x - 1])) || (x + 1 < w && step(r[x + 1])) || (up && step(up[x])) ||
                      (down && step(down[x]))))
                    continue;
                int equal = 0;
                for (int nx = std::max(0, x - 1); nx <= std::min(w - 1, x + 1); ++nx)
                    equal += (up && up[nx] == v) + (nx != x && r[nx] == v) + (down && down[nx] == v);
                if (equal < (least > 2 ? 2 : 1)) continue;
                const auto same = [&](size_t j) { return at(j) == v; };
                grow(size_t(y) * w + x, same, comp);
                if (comp.size() < least) continue;
                if (steep(comp, v) && (grey >= 0 || thin(comp, same)))
                    found.push_back({v, mark(comp)});
                else
                    strokes_of(comp, v, least);
            }
        }
    };
    // The shape test rests on speckle's grain: neighbours across the beam
    // are alike, so a saturated blob decays smoothly. Where they are not
    // (uncorrelated noise, a test pattern) it would take noise for strokes:
    // then the contrast test stands alone. Every other row is enough.
    uint64_t step_sum = 0, steps = 0;
    for (int y = 0; y < h; y += 2) {
        const uint8_t *r = frame + int64_t(y) * pitch;
        const uint8_t *in = &region[size_t(y) * w];
        for (int x = 0; x + 1 < w; ++x) {
            const uint32_t both = in[x] & in[x + 1];  // 0/1
            step_sum += both * uint32_t(std::abs(int(r[x + 1]) - int(r[x])));
            steps += both;
        }
    }
    if (steps > 0 && double(step_sum) / double(steps) < kGrainStep * tissue_sd)
        glyphs_by_shape(0, 0, w - 1, h - 1, kGlyphMinUniformPixels, -1);
    if (!found.empty()) std::vector<uint8_t>(seen.size(), 0).swap(seen);  // the small pieces were seen
    for (size_t k = 0, n = found.size(); k < n; ++k) {
        const Found f = found[k];
        glyphs_by_shape(std::max(0, f.box.x - kGlyphNear), std::max(0, f.box.y - kGlyphNear),
                        std::min(w - 1, f.box.x + f.box.w - 1 + kGlyphNear),
                        std::min(h - 1, f.box.y + f.box.h - 1 + kGlyphNear), 2, f.grey);
    }
    // In dark tissue without speckle whatever is bright is drawn (a
    // caliper, its dashed line): nothing of the tissue's own is.
    if (!dark.empty()) {
        std::fill(seen.begin(), seen.end(), 0);  // whole pieces, whatever the glyph tests saw of them
        std::vector<size_t> piece;
        for (size_t s0 : bright_at) {
            const int x0 = int(s0 % size_t(w)), y0 = int(s0 / size_t(w));
            if (seen[s0] || !dark[size_t(y0 / kCell) * cw + size_t(x0 / kCell)]) continue;
            grow(s0, is_bright, piece);
            mark(piece);
        }
    }
    // Dots stand out by half the glyph contrast: a row of them is rarer
    // in speckle than one bright stroke.
    std::vector<int> dot_from(nc);
    for (size_t c = 0; c < nc; ++c) {
        const int t = threshold(c);
        dot_from[c] = t < 0 ? 256 : t - int(contrast / 2);
    }
    dotted_lines(
        frame, pitch, w, h, region, bright, glyph, marked, black_level,
        [&](int x, int y) { return dot_from[size_t(y / kCell) * cw + size_t(x / kCell)]; }, mark);
    // Colour bars: a filled rectangle of colour whose every line across is
    // of one level (a ramp along it), unlike flow's irregular blobs. The
    // bar's grey strip beside it (the grey map, drawn as a smooth ramp along
    // the bar) and its labels at the ends (bright pieces next to it, no
    // larger than the bar) go with it. Tissue beside a bar is speckled
    // along the bar and stays.
    if (coloured) colour_bars(frame, pitch, w, h, coloured, bright, glyph, mark);
    // Black border pixels wedged between the scan area's edge and a label
    // touching it are walled in by the label's brightness, out of the
    // border's reach above: they go with the border, reached through black
    // pixels from the label.
    std::vector<size_t> wedge;
    constexpr int reach = 2 + kBlackAround;  // past the margin and the black taken with a glyph on black
    for (const Rect &b : at_edge)
        for (int y = std::max(0, b.y - reach); y <= std::min(h - 1, b.y + b.h - 1 + reach); ++y)
            for (int x = std::max(0, b.x - reach); x <= std::min(w - 1, b.x + b.w - 1 + reach); ++x) {
                const size_t i = size_t(y) * w + x;
                if (!region[i] || glyph[i] || !black(x, y)) continue;
                if ((x > 0 && glyph[i - 1]) || (x + 1 < w && glyph[i + 1]) ||
                    (y > 0 && glyph[i - size_t(w)]) || (y + 1 < h && glyph[i + size_t(w)])) {
                    region[i] = 0;
                    wedge.push_back(i);
                }
            }
    flood_clear(region, black, wedge, w, h, kPeelDepth);
    uint8_t *bits = m.bits.data();
    const uint8_t *in = region.data(), *out = glyph.data();
    for (size_t i = 0, n = m.bits.size(); i < n; ++i) bits[i] = uint8_t(in[i] & (out[i] ^ 1));  // both 0/1
    // Pieces of the region that are black all through, walled in by glyphs
    // and the border (a gap between lines of text), are the border's: the
    // components of the region's black pixels without a 4-neighbour in the
    // region above black.
    std::vector<uint32_t> pocket(m.bits.size());
    const auto above_black = [&](int x, int y) {
        return bits[size_t(y) * w + x] && frame[int64_t(y) * pitch + x] > black_level;
    };
    for (int y = 0; y < h; ++y) {
        const uint8_t *r = frame + int64_t(y) * pitch;
        for (int x = 0; x < w; ++x)
            pocket[size_t(y) * w + x] = bits[size_t(y) * w + x] & uint32_t(r[x] <= black_level);
    }
    Components pockets(pocket, w, h, 1);
    std::vector<uint8_t> open(pockets.runs.size(), 0);
    for (size_t k = 0; k < pockets.runs.size(); ++k) {
        const Components::Run &r = pockets.runs[k];
        bool grey = (r.x0 > 0 && above_black(r.x0 - 1, r.y)) || (r.x1 < w && above_black(r.x1, r.y));
        for (int x = r.x0; x < r.x1 && !grey; ++x)
            grey = (r.y > 0 && above_black(x, r.y - 1)) || (r.y + 1 < h && above_black(x, r.y + 1));
        open[pockets.parent[k]] |= uint8_t(grey);
    }
    for (size_t k = 0; k < pockets.runs.size(); ++k) {
        const Components::Run &r = pockets.runs[k];
        if (!open[pockets.parent[k]])
            std::fill(bits + size_t(r.y) * w + r.x0, bits + size_t(r.y) * w + r.x1, 0);
    }
    return m;
}

Mask resolve(const Choice &choice, const uint8_t *frame, int width, int64_t pitch, int height,
             const uint8_t *file_pixels, int file_width, int file_height, const uint8_t *coloured) {
    switch (choice.kind) {
        case Choice::Kind::full: return full_mask(width, height);
        case Choice::Kind::rect: return rect_mask(width, height, choice.rect);
        case Choice::Kind::file:
            if (!file_pixels) throw RegionError("the mask image '" + choice.path + "' was not read");
            return mask_from_image(file_pixels, file_width, file_height, width, height);
        case Choice::Kind::automatic:
        default: {
            // A frame with no speckle texture at all (a test pattern, a
            // drawing) has no scan area to find: filter all of it.
            Mask m = auto_mask(frame, width, pitch, height, coloured);
            return m.count() ? m : full_mask(width, height);
        }
    }
}

Rect least_filter_box(int width, int height, const std::function<bool(int w, int h)> &takes) {
    int mw = 16, mh = 16;
    while ((mw < width || mh < height) && !takes(std::min(mw, width), std::min(mh, height))) {
        mw *= 2;
        mh *= 2;
    }
    return {0, 0, std::min(mw, width), std::min(mh, height)};
}

Rect filter_box(const Mask &m, int min_width, int min_height) {
    Rect b = m.bounds();
    if (b.empty()) return b;
    auto widen = [](int &start, int &len, int limit, int least) {
        const int want = std::min(least, limit);
        if (len >= want) return;
        start = std::clamp(start - (want - len) / 2, 0, limit - want);
        len = want;
    };
    widen(b.x, b.w, m.width, std::max(kMinFilterSize, min_width));
    widen(b.y, b.h, m.height, std::max(kMinFilterSize, min_height));
    return b;
}

namespace {

// Pixels of the box outside the mask take values from the inside pixels of
// their row (linear between the two nearest, or the nearest one); rows
// without inside pixels copy the nearest row that has some.
void fill_outside(uint8_t *work, const Rect &b, const Mask &m) {
    std::vector<int> src_row(size_t(b.h), -1);
    for (int y = 0; y < b.h; ++y) {
        uint8_t *r = work + size_t(y) * b.w;
        auto in = [&](int x) { return m.inside(b.x + x, b.y + y); };
        int last = -1;
        for (int x = 0; x <= b.w; ++x) {
            if (x < b.w && !in(x)) continue;
            // x is inside (or the end of the row); fill last+1 .. x-1
            if (x - last > 1) {
                for (int k = last + 1; k < x; ++k) {
                    if (last >= 0 && x < b.w)
                        r[k] = uint8_t((r[last] * (x - k) + r[x] * (k - last) + (x - last) / 2) / (x - last));
                    else if (last >= 0)
                        r[k] = r[last];
                    else if (x < b.w)
                        r[k] = r[x];
                }
            }
            if (x < b.w) last = x;
        }
        if (last >= 0) src_row[size_t(y)] = y;
    }
    int near = -1;
    for (int y = 0; y < b.h; ++y) {
        if (src_row[size_t(y)] == y)
            near = y;
        else
            src_row[size_t(y)] = near;
    }
    near = -1;
    for (int y = b.h - 1; y >= 0; --y) {
        const bool own = src_row[size_t(y)] == y;
        if (own)
            near = y;
        else if (near >= 0 && (src_row[size_t(y)] < 0 || near - y < y - src_row[size_t(y)]))
            src_row[size_t(y)] = near;
    }
    for (int y = 0; y < b.h; ++y)
        if (src_row[size_t(y)] >= 0 && src_row[size_t(y)] != y)
            std::copy_n(work + size_t(src_row[size_t(y)]) * b.w, b.w, work + size_t(y) * b.w);
}

}  // namespace

void filter_in_region(uint8_t *frame, int width, int64_t pitch, int height, const Mask &m,
                      const FilterFn &filter, int min_width, int min_height) {
    if (m.width != width || m.height != height)
        throw RegionError("the region is " + std::to_string(m.width) + "x" + std::to_string(m.height) +
                          ", the frame " + std::to_string(width) + "x" + std::to_string(height));
    const Rect b = filter_box(m, min_width, min_height);
    if (b.empty()) return;
    std::vector<uint8_t> work(size_t(b.w) * size_t(b.h));
    for (int y = 0; y < b.h; ++y)
        std::copy_n(frame + int64_t(b.y + y) * pitch + b.x, b.w, &work[size_t(y) * b.w]);
    fill_outside(work.data(), b, m);
    filter(work.data(), b.w, b.h);
    for (int y = 0; y < b.h; ++y) {
        uint8_t *out = frame + int64_t(b.y + y) * pitch + b.x;
        const uint8_t *in = &work[size_t(y) * b.w];
        for (int x = 0; x < b.w; ++x)
            if (m.inside(b.x + x, b.y + y)) out[x] = in[x];
    }
}

}  // namespace calvane::region
