// Fixtures of the I/O tests, made here: DICOM objects written with DCMTK,
// TIFF pages with libtiff, and the expected result of the filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli_helpers.hpp"

namespace io_test {

// A DICOM object to write. `samples` holds frames x h x w x spp values in
// stored order; palette images take 256-entry 16-bit tables.
struct DicomSpec {
    int w = 64, h = 48, frames = 1, spp = 1;
    std::string photometric = "MONOCHROME2";
    int bits_alloc = 8, bits_stored = 8;
    bool signed_pixels = false;  // PixelRepresentation 1: `samples` hold two's complement
    std::vector<uint16_t> samples;
    std::vector<uint16_t> lut_r, lut_g, lut_b;
    std::optional<std::pair<double, double>> voi;  // centre, width
    std::string voi_function;                      // VOILUTFunction, when not empty
    std::optional<uint16_t> padding;               // PixelPaddingValue
    // A VOI LUT: first value mapped, bits, one 16-bit word per entry.
    std::optional<std::pair<int, int>> voi_lut;
    std::vector<uint16_t> voi_lut_data;
    std::optional<std::pair<double, double>> rescale;  // slope, intercept
    bool rle = false;
    bool jpeg_lossless = false;  // JPEG lossless, first-order prediction
    bool jpeg_baseline = false;  // lossy JPEG, quality 90 (RGB becomes YBR_FULL_422)
    bool deflated = false;
    // JPEG 2000 encoded with OpenJPEG: lossless (RGB becomes YBR_RCT) or
    // lossy (irreversible; RGB becomes YBR_ICT). Each frame's codestream is
    // cut into `j2k_fragments` fragments, listed in the offset table when
    // `j2k_offset_table`.
    enum class J2k { none, lossless, lossy } j2k = J2k::none;
    int j2k_fragments = 1;
    bool j2k_offset_table = false;
    std::string xfer_uid;                // non-empty: write encapsulated junk under this syntax
    std::optional<int> declared_frames;  // NumberOfFrames as written, when not `frames`
    std::optional<size_t> pixel_bytes;   // keep only this many pixel-data bytes (JPEG 2000: per codestream)
    bool tiff_preamble = false;          // the preamble starts with a TIFF header ("II*\0")
    std::vector<std::pair<uint16_t, uint16_t>> omit;  // attributes (group, element) left out
    std::string sop_class;                            // empty: ultrasound (multi-frame for a cine)
    // An overlay in bit `bit` of the stored samples (group 6000, no
    // OverlayData), over `frames` frames from frame `origin` (1-based).
    struct EmbeddedOverlay {
        int bit = 12, frames = 1, origin = 1;
    };
    std::optional<EmbeddedOverlay> embedded_overlay;
};

// The attributes every fixture carries and every output must keep.
struct KeptAttribute {
    const char *name;
    uint16_t group, element;
    const char *value;
};
const std::vector<KeptAttribute> &kept_attributes();
extern const char *const kStudyUid;
extern const char *const kSeriesUid;
extern const char *const kInstanceUid;

void write_dicom(const std::string &path, const DicomSpec &recipe);

// One attribute of a DICOM file as a string ("" when absent); element
// `index` of a multi-valued one, or all of them joined by '\' when -1.
std::string dicom_attribute(const std::string &path, uint16_t group, uint16_t element, long index = -1);
// The data set of DICOM file `from` saved alone (no preamble, no meta
// header) in one of the uncompressed syntaxes.
enum class BareSyntax { implicit_little, explicit_little, explicit_big };
void write_dataset_only(const std::string &from, const std::string &to, BareSyntax syntax);
// The pixel data bytes and the transfer syntax UID of a DICOM file, read with
// DCMTK directly.
std::vector<uint8_t> dicom_pixels(const std::string &path);
// The 16-bit words of an OW element (OverlayData, say); empty when absent.
std::vector<uint16_t> dicom_words(const std::string &path, uint16_t group, uint16_t element);
std::string dicom_xfer(const std::string &path);

// Writes frames x h x w x spp 8- or 16-bit samples as TIFF pages (spp 2 and
// 4: grey and RGB with unassociated alpha last).
void write_tiff(const std::string &path, int w, int h, int frames, int spp, int bits,
                const std::vector<uint16_t> &samples, bool min_is_white = false);

// The tool's standard preset (spfilter2 with levels 5, sigma 32, gradth 24,
// edge 0.2, coeffexp 0.5) over one whole frame.
std::vector<uint8_t> filtered(std::vector<uint8_t> frame, int w, int h);

// The same on a colour frame's luminance, where the tool keeps the coloured
// pixels (1 in `coloured`, w x h) out of what the filter sees: they are
// filled from the grey around them, as any pixel outside the region is.
std::vector<uint8_t> filtered(std::vector<uint8_t> frame, int w, int h, const uint8_t *coloured);

// The tool, and for `filter` with --preset standard --region full: these
// tests are about reading and writing, so what the tool writes must be
// filtered() of what it read; how the settings and the region are chosen
// is tested in tests/cli and tests/region.
cli_test::RunResult run_tool_standard(std::vector<std::string> args);

// BT.601 luminance, rounded: the grey a coloured pixel counts as.
inline uint8_t luminance(int r, int g, int b) { return uint8_t((299 * r + 587 * g + 114 * b + 500) / 1000); }

}  // namespace io_test
