// The rules every format shares: declared sizes checked before decoding,
// deep samples windowed to 8 bits, colour split into luminance and kept
// pixels, and the way back when writing.
#include <algorithm>
#include <cmath>
#include <limits>

#include "internal.hpp"

namespace calvane::io {

namespace detail {

std::string quoted(const std::string &path) { return "'" + path + "'"; }

void fail(const std::string &name, const std::string &why) { throw Error(quoted(name) + ": " + why); }

// Checks the sizes a header declares before any pixel is decoded or allocated, in this order: an
// empty image, sides or area over the limits, no frames, the caller's own rule, then the byte
// budget of the whole stack.
void check_declared(const std::string &name, int64_t w, int64_t h, int64_t frames, int channels,
                    int bytes_per_sample, const ReadOptions &opt) {
    const std::string size = std::to_string(w) + "x" + std::to_string(h);
    if (w < 1 || h < 1) fail(name, "image has no pixels (" + size + ")");
    // The || stops at the first side over kMaxSide, so w * h is only formed when both sides are
    // within the limit, and it is computed in int64_t.
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxFramePixels) fail(name, "image too large (" + size + ")");
    if (frames < 1) fail(name, "image has no frames");
    // The caller's rule runs only after the checks above have passed; an empty string from it
    // means the size is accepted.
    if (opt.frame_size_problem) {
        const std::string why = opt.frame_size_problem(int32_t(w), int32_t(h));
        if (!why.empty()) fail(name, why);
    }
    // frames is at most a few billion and w*h*6 below 2^31: no overflow.
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * uint64_t(channels) * uint64_t(bytes_per_sample);
    // Dividing the budget by one frame's bytes, rather than multiplying frames by it, keeps the
    // test from overflowing. For example, a 1 GiB budget and 512x512 frames of one 8-bit channel
    // (262144 bytes) allow at most 4096 frames. The message reports both sizes in MiB by shifting
    // right by 20.
    if (uint64_t(frames) > opt.max_stack_bytes / bytes)
        fail(name, std::to_string(frames) + " frames of " + size + " are too many (" +
                       std::to_string(uint64_t(frames) * bytes >> 20) + " MiB of samples; at most " +
                       std::to_string(opt.max_stack_bytes >> 20) + " MiB)");
}

namespace {

// BT.601 weights in thousandths that sum to 1000, with +500 to round to nearest, so white gives
// (255000+500)/1000 = 255 and fits a byte. Pure red (255,0,0) gives (76245+500)/1000 = 76.
uint8_t luminance(const uint8_t *p) {
    return uint8_t((299u * p[0] + 587u * p[1] + 114u * p[2] + 500u) / 1000u);
}

// A pixel whose chroma (BT.601, full range) is within this of neutral is
// grey: exports that went through JPEG or chroma subsampling carry +-1 or 2
// of chroma on B-mode pixels (a third of the pixels of a real cardiac
// cine), which would otherwise count as colour and stay unfiltered.
// Doppler colour and colour bars are far from neutral.
constexpr int kGreyChroma = 2;

// An exact grey returns false at once. Any other pixel is rated by its chroma against kGreyChroma,
// so the Y, Cb and Cr arithmetic is only done for pixels whose channels differ.
bool coloured_pixel(const uint8_t *p) {
    if (p[0] == p[1] && p[0] == p[2]) return false;
    // Cb and Cr in thousandths of a level, in integers.
    const int y = 299 * p[0] + 587 * p[1] + 114 * p[2];
    // y is luminance in thousandths of a level, so (1000*B - y)/1.772 is Cb in thousandths, and
    // likewise for Cr. For (128,128,130): y = 128228, so cb = 1772000/1772 = 1000 (one level) and
    // cr = -228000/1402 = -162. Both are inside the limit, so the pixel counts as grey.
    const int cb = (1000 * p[2] - y) * 1000 / 1772, cr = (1000 * p[0] - y) * 1000 / 1402;
    // A limit of 2500 thousandths means any chroma that rounds to 2 levels or less counts as
    // neutral.
    const int limit = 1000 * kGreyChroma + 500;  // the chroma rounds to within kGreyChroma
    return cb > limit || cb < -limit || cr > limit || cr < -limit;
}

}  // namespace

// Moves the decoded Samples into the Stack. It copies the geometry, windows deep samples down to 8
// bits, applies inversion, and for colour input fills the grey plane, the RGB plane and the
// per-pixel colour mask. s is consumed.
void finish(Samples &&s, Stack &out, const ReadOptions &opt, bool inverted) {
    out.width = s.width;
    out.height = s.height;
    out.frames = s.frames;
    out.bits_stored = s.bits;
    out.inverted = inverted;
    // A window the decoder has already applied is recorded here. For deep samples, the block below
    // replaces both the window and its source.
    if (s.mapped != WindowSource::none) {
        out.window_source = s.mapped;
        out.window = s.voi;
    }
    // The window is chosen in this order: the caller's option, then the file's VOI window, then
    // the min..max of the stored values.
    if (s.deep) {
        Window w;
        if (opt.window) {
            w = *opt.window;
            out.window_source = WindowSource::option;
        } else if (s.has_voi) {
            w = s.voi;
            out.window_source = WindowSource::dicom;
        } else {
            const auto [lo, hi] = std::minmax_element(s.deep_values.begin(), s.deep_values.end());
            w = {double(*lo), double(*hi)};
            // Padding (the area outside a scan, say) would stretch the window
            // over values no pixel of the image has.
            if (s.has_padding) {
                // Values within [padding_lo, padding_hi] are skipped. If every value is padding, l
                // stays above h and the full min..max window is kept.
                int32_t l = std::numeric_limits<int32_t>::max(), h = std::numeric_limits<int32_t>::min();
                for (int32_t v : s.deep_values)
                    if (v < s.padding_lo || v > s.padding_hi) l = std::min(l, v), h = std::max(h, v);
                if (l <= h) w = {double(l), double(h)};
            }
            out.window_source = WindowSource::min_max;
        }
        out.window = w;
        // A window of zero width gets a span of 1, so nothing is divided by zero. Values at lo map
        // to 0 and anything above clamps to 255. With w = {100, 355}, the value 228 maps to
        // 128*255/255 = 128.
        const double span = w.hi > w.lo ? w.hi - w.lo : 1.0;
        s.u8.resize(s.deep_values.size());
        for (size_t i = 0; i < s.deep_values.size(); ++i) {
            const double v = std::nearbyint((double(s.deep_values[i]) - w.lo) * 255.0 / span);
            s.u8[i] = uint8_t(std::clamp(v, 0.0, 255.0));
        }
        // Swapping with an empty vector releases the deep buffer's memory, which clear() would
        // keep as capacity.
        std::vector<int32_t>().swap(s.deep_values);
    }
    // Inversion runs after windowing, so it always works on 8-bit values: 0 becomes 255.
    if (inverted)
        for (uint8_t &v : s.u8) v = uint8_t(255 - v);
    // n is the pixel count of all frames together; the colour samples hold 3 per pixel.
    const size_t n = size_t(s.width) * size_t(s.height) * size_t(s.frames);
    if (s.channels == 1) {
        out.grey = std::move(s.u8);
        return;
    }
    // Colour: grey when every pixel is grey (or within kGreyChroma of it).
    out.grey.resize(n);
    std::vector<uint8_t> coloured(n);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t *p = &s.u8[3 * i];
        coloured[i] = coloured_pixel(p);
        // any tests exact equality of the three channels, not the kGreyChroma tolerance.
        any |= p[0] != p[1] || p[0] != p[2];
        out.grey[i] = luminance(p);
    }
    // When every pixel has equal channels, rgb and coloured stay empty and the stack is treated as
    // grey.
    if (any) {
        out.rgb = std::move(s.u8);
        out.coloured = std::move(coloured);
    }
}

}  // namespace detail

