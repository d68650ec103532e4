// What the format readers and writers share inside calvane_io.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calvane_io.hpp"

namespace calvane::io::detail {

std::string quoted(const std::string &path);
[[noreturn]] void fail(const std::string &name, const std::string &why);

// Decoded samples of every frame, before the common rules: 1 channel (grey)
// or 3 (R, G, B, interleaved). Samples of up to 8 bits are in `u8`, deeper
// ones in `deep` (signed, so DICOM modality values fit).
struct Samples {
    int32_t width = 0, height = 0, frames = 0, channels = 1;
    int bits = 8;  // bits per stored sample
    bool deep = false;
    std::vector<uint8_t> u8;
    std::vector<int32_t> deep_values;
    // DICOM only: values (after the modality transform) that are padding,
    // not image (PixelPaddingValue up to PixelPaddingRangeLimit): left out
    // of the min..max window.
    bool has_padding = false;
    int32_t padding_lo = 0, padding_hi = 0;
    // DICOM only: the object's VOI window, when it has one.
    bool has_voi = false;
    Window voi;
    // DICOM only: `u8` came through the object's own VOI mapping, not a
    // linear window (dicom: its sigmoid VOI function over the window `voi`;
    // dicom_lut: its VOI LUT, which covers the values `voi`); not deep any more.
    WindowSource mapped = WindowSource::none;
};

// Checks a declared geometry before decoding: sides, frame count, the
// caller's frame-size rule and the stack cap.
void check_declared(const std::string &name, int64_t width, int64_t height, int64_t frames, int channels,
                    int bytes_per_sample, const ReadOptions &opt);

// The common rules: window deep samples to 8 bits, split colour into
// luminance + kept colour, invert when the stored order is inverted.
void finish(Samples &&s, Stack &out, const ReadOptions &opt, bool inverted);

// Files.
// A file opened for reading: regular, a FIFO (waited for until it has a
// writer) or a device. read_until() reads until `want` bytes are held or the
// end, but never more than `cap` bytes in all ("file too large").
struct OpenFile {
    explicit OpenFile(const std::string &path);
    ~OpenFile();
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    void read_until(size_t want, uint64_t cap);
    std::string path;
    int fd = -1;
    bool regular = false, eof = false;
    std::vector<uint8_t> data;
};
// Writes a file atomically: `produce` gets the temporary file's descriptor
// and path and writes the data through either.
void write_atomically(const std::string &path,
                      const std::function<void(int fd, const std::string &tmp)> &produce);
void write_all(int fd, const uint8_t *data, size_t n, const std::string &path);

// Format readers and writers.
Stack decode_pgm(const std::vector<uint8_t> &data, const std::string &name, const ReadOptions &opt);
Stack decode_png(const std::vector<uint8_t> &data, const std::string &name, const ReadOptions &opt);
Stack read_tiff(const std::string &path, const ReadOptions &opt);
Stack read_dicom(const std::string &path, const ReadOptions &opt);
std::vector<uint8_t> encode_pgm(const Stack &s);
std::vector<uint8_t> encode_png(const Stack &s);
void write_tiff(const std::string &tmp, const Stack &s, const std::string &name);
void write_dicom(const std::string &tmp, const Stack &s, const WriteOptions &opt, const std::string &name);

// JPEG 2000 inside DICOM. starts_jpeg2000(): the bytes begin a codestream
// or a JP2 file. decode_jpeg2000(): one of them decoded from memory into
// `samples` (height x width x components, interleaved), after checking its
// geometry against the declared one and its sample depth against
// `max_bits`; false with `why` set when it is damaged or does not fit.
bool starts_jpeg2000(const uint8_t *data, size_t size);
bool decode_jpeg2000(const uint8_t *data, size_t size, int32_t width, int32_t height, int components,
                     int max_bits, std::vector<int32_t> &samples, std::string &why);

}  // namespace calvane::io::detail
