// DICOM through DCMTK. DicomImage decodes every photometric interpretation
// (palettes looked up, YBR converted, modality transform applied); the
// data set itself is kept so the output carries the input's attributes.
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dccodec.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrledrg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmimage/diregist.h>  // colour images for DicomImage
#include <dcmtk/dcmimgle/dcmimage.h>
#include <dcmtk/dcmimgle/dipixel.h>
#include <dcmtk/dcmjpeg/djdecode.h>
#include <dcmtk/dcmjpls/djdecode.h>
#include <dcmtk/oflog/oflog.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include "internal.hpp"

namespace calvane::io {

struct DicomSource {
    std::unique_ptr<DcmFileFormat> file;  // pixel data removed
    E_TransferSyntax original_xfer = EXS_Unknown;
};

namespace detail {

namespace {

void init_dcmtk() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Our errors are one line each; DCMTK's own log would add more.
        OFLog::configure(OFLogger::OFF_LOG_LEVEL);
        DcmRLEDecoderRegistration::registerCodecs();
        DJDecoderRegistration::registerCodecs();
        DJLSDecoderRegistration::registerCodecs();
    });
}

std::string text_of(const OFCondition &c) { return c.text(); }

std::string get_string(DcmItem *ds, const DcmTagKey &tag) {
    OFString v;
    return ds->findAndGetOFString(tag, v).good() ? std::string(v.c_str()) : std::string();
}

template <typename T>
void append_values(const void *data, size_t n, std::vector<int32_t> &out) {
    const T *p = static_cast<const T *>(data);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.push_back(int32_t(p[i]));
}

// YCbCr to RGB, rounded: full range (as JPEG defines it) or the partial
// (studio) range of BT.601. Neutral chroma gives R = G = B exactly.
void ybr_to_rgb(uint8_t *p, bool partial) {
    const double cb = p[1] - 128.0, cr = p[2] - 128.0;
    const double y = partial ? 255.0 / 219.0 * (p[0] - 16.0) : p[0];
    const auto byte = [](double v) { return uint8_t(std::clamp(std::nearbyint(v), 0.0, 255.0)); };
    if (cb == 0 && cr == 0) {
        p[0] = p[1] = p[2] = byte(y);
        return;
    }
    const double k = partial ? 255.0 / 224.0 : 1.0;  // chroma scale of the partial range
    p[0] = byte(y + 1.402 * k * cr);
    p[1] = byte(y - 0.344136 * k * cb - 0.714136 * k * cr);
    p[2] = byte(y + 1.772 * k * cb);
}

// Native 8-bit YBR_FULL, YBR_FULL_422 and YBR_PARTIAL_422 are converted
// here rather than by DicomImage, whose integer conversion turns neutral
// chroma into channels that differ by one or two: grey B-mode pixels would
// reach the filter a level off their Y. False when the data are not such
// YBR (or not laid out as the standard says).
bool decode_ybr(DcmDataset *ds, Samples &s, size_t n) {
    const std::string pi = get_string(ds, DCM_PhotometricInterpretation);
    const bool sub = pi == "YBR_FULL_422" || pi == "YBR_PARTIAL_422", partial = pi == "YBR_PARTIAL_422";
    Uint16 spp = 0, bits = 0, planar = 0;
    ds->findAndGetUint16(DCM_SamplesPerPixel, spp);
    ds->findAndGetUint16(DCM_BitsAllocated, bits);
    ds->findAndGetUint16(DCM_PlanarConfiguration, planar);
    if ((pi != "YBR_FULL" && !sub) || spp != 3 || bits != 8 || (sub && (s.width % 2 || planar))) return false;
    const Uint8 *px = nullptr;
    unsigned long have = 0;
    if (ds->findAndGetUint8Array(DCM_PixelData, px, &have).bad() || !px || have < (sub ? 2 : 3) * n)
        return false;
    s.channels = 3;
    s.bits = 8;
    s.u8.resize(3 * n);
    const size_t frame = size_t(s.width) * size_t(s.height);
    for (size_t i = 0; i < n; ++i) {
        const size_t f = i / frame, p = i % frame;
        uint8_t *o = &s.u8[3 * i];
        if (sub) {  // Y0 Y1 Cb Cr for each pair of pixels (the width is even)
            const Uint8 *q = px + 4 * (i / 2);
            o[0] = q[i % 2];
            o[1] = q[2];
            o[2] = q[3];
        } else if (planar) {  // one plane per channel, frame by frame
            const Uint8 *q = px + 3 * frame * f;
            o[0] = q[p];
            o[1] = q[frame + p];
            o[2] = q[2 * frame + p];
        } else {
            std::copy_n(px + 3 * i, 3, o);
        }
        ybr_to_rgb(o, partial);
    }
    return true;
}