using namespace detail;

// The switch names every enumerator; "?" is returned only for a value outside them.
const char *format_name(Format f) {
    switch (f) {
        case Format::pgm: return "PGM";
        case Format::png: return "PNG";
        case Format::tiff: return "TIFF";
        case Format::dicom: return "DICOM";
    }
    return "?";
}

const char *format_extension(Format f) {
    switch (f) {
        case Format::pgm: return ".pgm";
        case Format::png: return ".png";
        case Format::tiff: return ".tif";
        case Format::dicom: return ".dcm";
    }
    return "";
}

namespace {
// Each char is cast to unsigned char before std::tolower, because a negative char value is
// undefined behaviour for it.
std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

// The match ignores case and takes the aliases tif and dcm. Any other name gives nullopt.
std::optional<Format> parse_format(const std::string &name) {
    const std::string n = lower(name);
    if (n == "pgm") return Format::pgm;
    if (n == "png") return Format::png;
    if (n == "tiff" || n == "tif") return Format::tiff;
    if (n == "dicom" || n == "dcm") return Format::dicom;
    return std::nullopt;
}

// Only a dot after the last slash counts, so "dir.v2/scan" has no extension. "scan.TIF" gives
// "tif", which is TIFF. ".dicom" is refused here even though parse_format accepts "dicom".
std::optional<Format> format_from_extension(const std::string &path) {
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    const std::string ext = lower(path.substr(dot + 1));
    if (ext == "dicom") return std::nullopt;  // only .dcm names a DICOM file
    return parse_format(ext);
}

// PNG holds one image and PGM only grey; write_problem checks both rules before encoding.
bool holds_frames(Format f) { return f != Format::png; }
bool holds_colour(Format f) { return f != Format::pgm; }

const char *window_source_text(WindowSource s) {
    switch (s) {
        case WindowSource::none: return "none";
        case WindowSource::option: return "--window";
        case WindowSource::dicom: return "the DICOM VOI window";
        case WindowSource::dicom_lut: return "the DICOM VOI LUT over that range";
        case WindowSource::min_max: return "min..max of the stored values";
    }
    return "";
}

// Throws unless every dimension is at least 1 and the byte count equals width*height*frames,
// computed in size_t.
Stack make_grey_stack(int32_t width, int32_t height, int32_t frames, std::vector<uint8_t> grey) {
    if (width < 1 || height < 1 || frames < 1 ||
        grey.size() != size_t(width) * size_t(height) * size_t(frames))
        throw Error("frames of " + std::to_string(width) + "x" + std::to_string(height) + "x" +
                    std::to_string(frames) + " do not match " + std::to_string(grey.size()) + " bytes");
    Stack s;
    s.width = width;
    s.height = height;
    s.frames = frames;
    s.grey = std::move(grey);
    s.photometric = "MONOCHROME2";
    return s;
}

// Builds one frame ready for writing. A grey stack is copied straight from its grey plane. In a
// colour stack, pixels marked in coloured keep their RGB triple and every other pixel repeats its
// grey-plane value in all three channels.
std::vector<uint8_t> output_frame(const Stack &s, int32_t i) {
    const size_t n = s.frame_pixels();
    const uint8_t *g = s.frame(i);
    if (!s.is_colour()) return {g, g + n};
    std::vector<uint8_t> out(3 * n);
    const uint8_t *rgb = s.rgb.data() + 3 * n * size_t(i);
    const uint8_t *c = s.coloured.data() + n * size_t(i);
    for (size_t p = 0; p < n; ++p) {
        if (c[p]) {
            std::copy_n(rgb + 3 * p, 3, &out[3 * p]);
        } else {
            out[3 * p] = out[3 * p + 1] = out[3 * p + 2] = g[p];
        }
    }
    return out;
}

// Returns an empty string when s can be written as f, and otherwise the reason it cannot. The
// geometry is checked before the plane sizes, and std::max keeps a negative frame count from
// wrapping to a huge size_t in n.
std::string write_problem(const Stack &s, Format f) {
    // A stack put together by a caller (the Python package's `like=`) may
    // not add up: say so rather than read past its planes.
    const size_t n = s.frame_pixels() * size_t(std::max(s.frames, 0));
    if (s.width < 1 || s.height < 1 || s.frames < 1) return "the stack holds no frames";
    if (s.grey.size() != n)
        return "the stack's frames (" + std::to_string(s.grey.size()) + " bytes) do not match its size (" +
               std::to_string(s.frames) + " frames of " + std::to_string(s.width) + "x" +
               std::to_string(s.height) + ")";
    if (s.is_colour() && (s.rgb.size() != 3 * n || s.coloured.size() != n))
        return "the stack's colour planes do not match its frames";
    if (s.frames > 1 && !holds_frames(f))
        return std::to_string(s.frames) + " frames cannot be written as " + format_name(f) +
               ", which holds one image; write PGM, TIFF or DICOM (.pgm, .tif, .dcm) to keep every frame";
    if (s.is_colour() && !holds_colour(f))
        return std::string("a colour image cannot be written as ") + format_name(f) +
               "; write PNG, TIFF or DICOM (.png, .tif, .dcm) to keep its colour";
    return "";
}

Stack decode(const std::vector<uint8_t> &bytes, const std::string &name, const ReadOptions &opt,
             std::optional<Format> as) {
    // An empty buffer is refused before any format is tried.
    if (bytes.empty()) fail(name, "empty file (0 bytes)");  // often a copy or an export that failed
    if (as == Format::pgm) return decode_pgm(bytes, name, opt);
    if (as == Format::png) return decode_png(bytes, name, opt);
    // fail throws, so the content sniffing below runs only when no format was given.
    if (as) fail(name, std::string(format_name(*as)) + " is read from files only");
    // The 8-byte PNG signature is matched first; then the Netpbm magic "P" plus a digit is
    // checked.
    static const uint8_t png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() >= 8 && std::equal(png_sig, png_sig + 8, bytes.begin()))
        return decode_png(bytes, name, opt);
    if (bytes.size() >= 2 && bytes[0] == 'P') {
        switch (bytes[1]) {
            case '5': return decode_pgm(bytes, name, opt);
            // fail never returns, so these cases cannot fall through into each other.
            case '2': fail(name, "ASCII PGM (P2) is not supported; use binary PGM (P5)");
            case '3':
            case '6': fail(name, "PPM colour images are not supported; use PNG or TIFF for colour");
            default: break;
        }
    }
    fail(name, "not a PNG, PGM, TIFF or DICOM image");
}

// The stack is validated first. Only PGM and PNG encode to memory; other formats throw.
std::vector<uint8_t> encode(const Stack &s, Format f) {
    const std::string why = write_problem(s, f);
    if (!why.empty()) throw Error(why);
    if (f == Format::pgm) return encode_pgm(s);
    if (f == Format::png) return encode_png(s);
    throw Error(std::string(format_name(f)) + " is written to files only");
}

}  // namespace calvane::io
