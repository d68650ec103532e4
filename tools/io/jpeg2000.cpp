// JPEG 2000 decoded from memory with OpenJPEG, for the DICOM reader: the
// free DCMTK codecs have no JPEG 2000, and PACS hand it out often.
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal.hpp"

namespace calvane::io::detail {

namespace {

const uint8_t kCodestream[4] = {0xff, 0x4f, 0xff, 0x51};  // SOC, then SIZ
const uint8_t kJp2[12] = {0, 0, 0, 0x0c, 'j', 'P', ' ', ' ', 0x0d, 0x0a, 0x87, 0x0a};

bool starts_with(const uint8_t *data, size_t size, const uint8_t *magic, size_t n) {
    return size >= n && std::memcmp(data, magic, n) == 0;
}

// The bytes OpenJPEG reads through its stream callbacks.
struct Source {
    const uint8_t *data;
    size_t size, pos;
};

OPJ_SIZE_T read_source(void *buf, OPJ_SIZE_T n, void *user) {
    Source &s = *static_cast<Source *>(user);
    if (s.pos >= s.size) return OPJ_SIZE_T(-1);  // the end, as OpenJPEG expects it said
    n = std::min<OPJ_SIZE_T>(n, s.size - s.pos);
    std::memcpy(buf, s.data + s.pos, n);
    s.pos += n;
    return n;
}

OPJ_OFF_T skip_source(OPJ_OFF_T n, void *user) {
    Source &s = *static_cast<Source *>(user);
    if (n < 0 || s.pos >= s.size) return -1;
    const size_t step = std::min<size_t>(size_t(n), s.size - s.pos);
    s.pos += step;
    return OPJ_OFF_T(step);
}

OPJ_BOOL seek_source(OPJ_OFF_T to, void *user) {
    Source &s = *static_cast<Source *>(user);
    if (to < 0 || uint64_t(to) > s.size) return OPJ_FALSE;
    s.pos = size_t(to);
    return OPJ_TRUE;
}

// OpenJPEG's first error becomes the reason in our one line; it prints
// nothing itself.
void keep_first_error(const char *msg, void *user) {
    std::string &why = *static_cast<std::string *>(user);
    if (!why.empty() || !msg) return;
    why = msg;
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
}

void ignore_message(const char *, void *) {}

}  // namespace

bool starts_jpeg2000(const uint8_t *data, size_t size) {
    return starts_with(data, size, kCodestream, 4) || starts_with(data, size, kJp2, 12);
}

bool decode_jpeg2000(const uint8_t *data, size_t size, int32_t width, int32_t height, int components,
                     int max_bits, std::vector<int32_t> &samples, std::string &why) {
    why.clear();
    const bool jp2 = starts_with(data, size, kJp2, 12);
    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t *)> codec(
        opj_create_decompress(jp2 ? OPJ_CODEC_JP2 : OPJ_CODEC_J2K), opj_destroy_codec);
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t *)> stream(opj_stream_create(1 << 16, OPJ_TRUE),
                                                                   opj_stream_destroy);
    if (!codec || !stream) {
        why = "out of memory";
        return false;
    }
    opj_set_error_handler(codec.get(), keep_first_error, &why);
    opj_set_warning_handler(codec.get(), ignore_message, nullptr);
    opj_set_info_handler(codec.get(), ignore_message, nullptr);
    Source src{data, size, 0};
    opj_stream_set_user_data(stream.get(), &src, nullptr);
    opj_stream_set_user_data_length(stream.get(), size);
    opj_stream_set_read_function(stream.get(), read_source);
    opj_stream_set_skip_function(stream.get(), skip_source);
    opj_stream_set_seek_function(stream.get(), seek_source);

    opj_dparameters_t params;
    opj_set_default_decoder_parameters(&params);
    opj_image_t *raw = nullptr;
    // Strict: a truncated codestream fails instead of decoding to a blur.
    const bool header = opj_setup_decoder(codec.get(), &params) &&
                        opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE) &&
                        opj_read_header(stream.get(), codec.get(), &raw);
    std::unique_ptr<opj_image_t, void (*)(opj_image_t *)> image(raw, opj_image_destroy);
    if (!header || !image) {
        if (why.empty()) why = "unreadable header";
        return false;
    }
    // The geometry is checked before any sample is decoded: the object's
    // attributes, already checked against the limits, must describe it.
    const auto geometry = [](uint64_t w, uint64_t h, uint64_t c) {
        return std::to_string(w) + "x" + std::to_string(h) + ", " + std::to_string(c) + " component" +
               (c == 1 ? "" : "s");
    };
    if (image->x1 - image->x0 != OPJ_UINT32(width) || image->y1 - image->y0 != OPJ_UINT32(height) ||
        image->numcomps != OPJ_UINT32(components)) {
        why = "the codestream holds " +
              geometry(image->x1 - image->x0, image->y1 - image->y0, image->numcomps) +
              ", the object declares " + geometry(uint64_t(width), uint64_t(height), uint64_t(components));
        return false;
    }
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c) {
        const opj_image_comp_t &comp = image->comps[c];
        if (comp.dx != 1 || comp.dy != 1) {
            why = "subsampled components are not supported";
            return false;
        }
        if (comp.prec < 1 || comp.prec > OPJ_UINT32(max_bits)) {
            why = std::to_string(comp.prec) + "-bit samples do not fit " + std::to_string(max_bits) +
                  " bits allocated";
            return false;
        }
    }
    if (!opj_decode(codec.get(), stream.get(), image.get()) ||
        !opj_end_decompress(codec.get(), stream.get())) {
        if (why.empty()) why = "cannot decode";
        return false;
    }
    const size_t n = size_t(width) * size_t(height);
    for (OPJ_UINT32 c = 0; c < image->numcomps; ++c)
        if (!image->comps[c].data || image->comps[c].w != OPJ_UINT32(width) ||
            image->comps[c].h != OPJ_UINT32(height)) {
            why = "no samples decoded";
            return false;
        }
    // The decoder has undone the codestream's colour transform (RCT or ICT):
    // the components are the samples as stored, interleaved here.
    samples.resize(n * size_t(components));
    for (int c = 0; c < components; ++c) {
        const OPJ_INT32 *p = image->comps[c].data;
        for (size_t i = 0; i < n; ++i) samples[i * size_t(components) + size_t(c)] = p[i];
    }
    return true;
}

}  // namespace calvane::io::detail