// JPEG 2000, which DCMTK's codecs do not decode: each frame's fragments are
// decoded with OpenJPEG and the pixel data replaced by the native samples an
// uncompressed object with these attributes would hold, so the rest of the
// reader takes them as it takes any other.
void decode_jpeg2000_pixels(DcmDataset *ds, E_TransferSyntax xfer, Uint16 rows, Uint16 cols, Uint16 spp,
                            Uint16 bits_alloc, Sint32 frames, const std::string &path,
                            const std::string &syntax) {
    const auto damaged = [&](const std::string &why) {
        fail(path, "damaged " + syntax + " pixel data (" + why + ")");
    };
    DcmElement *el = nullptr;
    DcmPixelSequence *seq = nullptr;
    auto *pixel =
        ds->findAndGetElement(DCM_PixelData, el).good() ? dynamic_cast<DcmPixelData *>(el) : nullptr;
    if (!pixel || pixel->getEncapsulatedRepresentation(xfer, nullptr, seq).bad() || !seq)
        damaged("no fragments");
    // Item 0 is the offset table; frame f is the fragments from start[f] up
    // to start[f + 1].
    const Uint32 items = Uint32(seq->card());
    const auto fragment = [&](Uint32 i, Uint8 *&data) {
        DcmPixelItem *item = nullptr;
        data = nullptr;
        if (seq->getItem(item, i).bad() || !item || item->getUint8Array(data).bad())
            damaged("unreadable fragment");
        return size_t(data ? item->getLength() : 0);
    };
    std::vector<Uint32> start(size_t(frames) + 1, items);
    bool found = true;
    for (Sint32 f = 0; f < frames && found; ++f)
        found = DcmCodec::determineStartFragment(Uint32(f), frames, seq, start[size_t(f)]).good() &&
                start[size_t(f)] < items && (f == 0 || start[size_t(f)] > start[size_t(f) - 1]);
    if (!found) {
        // Several fragments per frame and no offset table to tell them
        // apart: each frame's first fragment begins a codestream.
        start.assign(1, items);
        for (Uint32 i = 1; i < items; ++i) {
            Uint8 *data = nullptr;
            const size_t size = fragment(i, data);
            if (starts_jpeg2000(data, size)) start.insert(start.end() - 1, i);
        }
        if (start.size() != size_t(frames) + 1 || start[0] != 1)
            damaged("cannot tell which of the " + std::to_string(items > 0 ? items - 1 : 0) +
                    " fragments make up which of the " + std::to_string(frames) + " frames");
    }

    // The native pixel data, written in place frame by frame.
    const size_t frame_samples = size_t(rows) * cols * spp, total = frame_samples * size_t(frames);
    if (total * (bits_alloc / 8) > 0xfffffffeu) fail(path, "too much pixel data for one DICOM object");
    auto native = std::make_unique<DcmPixelData>(DCM_PixelData);
    Uint8 *u8 = nullptr;
    Uint16 *u16 = nullptr;
    OFCondition c = bits_alloc == 8
                        ? native->createUint8Array(Uint32(total + (total & 1)), u8)  // even length
                        : native->createUint16Array(Uint32(total), u16);
    if (c.bad()) fail(path, "cannot decode the image (" + text_of(c) + ")");
    if (u8 && total % 2) u8[total] = 0;
    std::vector<uint8_t> joined;
    std::vector<int32_t> samples;
    std::string why;
    for (Sint32 f = 0; f < frames; ++f) {
        Uint8 *code = nullptr;
        size_t size = fragment(start[size_t(f)], code);
        if (start[size_t(f) + 1] - start[size_t(f)] > 1) {  // a frame in several fragments
            joined.clear();
            for (Uint32 i = start[size_t(f)]; i < start[size_t(f) + 1]; ++i) {
                Uint8 *data = nullptr;
                const size_t n = fragment(i, data);
                joined.insert(joined.end(), data, data + n);
            }
            code = joined.data();
            size = joined.size();
        }
        if (!decode_jpeg2000(code, size, cols, rows, spp, bits_alloc, samples, why))
            damaged("frame " + std::to_string(f + 1) + ": " + why);
        // Negative values as two's complement, as stored values are.
        const size_t at = frame_samples * size_t(f);
        for (size_t i = 0; i < frame_samples; ++i) {
            if (bits_alloc == 8)
                u8[at + i] = Uint8(samples[i]);
            else
                u16[at + i] = Uint16(samples[i]);
        }
    }
    // The samples are interleaved now, and YBR_RCT and YBR_ICT name the
    // codestream's own colour transform, which the decoder has undone.
    const std::string pi = get_string(ds, DCM_PhotometricInterpretation);
    if (pi == "YBR_RCT" || pi == "YBR_ICT") ds->putAndInsertString(DCM_PhotometricInterpretation, "RGB");
    if (spp == 3) ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    c = ds->insert(native.get(), true);  // the encapsulated pixel data go
    if (c.bad()) fail(path, "cannot decode the image (" + text_of(c) + ")");
    native.release();
}

