#include "region.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace calvane::region {

namespace {

constexpr int kMinFilterSize = 16;  // the filter's smallest width and height
constexpr int kBlack = 2;           // at or below: black border
constexpr double kTextureSd = 3.0;  // local standard deviation of speckle texture, at least
constexpr int kVarRadius = 3;       // 7 x 7 window of the local variance
constexpr int kMajorityRadius = 4;  // 9 x 9 majority vote that smooths the texture map
constexpr int kOpenRadius = 3;      // opening that cuts thin bridges to labels outside
constexpr int kGlyphRadius = 7;     // 15 x 15 local mean that glyphs stand out from
constexpr double kGlyphMinContrast = 40.0;
constexpr double kGlyphSdFactor = 3.0;  // log-compressed speckle never rises 3 sd above its mean
constexpr double kGlyphMaxCore = 0.3;   // glyphs are strokes: few pixels survive a 3 x 3 erosion
constexpr size_t kGlyphMinPixels = 6;   // a caliper or a character, not one odd pixel

// Sums over the (2r+1)^2 window around every pixel, clipped at the frame's
// edges; separable running sums.
std::vector<uint32_t> box_sum(const std::vector<uint32_t> &v, int w, int h, int r) {
    std::vector<uint32_t> cols(v.size()), out(v.size());
    for (int x = 0; x < w; ++x) {
        uint32_t s = 0;
        for (int y = 0; y < std::min(r, h); ++y) s += v[size_t(y) * w + x];
        for (int y = 0; y < h; ++y) {
            if (y + r < h) s += v[size_t(y + r) * w + x];
            if (y - r - 1 >= 0) s -= v[size_t(y - r - 1) * w + x];
            cols[size_t(y) * w + x] = s;
        }
    }
    for (int y = 0; y < h; ++y) {
        const uint32_t *c = &cols[size_t(y) * w];
        uint32_t *o = &out[size_t(y) * w];
        uint32_t s = 0;
        for (int x = 0; x < std::min(r, w); ++x) s += c[x];
        for (int x = 0; x < w; ++x) {
            if (x + r < w) s += c[x + r];
            if (x - r - 1 >= 0) s -= c[x - r - 1];
            o[x] = s;
        }
    }
    return out;
}

// Pixels in the clipped window around (x, y).
uint32_t window_count(int x, int y, int w, int h, int r) {
    const int x0 = std::max(0, x - r), x1 = std::min(w - 1, x + r);
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
    return uint32_t(x1 - x0 + 1) * uint32_t(y1 - y0 + 1);
}

// Binary maps are vectors of 0/1.
std::vector<uint32_t> erode(const std::vector<uint32_t> &b, int w, int h, int r) {
    const std::vector<uint32_t> s = box_sum(b, w, h, r);
    std::vector<uint32_t> out(b.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[size_t(y) * w + x] = s[size_t(y) * w + x] == window_count(x, y, w, h, r);
    return out;
}

std::vector<uint32_t> dilate(const std::vector<uint32_t> &b, int w, int h, int r) {
    const std::vector<uint32_t> s = box_sum(b, w, h, r);
    std::vector<uint32_t> out(b.size());
    for (size_t i = 0; i < b.size(); ++i) out[i] = s[i] > 0;
    return out;
}

// Connected components of the set pixels (4- or 8-connected); returns a
// label per pixel (0: not set) and the pixel count of each label.
std::vector<int> label(const std::vector<uint32_t> &b, int w, int h, bool eight, std::vector<size_t> &sizes) {
    std::vector<int> lab(b.size(), 0);
    std::vector<size_t> queue;
    sizes.assign(1, 0);
    for (size_t start = 0; start < b.size(); ++start) {
        if (!b[start] || lab[start]) continue;
        const int id = int(sizes.size());
        sizes.push_back(0);
        queue.assign(1, start);
        lab[start] = id;
        while (!queue.empty()) {
            const size_t i = queue.back();
            queue.pop_back();
            ++sizes[id];
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    if ((dx == 0 && dy == 0) || (!eight && dx != 0 && dy != 0)) continue;
                    const int nx = x + dx, ny = y + dy;
                    if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                    const size_t j = size_t(ny) * w + nx;
                    if (b[j] && !lab[j]) {
                        lab[j] = id;
                        queue.push_back(j);
                    }
                }
        }
    }
    return lab;
}

// Clears the set pixels of `set` reachable from the seeds (already cleared)
// in 4-connected steps through set pixels where `pass` holds (every set
// pixel when pass is null), at most `depth` steps deep.
void flood_clear(std::vector<uint32_t> &set, const std::vector<uint32_t> *pass, std::vector<size_t> queue,
                 int w, int h, int depth) {
    std::vector<size_t> next;
    for (int step = 1; step < depth && !queue.empty(); ++step) {
        next.clear();
        for (size_t i : queue) {
            const int x = int(i % size_t(w)), y = int(i / size_t(w));
            const int nb[4][2] = {{x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}};
            for (const auto &n : nb) {
                if (n[0] < 0 || n[1] < 0 || n[0] >= w || n[1] >= h) continue;
                const size_t j = size_t(n[1]) * w + n[0];
                if (set[j] && (!pass || (*pass)[j])) {
                    set[j] = 0;
                    next.push_back(j);
                }
            }
        }
        queue.swap(next);
    }
}

// Clears the pixels of `in` that are reachable from outside it through
// pixels where `pass` holds, starting at the pixels of `in` that touch the
// outside or the frame's edge, at most `depth` steps deep.
void peel(std::vector<uint32_t> &in, const std::vector<uint32_t> &pass, int w, int h, int depth) {
    std::vector<size_t> seeds;
    auto outside = [&](int x, int y) { return x < 0 || y < 0 || x >= w || y >= h || !in[size_t(y) * w + x]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if (in[i] && pass[i] &&
                (outside(x - 1, y) || outside(x + 1, y) || outside(x, y - 1) || outside(x, y + 1)))
                seeds.push_back(i);
        }
    for (size_t i : seeds) in[i] = 0;
    flood_clear(in, &pass, std::move(seeds), w, h, depth);
}

// Fills the holes of a region: everything not reachable from the frame's
// edge through pixels outside it.
void fill_holes(std::vector<uint32_t> &in, int w, int h) {
    std::vector<uint32_t> rest(in.size());
    for (size_t i = 0; i < in.size(); ++i) rest[i] = !in[i];
    std::vector<size_t> seeds;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            if ((x == 0 || y == 0 || x == w - 1 || y == h - 1) && rest[i]) {
                rest[i] = 0;
                seeds.push_back(i);
            }
        }
    flood_clear(rest, nullptr, std::move(seeds), w, h, INT_MAX);
    for (size_t i = 0; i < in.size(); ++i) in[i] = in[i] || rest[i];  // what the edge did not reach: holes
}

