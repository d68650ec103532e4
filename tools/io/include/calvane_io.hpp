// Image and DICOM input/output for the calvane tool and the Python package:
// files in, a stack of 8-bit grey frames for the filter, files out with
// everything the input carried that the filter does not change.
//
// One rule for every format: every frame is kept; samples deeper than 8 bits
// go through a window; a colour image is filtered on its luminance and only
// its grey pixels take the result; anything that cannot be kept is an Error
// before a byte is written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace calvane::io {

// Every failure: one line that names the file and the problem.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class Format { pgm, png, tiff, dicom };

// "PGM", "PNG", "TIFF", "DICOM".
const char *format_name(Format f);
// Parses a --format value: pgm, png, tiff (or tif), dicom (or dcm); any case.
std::optional<Format> parse_format(const std::string &name);
// The format a file name asks for by its extension (.pgm, .png, .tif,
// .tiff, .dcm; any case), or none.
std::optional<Format> format_from_extension(const std::string &path);
// The usual extension of a format, with the dot: ".pgm", ".png", ".tif", ".dcm".
const char *format_extension(Format f);
// Whether a format holds several frames (PGM, TIFF, DICOM) and colour (PNG,
// TIFF, DICOM).
bool holds_frames(Format f);
bool holds_colour(Format f);

// Stored values `lo` and `hi` map to 0 and 255, linearly in between, clamped
// outside, rounded to the nearest byte.
struct Window {
    double lo = 0, hi = 255;
};
enum class WindowSource {
    none,       // 8-bit samples, taken as they are
    option,     // given by the caller (--window)
    dicom,      // the DICOM object's own VOI window (its first one)
    dicom_lut,  // the DICOM object's own VOI LUT (its first one; `window` is the range it covers)
    min_max,    // the minimum..maximum of the stored values over all frames
};
const char *window_source_text(WindowSource s);

// The input's DICOM data set, kept so the output can carry its attributes.
// Opaque: only the DICOM writer looks inside.
struct DicomSource;

struct Stack {
    int32_t width = 0, height = 0, frames = 0;
    // frames x height x width bytes, rows back to back: what the filter sees,
    // in display order (MONOCHROME1 and min-is-white already inverted). For
    // a colour image: the luminance (BT.601, rounded) of every pixel.
    std::vector<uint8_t> grey;
    // A colour image only: frames x height x width x 3 bytes (R, G, B) as read
    // (YBR converted, palettes looked up, deeper samples windowed), and one
    // byte per pixel, 1 where the pixel is coloured (its channels differ).
    // Writing keeps those pixels bit for bit and writes every other pixel as
    // the grey value of `grey` on all three channels.
    std::vector<uint8_t> rgb;
    std::vector<uint8_t> coloured;

    // Where it came from.
    Format source_format = Format::pgm;
    int bits_stored = 8;      // bits per sample of the input
    std::string photometric;  // e.g. "MONOCHROME2", "MONOCHROME1", "RGB", "YBR_FULL_422", "PALETTE COLOR"
    bool inverted = false;    // display order is the inverse of the stored order (MONOCHROME1, min-is-white)
    WindowSource window_source = WindowSource::none;
    Window window;                             // meaningful unless window_source is none
    std::shared_ptr<const DicomSource> dicom;  // null unless read from DICOM

    bool is_colour() const { return !rgb.empty(); }
    size_t frame_pixels() const { return size_t(width) * size_t(height); }
    uint8_t *frame(int32_t i) { return grey.data() + size_t(i) * frame_pixels(); }
    const uint8_t *frame(int32_t i) const { return grey.data() + size_t(i) * frame_pixels(); }
};

// A stack of grey frames with no source: what a caller that made its own
// frames writes (a Secondary Capture object when written as DICOM).
Stack make_grey_stack(int32_t width, int32_t height, int32_t frames, std::vector<uint8_t> grey);

struct ReadOptions {
    // The window for samples deeper than 8 bits; none: the DICOM VOI window
    // when there is one, else min..max.
    std::optional<Window> window;
    // Called with the declared frame size before any pixel is decoded; a
    // non-empty answer is the reason the frame cannot be used, and read()
    // fails with it.
    std::function<std::string(int32_t width, int32_t height)> frame_size_problem;
    // Cap on the decoded samples of the whole stack (all frames, all
    // channels, bytes as stored), checked against the declared sizes before
    // decoding.
    uint64_t max_stack_bytes = uint64_t(1) << 30;
};

// Largest side and frame the readers accept at all (the filter takes far
// less; ReadOptions::frame_size_problem says how much).
constexpr int32_t kMaxSide = 65535;
constexpr int64_t kMaxFramePixels = int64_t(1) << 28;

// Reads an image file of any supported format, recognised by its content:
// PGM (P5; several images back to back are the frames of a cine), PNG
// (grey of 1..16 bits, RGB of 8 or 16 bits, palette; an animated PNG is a
// cine, every frame as shown), TIFF (every page a frame), DICOM (through DCMTK: grey of 8..16
// bits, RGB, YBR, palette; uncompressed, deflated, RLE, JPEG, JPEG-LS).
// A FIFO without a writer is waited for, with a note on standard error after
// a second. Throws Error.
Stack read(const std::string &path, const ReadOptions &opt = {});

// Decodes a PGM or PNG image held in memory, recognised by its content or
// decoded as `as` when given; `name` labels messages.
Stack decode(const std::vector<uint8_t> &bytes, const std::string &name, const ReadOptions &opt = {},
             std::optional<Format> as = std::nullopt);

struct WriteOptions {
    // DICOM only: the DerivationDescription of the output (what was done to
    // the frames, with the settings).
    std::string derivation;
};

// Why `s` cannot be written as `f` (too many frames for PNG, colour for
// PGM), or "". write() checks it first.
std::string write_problem(const Stack &s, Format f);

// Writes `s` to `path` as `f`. The data goes to a temporary file in the same
// folder that is renamed over `path` when complete: a failure never leaves a
// partial file, an existing file keeps its permission bits (and its owner
// where this process may set it), a new one gets the mode the umask gives.
// As DICOM: the input's attributes kept, new SOP
// Instance and Series Instance UIDs, ImageType DERIVED\SECONDARY, the
// frames as uncompressed 8-bit pixel data; a stack not read from DICOM
// becomes a Secondary Capture object. Throws Error.
void write(const std::string &path, const Stack &s, Format f, const WriteOptions &opt = {});

// For programs (not libraries hosting other code): removes the temporary
// file of a write in progress when the process gets SIGINT, SIGTERM or SIGHUP
// (then dies of the signal as before; signals ignored at the call stay
// ignored), and ignores SIGXFSZ so that exceeding a file-size limit is a
// write error like any other. Call once, early.
void remove_temporary_on_signals();

// Encodes a stack as PGM or PNG in memory.
std::vector<uint8_t> encode(const Stack &s, Format f);

// The frame as it will be written: 1 byte per pixel (grey), or 3 (colour,
// the coloured pixels restored). Display order, as `grey`.
std::vector<uint8_t> output_frame(const Stack &s, int32_t i);

}  // namespace calvane::io