// The object's first VOI LUT (for values after the modality transform) as a
// table to bytes: false when there is none or it does not add up (the
// window then comes from the values, as without one).
struct VoiLut {
    int32_t first = 0;
    std::vector<uint8_t> bytes;  // one per entry, the LUT's output scaled to 0..255
};
bool first_voi_lut(DcmDataset *ds, bool signed_input, VoiLut &lut) {
    DcmItem *item = nullptr;
    if (ds->findAndGetSequenceItem(DCM_VOILUTSequence, item, 0).bad() || !item) return false;
    DcmElement *desc_el = nullptr;
    Uint16 desc[3] = {0, 0, 0};
    if (item->findAndGetElement(DCM_LUTDescriptor, desc_el).bad() || desc_el->getVM() != 3) return false;
    for (unsigned long i = 0; i < 3; ++i)
        if (desc_el->getUint16(desc[i], i).bad()) return false;
    const size_t entries = desc[0] == 0 ? 65536 : desc[0];
    // The first value mapped is signed where the values it maps may be.
    lut.first = (desc_el->getVR() == EVR_SS || signed_input) ? int32_t(Sint16(desc[1])) : int32_t(desc[1]);
    int bits = desc[2];
    const Uint16 *data = nullptr;
    unsigned long count = 0;
    if (bits < 1 || bits > 16 || item->findAndGetUint16Array(DCM_LUTData, data, &count).bad() || !data)
        return false;
    std::vector<uint32_t> table(entries);
    if (count == entries) {
        std::copy(data, data + entries, table.begin());
    } else if (bits <= 8 && count == (entries + 1) / 2) {  // two 8-bit entries to a word, low byte first
        for (size_t i = 0; i < entries; ++i) table[i] = (data[i / 2] >> (8 * (i % 2))) & 0xff;
    } else {
        return false;
    }
    // Tables whose values run beyond the bits they declare are read with the
    // bits their values need, not clamped.
    const uint32_t top = *std::max_element(table.begin(), table.end());
    while (bits < 16 && top >> bits) ++bits;
    const double scale = 255.0 / double((1u << bits) - 1);
    lut.bytes.resize(entries);
    for (size_t i = 0; i < entries; ++i) lut.bytes[i] = uint8_t(std::nearbyint(table[i] * scale));
    return true;
}

// Overlays kept in unused high bits of the pixel data (an older way to
// store them) would not survive the 8-bit output, and their attributes would
// point into its bits: each moves into an OverlayData element of its own, as
// overlays are stored today. One that does not fit the frames is an error.
void move_embedded_overlays(DcmDataset *ds, Uint16 rows, Uint16 cols, Sint32 frames, Uint16 bits_alloc,
                            const std::string &path) {
    for (Uint16 group = 0x6000; group <= 0x601e; group += 2) {
        Uint16 bits = 0, pos = 0, ov_rows = 0, ov_cols = 0, origin = 1;
        if (ds->findAndGetUint16(DcmTagKey(group, 0x0100), bits).bad() || bits == 1 ||
            ds->tagExistsWithValue(DcmTagKey(group, 0x3000)))
            continue;
        ds->findAndGetUint16(DcmTagKey(group, 0x0102), pos);
        ds->findAndGetUint16(DcmTagKey(group, 0x0010), ov_rows);
        ds->findAndGetUint16(DcmTagKey(group, 0x0011), ov_cols);
        Sint32 count = 1;
        if (ds->findAndGetSint32(DcmTagKey(group, 0x0015), count).bad()) count = 1;
        if (ds->findAndGetUint16(DcmTagKey(group, 0x0051), origin).bad()) origin = 1;
        char name[8];
        std::snprintf(name, sizeof name, "%04x", group);
        if (pos >= bits_alloc || ov_rows != rows || ov_cols != cols || count < 1 || origin < 1 ||
            int64_t(origin) - 1 + count > frames)
            fail(path, std::string("overlay ") + name + " in bit " + std::to_string(pos) +
                           " of the pixel data (" + std::to_string(ov_cols) + "x" + std::to_string(ov_rows) +
                           ", " + std::to_string(count) + " frame(s) from " + std::to_string(origin) +
                           ") does not fit the image; it cannot be kept");
        const size_t per_frame = size_t(rows) * cols, total = per_frame * size_t(count),
                     first = per_frame * (origin - 1u);
        std::vector<Uint16> words((total + 15) / 16, 0);
        const Uint16 *px16 = nullptr;
        const Uint8 *px8 = nullptr;
        const bool got = bits_alloc == 16 ? ds->findAndGetUint16Array(DCM_PixelData, px16).good() && px16
                                          : ds->findAndGetUint8Array(DCM_PixelData, px8).good() && px8;
        if (!got) fail(path, "cannot read the pixel data for overlay " + std::string(name));
        for (size_t i = 0; i < total; ++i) {
            const unsigned v = px16 ? px16[first + i] : px8[first + i];
            if ((v >> pos) & 1u) words[i / 16] = Uint16(words[i / 16] | (1u << (i % 16)));
        }
        OFCondition c = ds->putAndInsertUint16Array(DcmTagKey(group, 0x3000), words.data(), words.size());
        if (c.good()) c = ds->putAndInsertUint16(DcmTagKey(group, 0x0100), 1);
        if (c.good()) c = ds->putAndInsertUint16(DcmTagKey(group, 0x0102), 0);
        if (c.bad()) fail(path, "cannot keep overlay " + std::string(name) + " (" + text_of(c) + ")");
    }
}

