// Binary PGM (P5): one image, or several back to back (a cine, as netpbm
// writes them). maxval 255 is taken as is, smaller maxvals are scaled to
// 0..255, larger ones (two bytes per sample, most significant first) are
// windowed like any deep image.
#include <cctype>
#include <cmath>

#include "internal.hpp"

namespace calvane::io::detail {

namespace {

// Header tokens: separated by whitespace, with comments from '#' to the end
// of the line allowed between them.
struct PgmHeader {
    const std::vector<uint8_t> &d;
    size_t pos = 0;
    const std::string &name;
    int image = 1;

    [[noreturn]] void bad(const std::string &why) const {
        fail(name, "bad PGM header" + (image > 1 ? " of image " + std::to_string(image) : std::string()) +
                       " (" + why + ")");
    }
    void skip_space_and_comments() {
        while (pos < d.size()) {
            if (std::isspace(d[pos])) {
                ++pos;
            } else if (d[pos] == '#') {
                while (pos < d.size() && d[pos] != '\n' && d[pos] != '\r') ++pos;
            } else {
                break;
            }
        }
    }
    // A decimal number followed by whitespace or a comment.
    int64_t number(const char *what) {
        skip_space_and_comments();
        if (pos >= d.size()) bad(std::string("ends before the ") + what);
        if (!std::isdigit(d[pos])) bad(std::string("the ") + what + " is not a number");
        int64_t v = 0;
        while (pos < d.size() && std::isdigit(d[pos])) {
            v = v * 10 + (d[pos++] - '0');
            if (v > 1000000000) bad(std::string("the ") + what + " is out of range");
        }
        if (pos >= d.size()) bad(std::string("ends after the ") + what);
        if (!std::isspace(d[pos]) && d[pos] != '#')
            bad(std::string("unexpected character after the ") + what);
        return v;
    }
};

}  // namespace

Stack decode_pgm(const std::vector<uint8_t> &data, const std::string &name, const ReadOptions &opt) {
    PgmHeader hdr{data, 0, name};
    Samples s;
    int64_t first_maxval = 0;
    for (;;) {
        if (data.size() - hdr.pos < 2 || data[hdr.pos] != 'P' || data[hdr.pos + 1] != '5')
            hdr.bad("no P5 magic number");
        hdr.pos += 2;
        if (hdr.pos >= data.size() || (!std::isspace(data[hdr.pos]) && data[hdr.pos] != '#'))
            hdr.bad("unexpected character after P5");
        const int64_t w = hdr.number("width");
        const int64_t h = hdr.number("height");
        const int64_t maxval = hdr.number("maxval");
        if (maxval < 1 || maxval > 65535)
            fail(name, "PGM maxval " + std::to_string(maxval) + " is not supported (1..65535)");
        // Exactly one whitespace character separates the header from the pixels.
        if (!std::isspace(data[hdr.pos])) hdr.bad("no whitespace after the maxval");
        ++hdr.pos;
        const bool deep = maxval > 255;
        const size_t bps = deep ? 2 : 1;
        if (hdr.image == 1) {
            // The file cannot hold more frames than this; the cap is checked
            // against it before anything is decoded.
            const int64_t px = w > 0 && h > 0 ? w * h : 1;
            const int64_t fit = std::max<int64_t>(1, int64_t((data.size() - hdr.pos) / (size_t(px) * bps)));
            check_declared(name, w, h, fit, 1, int(bps), opt);
            s.width = int32_t(w);
            s.height = int32_t(h);
            s.deep = deep;
            s.bits = deep ? int(std::ceil(std::log2(double(maxval) + 1))) : 8;
            first_maxval = maxval;
        } else if (w != s.width || h != s.height) {
            fail(name, "image " + std::to_string(hdr.image) + " is " + std::to_string(w) + "x" +
                           std::to_string(h) + ", image 1 is " + std::to_string(s.width) + "x" +
                           std::to_string(s.height) + "; the frames of a cine must share one size");
        } else if (deep != s.deep || (deep && maxval != first_maxval)) {
            fail(name, "image " + std::to_string(hdr.image) + " has maxval " + std::to_string(maxval) +
                           ", image 1 has " + std::to_string(first_maxval));
        }
        const size_t n = size_t(w) * size_t(h);
        if (data.size() - hdr.pos < n * bps)
            fail(name, "truncated PGM data" +
                           (hdr.image > 1 ? " in image " + std::to_string(hdr.image) : std::string()) + " (" +
                           std::to_string(n * bps) + " bytes expected, " +
                           std::to_string(data.size() - hdr.pos) + " found)");
        const uint8_t *p = data.data() + hdr.pos;
        // netpbm refuses samples above maxval; so do we rather than guess a meaning.
        for (size_t i = 0; i < n; ++i) {
            const int64_t v = deep ? (int64_t(p[2 * i]) << 8 | p[2 * i + 1]) : int64_t(p[i]);
            if (v > maxval)
                fail(name, "sample " + std::to_string(v) + " at (" + std::to_string(i % size_t(w)) + ", " +
                               std::to_string(i / size_t(w)) + ")" +
                               (hdr.image > 1 ? " of image " + std::to_string(hdr.image) : std::string()) +
                               " is above maxval " + std::to_string(maxval));
        }
        if (deep) {
            for (size_t i = 0; i < n; ++i) s.deep_values.push_back(int32_t(p[2 * i]) << 8 | p[2 * i + 1]);
        } else if (maxval == 255) {
            s.u8.insert(s.u8.end(), p, p + n);
        } else {
            for (size_t i = 0; i < n; ++i)
                s.u8.push_back(uint8_t((int64_t(p[i]) * 255 + maxval / 2) / maxval));
        }
        hdr.pos += n * bps;
        ++s.frames;
        // Next image, or the end (whitespace after the last image is allowed).
        size_t q = hdr.pos;
        while (q < data.size() && std::isspace(data[q])) ++q;
        if (q == data.size()) break;
        if (data[q] != 'P')
            fail(name, std::to_string(data.size() - hdr.pos) + " bytes after image " +
                           std::to_string(hdr.image) + " are not a PGM image");
        hdr.pos = q;
        ++hdr.image;
    }
    Stack out;
    out.source_format = Format::pgm;
    out.photometric = "MONOCHROME2";
    finish(std::move(s), out, opt, false);
    return out;
}

std::vector<uint8_t> encode_pgm(const Stack &s) {
    const std::string hdr = "P5\n" + std::to_string(s.width) + " " + std::to_string(s.height) + "\n255\n";
    std::vector<uint8_t> out;
    out.reserve((hdr.size() + s.frame_pixels()) * size_t(s.frames));
    for (int32_t i = 0; i < s.frames; ++i) {
        out.insert(out.end(), hdr.begin(), hdr.end());
        out.insert(out.end(), s.frame(i), s.frame(i) + s.frame_pixels());
    }
    return out;
}

}  // namespace calvane::io::detail