// Median of the values at the set pixels, 0..255 values rounded.
double median_at(const std::vector<double> &v, const std::vector<uint32_t> &at) {
    std::vector<size_t> hist(256, 0);
    size_t n = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (at[i]) {
            ++hist[std::min<size_t>(255, size_t(std::lround(v[i])))];
            ++n;
        }
    size_t acc = 0;
    for (int k = 0; k < 256; ++k) {
        acc += hist[k];
        if (2 * acc > n) return k;
    }
    return 0;
}

}  // namespace

Choice parse_choice(const std::string &text) {
    Choice s;
    if (text == "auto") return s;
    if (text == "full") {
        s.kind = Choice::Kind::full;
        return s;
    }
    if (text.empty()) throw RegionError("region needs auto, full, X,Y,W,H or a mask image");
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

Mask auto_mask(const uint8_t *frame, int w, int64_t pitch, int h) {
    Mask m;
    m.width = w;
    m.height = h;
    m.bits.assign(size_t(w) * size_t(h), 0);
    if (w <= 0 || h <= 0) return m;
    const size_t n = size_t(w) * size_t(h);
    std::vector<uint32_t> v(n), v2(n);
    for (int y = 0; y < h; ++y) {
        const uint8_t *r = frame + int64_t(y) * pitch;
        for (int x = 0; x < w; ++x) {
            v[size_t(y) * w + x] = r[x];
            v2[size_t(y) * w + x] = uint32_t(r[x]) * r[x];
        }
    }
    // Speckle texture: a local standard deviation of a few grey levels.
    const std::vector<uint32_t> s1 = box_sum(v, w, h, kVarRadius), s2 = box_sum(v2, w, h, kVarRadius);
    std::vector<double> sd(n);
    std::vector<uint32_t> tex(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = size_t(y) * w + x;
            const double c = window_count(x, y, w, h, kVarRadius);
            const double mean = s1[i] / c;
            sd[i] = std::sqrt(std::max(0.0, s2[i] / c - mean * mean));
            tex[i] = sd[i] >= kTextureSd;
        }
    // Smooth the map by a majority vote, cut thin bridges with an opening,
    // keep the largest connected area and fill its holes (cysts, vessels).
    const std::vector<uint32_t> votes = box_sum(tex, w, h, kMajorityRadius);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            tex[size_t(y) * w + x] = 2 * votes[size_t(y) * w + x] > window_count(x, y, w, h, kMajorityRadius);
    tex = dilate(erode(tex, w, h, kOpenRadius), w, h, kOpenRadius);
    std::vector<size_t> sizes;
    const std::vector<int> lab = label(tex, w, h, false, sizes);
    if (sizes.size() < 2) return m;
    const int best = int(std::max_element(sizes.begin() + 1, sizes.end()) - sizes.begin());
    std::vector<uint32_t> region(n);
    for (size_t i = 0; i < n; ++i) region[i] = lab[i] == best;
    fill_holes(region, w, h);
    // The variance window reaches a few pixels past the scan area's edge:
    // peel off the black pixels that the region's rim holds there.
    std::vector<uint32_t> black(n);
    for (size_t i = 0; i < n; ++i) black[i] = v[i] <= kBlack;
    const std::vector<uint32_t> dark_around = erode(black, w, h, 1);
    peel(region, dark_around, w, h, kVarRadius + kMajorityRadius);
    // Overlay glyphs: strokes far brighter than the speckle around them
    // could ever be.
    const double tissue_sd = median_at(sd, region);
    const double contrast = std::max(kGlyphMinContrast, kGlyphSdFactor * tissue_sd);
    // The local mean counts region pixels only, so that the black border
    // does not pull it down at the scan area's edge.
    std::vector<uint32_t> in_region(n);
    for (size_t i = 0; i < n; ++i) in_region[i] = region[i] ? v[i] : 0;
    const std::vector<uint32_t> local = box_sum(in_region, w, h, kGlyphRadius);
    const std::vector<uint32_t> local_n = box_sum(region, w, h, kGlyphRadius);
    std::vector<uint32_t> bright(n);
    for (size_t i = 0; i < n; ++i) bright[i] = region[i] && v[i] >= local[i] / double(local_n[i]) + contrast;
    const std::vector<int> glyph_lab = label(bright, w, h, true, sizes);
    const std::vector<uint32_t> core = erode(bright, w, h, 1);
    std::vector<size_t> core_count(sizes.size(), 0);
    for (size_t i = 0; i < n; ++i)
        if (core[i]) ++core_count[glyph_lab[i]];
    std::vector<uint32_t> glyph(n);
    for (size_t i = 0; i < n; ++i) {
        const int g = glyph_lab[i];
        glyph[i] =
            g && sizes[g] >= kGlyphMinPixels && double(core_count[g]) <= kGlyphMaxCore * double(sizes[g]);
    }
    glyph = dilate(glyph, w, h, 1);
    for (size_t i = 0; i < n; ++i) m.bits[i] = region[i] && !glyph[i];
    return m;
}

Mask resolve(const Choice &choice, const uint8_t *frame, int width, int64_t pitch, int height,
             const uint8_t *file_pixels, int file_width, int file_height) {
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
            Mask m = auto_mask(frame, width, pitch, height);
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