// The samples through the common rules, and the data set kept for writing.
Stack finish_dicom(Samples &&s, std::unique_ptr<DcmFileFormat> ff, E_TransferSyntax xfer,
                   const std::string &photometric, const ReadOptions &opt, bool inverted) {
    ff->getDataset()->findAndDeleteElement(DCM_PixelData);  // the output brings its own
    Stack out;
    out.source_format = Format::dicom;
    out.photometric = photometric;
    auto src = std::make_shared<DicomSource>();
    src->file = std::move(ff);
    src->original_xfer = xfer;
    out.dicom = std::move(src);
    finish(std::move(s), out, opt, inverted);
    return out;
}

}  // namespace

Stack read_dicom(const std::string &path, const ReadOptions &opt) {
    init_dcmtk();
    auto ff = std::make_unique<DcmFileFormat>();
    OFCondition c = ff->loadFile(path.c_str());
    if (c.bad()) fail(path, "unreadable DICOM (" + text_of(c) + ")");
    DcmDataset *ds = ff->getDataset();
    const E_TransferSyntax xfer = ds->getOriginalXfer();
    const DcmXfer xf(xfer);

    // What the object declares, checked before anything is decoded.
    Uint16 rows = 0, cols = 0, spp = 1, bits_alloc = 8, bits_stored = 8;
    if (!ds->tagExistsWithValue(DCM_PixelData)) fail(path, "DICOM object without pixel data (not an image)");
    // The attributes that say how to read the pixels, named when absent
    // (DCMTK reads an absent number as 0, which would make a misleading
    // message of its own).
    std::string missing;
    for (const DcmTagKey &t : {DCM_SamplesPerPixel, DCM_PhotometricInterpretation, DCM_Rows, DCM_Columns,
                               DCM_BitsAllocated, DCM_BitsStored, DCM_PixelRepresentation})
        if (!ds->tagExistsWithValue(t))
            missing += (missing.empty() ? "" : ", ") + std::string(DcmTag(t).getTagName());
    if (!missing.empty()) fail(path, "DICOM image without " + missing + " (needed to read its pixels)");
    ds->findAndGetUint16(DCM_Rows, rows);
    ds->findAndGetUint16(DCM_Columns, cols);
    ds->findAndGetUint16(DCM_SamplesPerPixel, spp);
    ds->findAndGetUint16(DCM_BitsAllocated, bits_alloc);
    ds->findAndGetUint16(DCM_BitsStored, bits_stored);
    Sint32 frames = 1;
    if (ds->tagExists(DCM_NumberOfFrames) && ds->findAndGetSint32(DCM_NumberOfFrames, frames).bad())
        fail(path, "unreadable NumberOfFrames");
    const std::string photometric = get_string(ds, DCM_PhotometricInterpretation);
    if (spp != 1 && spp != 3)
        fail(path, "SamplesPerPixel " + std::to_string(spp) + " is not supported (1 or 3)");
    if (bits_alloc != 8 && bits_alloc != 16)
        fail(path, "BitsAllocated " + std::to_string(bits_alloc) + " is not supported (8 or 16)");
    check_declared(path, cols, rows, frames, spp, bits_alloc / 8, opt);

    // Compressed pixel data: decoded here, or one line naming the syntax.
    if (xf.isEncapsulated()) {
        const std::string syntax = std::string(xf.getXferName()) + " (" + xf.getXferID() + ")";
        if (xfer == EXS_JPEG2000LosslessOnly || xfer == EXS_JPEG2000) {
            decode_jpeg2000_pixels(ds, xfer, rows, cols, spp, bits_alloc, frames, path, syntax);
        } else {
            if (!DcmCodecList::canChangeCoding(xfer, EXS_LittleEndianExplicit))
                fail(path, "transfer syntax " + syntax + " cannot be decoded");
            // A syntax we decode that still fails: the compressed data are damaged.
            c = ds->chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
            if (c.bad() || !ds->canWriteXfer(EXS_LittleEndianExplicit))
                fail(path,
                     "damaged " + syntax + " pixel data (" + (c.bad() ? text_of(c) : "not decoded") + ")");
        }
    }
    // Everything in memory: the output may replace this very file.
    c = ff->loadAllDataIntoMemory();
    if (c.bad()) fail(path, "unreadable DICOM (" + text_of(c) + ")");
    DcmElement *pd = nullptr;
    if (ds->findAndGetElement(DCM_PixelData, pd).bad() || !pd) fail(path, "DICOM object without pixel data");
    // Native 4:2:2 data hold two samples per pixel (two lumas, one chroma pair).
    const bool subsampled = get_string(ds, DCM_PhotometricInterpretation).find("_422") != std::string::npos;
    const uint64_t expected =
        uint64_t(rows) * cols * uint64_t(frames) * (subsampled ? 2 : spp) * (bits_alloc / 8);
    const Uint32 have = pd->getLength();
    // After decoding the pixel data is native: it must hold every declared
    // frame.
    if (uint64_t(have) < expected)
        fail(path, "pixel data shorter than declared (" + std::to_string(expected) + " bytes for " +
                       std::to_string(frames) + " frame" + (frames == 1 ? "" : "s") + " of " +
                       std::to_string(cols) + "x" + std::to_string(rows) + ", " + std::to_string(have) +
                       " found)");
    // Whole frames beyond the declared ones (NumberOfFrames missing or too
    // small) would be dropped unseen; a pad byte or a partial tail is not a
    // frame.
    const uint64_t frame_bytes = expected / uint64_t(frames);
    if (!xf.isEncapsulated() && uint64_t(have) >= expected + frame_bytes)
        fail(path, "pixel data hold " + std::to_string(have / frame_bytes) + " frames of " +
                       std::to_string(cols) + "x" + std::to_string(rows) + ", the object declares " +
                       std::to_string(frames) +
                       (ds->tagExists(DCM_NumberOfFrames) ? "" : " (it has no NumberOfFrames)") +
                       "; the frames beyond would be lost");
    if (spp == 1) move_embedded_overlays(ds, rows, cols, frames, bits_alloc, path);

    Samples s;
    s.width = cols;
    s.height = rows;
    s.frames = frames;
    s.bits = bits_stored;
    const size_t n = size_t(cols) * rows * size_t(frames);
    if (decode_ybr(ds, s, n)) return finish_dicom(std::move(s), std::move(ff), xfer, photometric, opt, false);

    DicomImage img(ds, EXS_LittleEndianExplicit, 0UL, 0UL, static_cast<unsigned long>(frames));
    if (img.getStatus() != EIS_Normal)
        fail(path, std::string("cannot decode the image (") + DicomImage::getString(img.getStatus()) + ")");
    if (img.getFrameCount() != static_cast<unsigned long>(frames))
        fail(path,
             "decoded " + std::to_string(img.getFrameCount()) + " of " + std::to_string(frames) + " frames");

    bool inverted = false;
    if (img.isMonochrome()) {
        const DiPixel *inter = img.getInterData();
        if (!inter || inter->getCount() < n) fail(path, "cannot decode the image (no pixel values)");
        const void *data = inter->getData();
        if (inter->getRepresentation() == EPR_Uint8) {
            // The common case (8-bit B-mode): straight to bytes, without the
            // four-times-larger detour through signed values.
            s.u8.assign(static_cast<const Uint8 *>(data), static_cast<const Uint8 *>(data) + n);
        } else {
            switch (inter->getRepresentation()) {
                case EPR_Uint8: break;
                case EPR_Sint8: append_values<Sint8>(data, n, s.deep_values); break;
                case EPR_Uint16: append_values<Uint16>(data, n, s.deep_values); break;
                case EPR_Sint16: append_values<Sint16>(data, n, s.deep_values); break;
                case EPR_Uint32: append_values<Uint32>(data, n, s.deep_values); break;
                case EPR_Sint32: append_values<Sint32>(data, n, s.deep_values); break;
            }
            // Samples of up to 8 bits that fit a byte after the modality
            // transform are taken as they are; anything else is windowed.
            bool fits = bits_stored <= 8;
            for (int32_t v : s.deep_values) fits = fits && v >= 0 && v <= 255;
            if (fits) {
                s.u8.assign(s.deep_values.begin(), s.deep_values.end());
                std::vector<int32_t>().swap(s.deep_values);
            } else {
                s.deep = true;
                Float64 centre = 0, width = 0;
                Uint16 pixel_rep = 0;
                ds->findAndGetUint16(DCM_PixelRepresentation, pixel_rep);
                const bool window = ds->findAndGetFloat64(DCM_WindowCenter, centre).good() &&
                                    ds->findAndGetFloat64(DCM_WindowWidth, width).good();
                const std::string function = get_string(ds, DCM_VOILUTFunction);
                // The object's own mapping of the values to bytes, in place
                // of a linear window.
                const auto map_values = [&](WindowSource source, Window range, const auto &to_byte) {
                    s.u8.resize(s.deep_values.size());
                    for (size_t i = 0; i < s.deep_values.size(); ++i) s.u8[i] = to_byte(s.deep_values[i]);
                    std::vector<int32_t>().swap(s.deep_values);
                    s.deep = false;
                    s.mapped = source;
                    s.voi = range;
                };
                // Padding values as the modality transform maps them (not
                // known through a modality LUT).
                DcmElement *pad = nullptr, *pad_limit = nullptr;
                const auto padding_value = [&](DcmElement *e, double &v) {
                    Uint16 u = 0;
                    Sint16 i = 0;
                    if (e->getVR() == EVR_SS) {
                        if (e->getSint16(i).bad()) return false;
                        v = i;
                    } else {
                        if (e->getUint16(u).bad()) return false;
                        v = pixel_rep == 1 ? double(Sint16(u)) : double(u);
                    }
                    return true;
                };
                double p1 = 0, p2 = 0;
                if (ds->findAndGetElement(DCM_PixelPaddingValue, pad).good() && padding_value(pad, p1) &&
                    !ds->tagExists(DCM_ModalityLUTSequence)) {
                    p2 = p1;
                    if (ds->findAndGetElement(DCM_PixelPaddingRangeLimit, pad_limit).good())
                        padding_value(pad_limit, p2);
                    Float64 slope = 1, intercept = 0;
                    if (ds->findAndGetFloat64(DCM_RescaleSlope, slope).bad()) slope = 1;
                    if (ds->findAndGetFloat64(DCM_RescaleIntercept, intercept).bad()) intercept = 0;
                    const double a = p1 * slope + intercept, b = p2 * slope + intercept;
                    s.has_padding = true;
                    s.padding_lo = int32_t(std::floor(std::min(a, b)));
                    s.padding_hi = int32_t(std::ceil(std::max(a, b)));
                }
                VoiLut lut;
                if (window && function == "SIGMOID" && width > 0 && !opt.window) {
                    // The standard's sigmoid VOI function: no linear window
                    // gives it.
                    map_values(WindowSource::dicom, {centre - width / 2, centre + width / 2}, [&](int32_t v) {
                        return uint8_t(std::nearbyint(255.0 / (1.0 + std::exp(-4.0 * (v - centre) / width))));
                    });
                } else if (window && function == "LINEAR_EXACT" && width > 0) {
                    s.has_voi = true;
                    s.voi = {centre - width / 2, centre + width / 2};
                } else if (window && width >= 1) {
                    // The linear VOI function of the standard (also for a
                    // function this reader does not know).
                    s.has_voi = true;
                    s.voi = {centre - 0.5 - (width - 1) / 2, centre - 0.5 + (width - 1) / 2};
                } else if (!opt.window && first_voi_lut(ds, pixel_rep == 1, lut)) {
                    // No window but a VOI LUT: values outside its range
                    // take its ends.
                    const int64_t last = int64_t(lut.first) + int64_t(lut.bytes.size()) - 1;
                    map_values(WindowSource::dicom_lut, {double(lut.first), double(last)}, [&](int32_t v) {
                        return lut.bytes[size_t(std::clamp<int64_t>(v, lut.first, last) - lut.first)];
                    });
                }
            }
        }
        inverted = img.getPhotometricInterpretation() == EPI_Monochrome1;
    } else if (bits_stored > 8) {
        // Deep colour: the decoded planes (YBR converted, palette looked
        // up) interleaved, for the window that every deep image gets.
        s.channels = 3;
        s.deep = true;
        const DiPixel *inter = img.getInterData();
        if (!inter || inter->getCount() < n || inter->getPlanes() != 3)
            fail(path, "cannot decode the image (no colour planes)");
        const void *const *planes = static_cast<const void *const *>(inter->getData());
        std::vector<int32_t> plane[3];
        for (int c = 0; c < 3; ++c) {
            switch (inter->getRepresentation()) {
                case EPR_Uint8: append_values<Uint8>(planes[c], n, plane[c]); break;
                case EPR_Sint8: append_values<Sint8>(planes[c], n, plane[c]); break;
                case EPR_Uint16: append_values<Uint16>(planes[c], n, plane[c]); break;
                case EPR_Sint16: append_values<Sint16>(planes[c], n, plane[c]); break;
                case EPR_Uint32: append_values<Uint32>(planes[c], n, plane[c]); break;
                case EPR_Sint32: append_values<Sint32>(planes[c], n, plane[c]); break;
            }
        }
        s.deep_values.resize(3 * n);
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) s.deep_values[3 * i + size_t(c)] = plane[c][i];
    } else {
        s.channels = 3;
        s.bits = 8;
        s.u8.resize(3 * n);
        const size_t fb = 3 * size_t(cols) * rows;
        for (Sint32 f = 0; f < frames; ++f) {
            const void *rgb = img.getOutputData(8, static_cast<unsigned long>(f), 0);
            if (!rgb) fail(path, "cannot decode frame " + std::to_string(f + 1));
            std::memcpy(s.u8.data() + fb * size_t(f), rgb, fb);
        }
    }

    return finish_dicom(std::move(s), std::move(ff), xfer, photometric, opt, inverted);
}

namespace {

std::string new_uid(const char *root) {
    char uid[100];
    dcmGenerateUniqueIdentifier(uid, root);
    return uid;
}

void put(DcmItem *ds, const DcmTagKey &tag, const std::string &value, const std::string &name) {
    const OFCondition c = ds->putAndInsertString(tag, value.c_str());
    if (c.bad()) fail(name, "cannot set " + std::string(DcmTag(tag).getTagName()) + " (" + text_of(c) + ")");
}

std::string now(const char *fmt) {
    char buf[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, fmt, &tm);
    return buf;
}

// Whether objects of class `cls` may hold the 8-bit frames written here:
// ultrasound, and Secondary Capture of the right kind. CT, MR and most other
// classes require the deeper samples their modality produces.
bool class_holds(const std::string &cls, int32_t frames, bool colour) {
    for (const char *us : {UID_UltrasoundImageStorage, UID_UltrasoundMultiframeImageStorage,
                           UID_RETIRED_UltrasoundImageStorage, UID_RETIRED_UltrasoundMultiframeImageStorage,
                           UID_EnhancedUSVolumeStorage})
        if (cls == us) return true;
    if (cls == UID_SecondaryCaptureImageStorage) return frames == 1;
    if (cls == UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage) return !colour;
    if (cls == UID_MultiframeTrueColorSecondaryCaptureImageStorage) return colour;
    return false;
}

}  // namespace

void write_dicom(const std::string &tmp, const Stack &s, const WriteOptions &opt, const std::string &name) {
    init_dcmtk();
    DcmFileFormat ff;
    if (s.dicom) ff = *s.dicom->file;
    DcmDataset *ds = ff.getDataset();
    const bool derived_from_dicom = s.dicom != nullptr;
    const bool colour = s.is_colour();
    const bool mono1 = !colour && s.photometric == "MONOCHROME1";

    if (derived_from_dicom) {
        // The reference to what this was made from.
        const std::string src_class = get_string(ds, DCM_SOPClassUID);
        const std::string src_instance = get_string(ds, DCM_SOPInstanceUID);
        if (!src_class.empty() && !src_instance.empty()) {
            ds->findAndDeleteElement(DCM_SourceImageSequence);
            DcmItem *item = nullptr;
            if (ds->findOrCreateSequenceItem(DCM_SourceImageSequence, item, -2).good() && item) {
                put(item, DCM_ReferencedSOPClassUID, src_class, name);
                put(item, DCM_ReferencedSOPInstanceUID, src_instance, name);
            }
        }
        if (DcmXfer(s.dicom->original_xfer).isLossy()) put(ds, DCM_LossyImageCompression, "01", name);
    } else {
        // A Secondary Capture object around frames that came from elsewhere.
        put(ds, DCM_StudyInstanceUID, new_uid(SITE_STUDY_UID_ROOT), name);
        put(ds, DCM_Modality, "OT", name);
        for (const DcmTagKey &t :
             {DCM_PatientName, DCM_PatientID, DCM_PatientBirthDate, DCM_PatientSex, DCM_StudyDate,
              DCM_StudyTime, DCM_ReferringPhysicianName, DCM_StudyID, DCM_AccessionNumber, DCM_SeriesNumber,
              DCM_PatientOrientation, DCM_Laterality})
            put(ds, t, "", name);
        put(ds, DCM_InstanceNumber, "1", name);
    }
    // Frames from another format, or from an object whose class cannot hold
    // them (a CT's 8-bit result is no CT image), make a Secondary Capture
    // object; one of the input's patient and study when it had them.
    const bool secondary_capture =
        !derived_from_dicom || !class_holds(get_string(ds, DCM_SOPClassUID), s.frames, colour);
    if (secondary_capture) {
        const char *cls = s.frames == 1 ? UID_SecondaryCaptureImageStorage
                          : colour      ? UID_MultiframeTrueColorSecondaryCaptureImageStorage
                                        : UID_MultiframeGrayscaleByteSecondaryCaptureImageStorage;
        put(ds, DCM_SOPClassUID, cls, name);
        if (!ds->tagExistsWithValue(DCM_ConversionType)) put(ds, DCM_ConversionType, "WSD", name);
        if (s.frames > 1 && !ds->tagExistsWithValue(DCM_FrameIncrementPointer)) {
            std::string pages;
            for (int32_t i = 1; i <= s.frames; ++i) pages += (i > 1 ? "\\" : "") + std::to_string(i);
            put(ds, DCM_PageNumberVector, pages, name);
            const OFCondition c = ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_PageNumberVector);
            if (c.bad()) fail(name, "cannot set FrameIncrementPointer (" + text_of(c) + ")");
        }
    }

    // New identity: this is a new image in a new series.
    put(ds, DCM_SOPInstanceUID, new_uid(SITE_INSTANCE_UID_ROOT), name);
    put(ds, DCM_SeriesInstanceUID, new_uid(SITE_SERIES_UID_ROOT), name);
    put(ds, DCM_InstanceCreationDate, now("%Y%m%d"), name);
    put(ds, DCM_InstanceCreationTime, now("%H%M%S"), name);
    {
        std::string type = "DERIVED\\SECONDARY";
        OFString v;
        for (unsigned long i = 2; ds->findAndGetOFString(DCM_ImageType, v, i).good(); ++i)
            type += "\\" + std::string(v.c_str());
        put(ds, DCM_ImageType, type, name);
    }
    if (!opt.derivation.empty()) {
        std::string d = get_string(ds, DCM_DerivationDescription);
        d = d.empty() ? opt.derivation : d + "; " + opt.derivation;
        if (d.size() > 1024) d.resize(1024);  // the length limit of ST
        put(ds, DCM_DerivationDescription, d, name);
    }

    // The pixel description of 8-bit frames; whatever described the old
    // samples (palettes, deep-value windows and rescaling) goes.
    for (const DcmTagKey &t :
         {DCM_PixelData, DCM_PlanarConfiguration, DCM_RedPaletteColorLookupTableDescriptor,
          DCM_GreenPaletteColorLookupTableDescriptor, DCM_BluePaletteColorLookupTableDescriptor,
          DCM_RedPaletteColorLookupTableData, DCM_GreenPaletteColorLookupTableData,
          DCM_BluePaletteColorLookupTableData, DCM_SegmentedRedPaletteColorLookupTableData,
          DCM_SegmentedGreenPaletteColorLookupTableData, DCM_SegmentedBluePaletteColorLookupTableData,
          DCM_PaletteColorLookupTableUID, DCM_SmallestImagePixelValue, DCM_LargestImagePixelValue,
          DCM_PixelPaddingValue, DCM_PixelPaddingRangeLimit, DCM_ExtendedOffsetTable,
          DCM_ExtendedOffsetTableLengths})
        ds->findAndDeleteElement(t);
    if (s.window_source != WindowSource::none || colour)
        for (const DcmTagKey &t : {DCM_WindowCenter, DCM_WindowWidth, DCM_WindowCenterWidthExplanation,
                                   DCM_VOILUTFunction, DCM_VOILUTSequence, DCM_RescaleIntercept,
                                   DCM_RescaleSlope, DCM_RescaleType, DCM_ModalityLUTSequence})
            ds->findAndDeleteElement(t);
    // The frames already went through the modality transform (DicomImage
    // applies it before the values reach us): what is written are those
    // values, so a rescale or modality LUT kept from the input would apply a
    // second time. The identity rescale stays where the input had one.
    ds->findAndDeleteElement(DCM_ModalityLUTSequence);
    if (ds->tagExists(DCM_RescaleSlope) || ds->tagExists(DCM_RescaleIntercept)) {
        put(ds, DCM_RescaleSlope, "1", name);
        put(ds, DCM_RescaleIntercept, "0", name);
    }
    if (secondary_capture) {
        // Required of multi-frame Secondary Capture objects. Whether a frame
        // from another format carries burnt-in text is unknown: YES, the
        // answer that keeps a de-identifying receiver careful.
        if (!ds->tagExistsWithValue(DCM_BurnedInAnnotation)) put(ds, DCM_BurnedInAnnotation, "YES", name);
        if (s.frames > 1 && !colour) {
            put(ds, DCM_RescaleIntercept, "0", name);
            put(ds, DCM_RescaleSlope, "1", name);
            put(ds, DCM_RescaleType, "US", name);
            put(ds, DCM_PresentationLUTShape, "IDENTITY", name);
        }
    }
    ds->putAndInsertUint16(DCM_Rows, Uint16(s.height));
    ds->putAndInsertUint16(DCM_Columns, Uint16(s.width));
    ds->putAndInsertUint16(DCM_SamplesPerPixel, colour ? 3 : 1);
    put(ds, DCM_PhotometricInterpretation, colour ? "RGB" : mono1 ? "MONOCHROME1" : "MONOCHROME2", name);
    if (colour) ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    ds->putAndInsertUint16(DCM_BitsAllocated, 8);
    ds->putAndInsertUint16(DCM_BitsStored, 8);
    ds->putAndInsertUint16(DCM_HighBit, 7);
    ds->putAndInsertUint16(DCM_PixelRepresentation, 0);
    if (s.frames > 1 || ds->tagExists(DCM_NumberOfFrames))
        put(ds, DCM_NumberOfFrames, std::to_string(s.frames), name);

    const size_t fb = s.frame_pixels() * (colour ? 3 : 1);
    const size_t total = fb * size_t(s.frames);
    if (total > 0xfffffffeu) fail(name, "too much pixel data for one DICOM object");
    std::vector<Uint8> pixels(total + (total & 1));  // even length, as DICOM requires
    for (int32_t i = 0; i < s.frames; ++i) {
        std::vector<uint8_t> f = output_frame(s, i);
        if (mono1)
            for (uint8_t &v : f) v = uint8_t(255 - v);  // back to the stored order
        std::memcpy(pixels.data() + fb * size_t(i), f.data(), fb);
    }
    OFCondition c = ds->putAndInsertUint8Array(DCM_PixelData, pixels.data(), Uint32(pixels.size()));
    if (c.bad()) fail(name, "cannot set the pixel data (" + text_of(c) + ")");
    // The meta header is made anew from the data set (new instance UID,
    // uncompressed syntax).
    c = ff.saveFile(tmp.c_str(), EXS_LittleEndianExplicit, EET_ExplicitLength, EGL_recalcGL, EPD_noChange, 0,
                    0, EWM_createNewMeta);
    if (c.bad()) fail(name, "cannot write DICOM (" + text_of(c) + ")");
}

}  // namespace detail

}  // namespace calvane::io
