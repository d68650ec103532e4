/*
 * Builds the fixtures the I/O tests read and the results they expect. write_dicom turns a
 * DicomSpec into a DICOM file through DCMTK in a fixed order: identity and kept attributes, an
 * ultrasound region, the image pixel module and optional modules, then pixel data from exactly one
 * of three branches (opaque encapsulated bytes, per-frame JPEG 2000 codestreams from OpenJPEG, or
 * native samples that DCMTK may re-encode). It then drops the omitted attributes, saves, and may
 * patch the preamble. insert_fragments and encode_j2k serve only write_dicom. The remaining
 * functions read attributes, pixels and words back through DCMTK, write TIFF pages with libtiff,
 * and compute the expected filter output with spfilter2.
 */
#include "fixtures.hpp"

#include "region.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcrleerg.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>
#include <dcmtk/dcmjpeg/djrploss.h>
#include <openjpeg.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "calvane.h"

namespace io_test {

const char *const kStudyUid = "1.2.826.0.1.3680043.2.1125.1.11";
const char *const kSeriesUid = "1.2.826.0.1.3680043.2.1125.1.12";
const char *const kInstanceUid = "1.2.826.0.1.3680043.2.1125.1.13";

// Built once, on the first call. write_dicom writes every entry into each fixture, so tests can
// check the same list against any output.
const std::vector<KeptAttribute> &kept_attributes() {
    static const std::vector<KeptAttribute> a = {
        {"PatientName", 0x0010, 0x0010, "Doe^Jane"},
        {"PatientID", 0x0010, 0x0020, "P-0042"},
        {"StudyInstanceUID", 0x0020, 0x000d, kStudyUid},
        {"StudyDescription", 0x0008, 0x1030, "Abdomen"},
        {"SeriesDescription", 0x0008, 0x103e, "Liver cine"},
        {"Modality", 0x0008, 0x0060, "US"},
        {"Manufacturer", 0x0008, 0x0070, "Test Probe Works"},
        {"FrameTime", 0x0018, 0x1063, "33.3"},
        {"CineRate", 0x0018, 0x0040, "30"},
    };
    return a;
}

namespace {

// Every DCMTK step in this file goes through here, so a fixture that cannot be built throws with
// the step's name and DCMTK's text instead of producing a silently incomplete file.
void check(const OFCondition &c, const char *what) {
    if (c.bad()) throw std::runtime_error(std::string(what) + ": " + c.text());
}

// Frames as encapsulated pixel data: an offset table (empty unless
// `offsets`) and each frame's bytes cut into `pieces` fragments of even
// length (the last may be odd: DCMTK pads it).
void insert_fragments(DcmDataset *ds, E_TransferSyntax xfer, const std::vector<std::vector<uint8_t>> &frames,
                      int pieces, bool offsets) {
    // Each object made with new here is inserted into a DCMTK container: fragments and the table
    // into the sequence, the sequence into the pixel element, the element into the data set.
    auto *pixel = new DcmPixelData(DCM_PixelData);
    auto *seq = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
    auto *table = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
    // The first item is always the basic offset table. It is inserted even when `offsets` is
    // false, and then it stays empty.
    seq->insert(table);
    std::vector<Uint8> table_bytes;
    Uint32 at = 0;
    for (const std::vector<uint8_t> &f : frames) {
        // Each frame's entry is the running byte position of its first fragment item, counted from
        // the end of the table, as four little-endian bytes.
        for (int k = 0; k < 4; ++k) table_bytes.push_back(Uint8(at >> (8 * k)));
        // Each fragment's size is the ceiling of size/pieces rounded up to even. For 1001 bytes in
        // 3 pieces the ceiling is 334, which is already even, so the fragments are 334, 334 and
        // 333 bytes. With pieces 1 the single fragment is the whole frame.
        const size_t step = ((f.size() + size_t(pieces) - 1) / size_t(pieces) + 1) & ~size_t(1);
        for (size_t from = 0; from < f.size(); from += step) {
            const size_t n = std::min(step, f.size() - from);
            auto *frag = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
            check(frag->putUint8Array(f.data() + from, Uint32(n)), "fragment");
            seq->insert(frag);
            // An item takes an 8-byte header plus its length padded to even. The 333-byte fragment
            // above advances `at` by 342.
            at += 8 + Uint32((n + 1) & ~size_t(1));
        }
    }
    // Left unset, the table item keeps zero length, which tells a reader to find the frames
    // without offsets.
    if (offsets) check(table->putUint8Array(table_bytes.data(), Uint32(table_bytes.size())), "offset table");
    // The sequence is given as the representation already encoded in `xfer`, so saving under that
    // syntax writes these fragments as they are.
    pixel->putOriginalRepresentation(xfer, nullptr, seq);
    check(ds->insert(pixel, true), "pixel data");
}

// One frame of `s` as a JPEG 2000 codestream, the samples taken as their
// BitsStored-bit values (the bits above dropped, signed ones sign-extended).
std::vector<uint8_t> encode_j2k(const DicomSpec &s, int frame) {
    // Every component shares the image size, the BitsStored precision and the signedness.
    std::vector<opj_image_cmptparm_t> comp(size_t(s.spp));
    for (opj_image_cmptparm_t &c : comp) {
        std::memset(&c, 0, sizeof c);
        c.dx = c.dy = 1;
        c.w = OPJ_UINT32(s.w);
        c.h = OPJ_UINT32(s.h);
        c.prec = OPJ_UINT32(s.bits_stored);
        c.sgnd = s.signed_pixels;
    }
    std::unique_ptr<opj_image_t, void (*)(opj_image_t *)> image(
        opj_image_create(OPJ_UINT32(s.spp), comp.data(), s.spp == 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY),
        opj_image_destroy);
    if (!image) throw std::runtime_error("opj_image_create");
    image->x1 = OPJ_UINT32(s.w);
    image->y1 = OPJ_UINT32(s.h);
    const size_t n = size_t(s.w) * size_t(s.h);
    // The left shift drops the bits above BitsStored, and the right shift brings the value back,
    // sign-extended when signed. With 12 bits the shift is 20: 0x0FFF gives 4095 unsigned or -1
    // signed, and 0xF123 loses its top nibble to give 0x123.
    const int shift = 32 - s.bits_stored;
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < s.spp; ++c) {
            // `samples` is frame-major, then pixel, then sample, so pixel i of frame f starts at
            // (n·f + i)·spp.
            const uint32_t v = uint32_t(s.samples[(n * size_t(frame) + i) * size_t(s.spp) + size_t(c)])
                               << shift;
            image->comps[c].data[i] = s.signed_pixels ? int32_t(v) >> shift : int32_t(v >> shift);
        }
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.numresolution = 4;
    p.tcp_numlayers = 1;
    p.cp_disto_alloc = 1;
    // With distortion allocation on, the lossy case asks for 2:1 compression in its single layer
    // and uses the irreversible wavelet. The lossless case uses rate 0.
    p.tcp_rates[0] = s.j2k == DicomSpec::J2k::lossy ? 2 : 0;  // 0: lossless
    p.irreversible = s.j2k == DicomSpec::J2k::lossy;
    // For RGB the component transform is on. This is why write_dicom relabels the photometric
    // interpretation as YBR_RCT or YBR_ICT.
    p.tcp_mct = s.spp == 3;
    std::unique_ptr<opj_codec_t, void (*)(opj_codec_t *)> codec(opj_create_compress(OPJ_CODEC_J2K),
                                                                opj_destroy_codec);
    std::unique_ptr<opj_stream_t, void (*)(opj_stream_t *)> stream(opj_stream_create(1 << 16, OPJ_FALSE),
                                                                   opj_stream_destroy);
    // The sink is an in-memory output stream. `pos` is a cursor kept apart from the size, so that
    // after a backward seek the encoder's writes overwrite in place.
    struct Sink {
        std::vector<uint8_t> bytes;
        size_t pos = 0;
    } sink;
    opj_stream_set_user_data(stream.get(), &sink, nullptr);
    opj_stream_set_write_function(stream.get(), [](void *buf, OPJ_SIZE_T len, void *user) -> OPJ_SIZE_T {
        Sink &k = *static_cast<Sink *>(user);
        // The buffer grows only when a write passes its current end.
        if (k.bytes.size() < k.pos + len) k.bytes.resize(k.pos + len);
        std::memcpy(k.bytes.data() + k.pos, buf, len);
        k.pos += len;
        return len;
    });
    // A forward skip leaves zero-filled bytes behind it when it passes the end.
    opj_stream_set_skip_function(stream.get(), [](OPJ_OFF_T len, void *user) -> OPJ_OFF_T {
        Sink &k = *static_cast<Sink *>(user);
        k.pos += size_t(len);
        if (k.bytes.size() < k.pos) k.bytes.resize(k.pos);
        return len;
    });
    // A seek only moves the cursor, and the next write fills from there.
    opj_stream_set_seek_function(stream.get(), [](OPJ_OFF_T to, void *user) -> OPJ_BOOL {
        static_cast<Sink *>(user)->pos = size_t(to);
        return OPJ_TRUE;
    });
    // The chain stops at the first failure, so a null codec or stream is never used. Setup, start,
    // encode and end must run in this order.
    if (!codec || !stream || !opj_setup_encoder(codec.get(), &p, image.get()) ||
        !opj_start_compress(codec.get(), image.get(), stream.get()) ||
        !opj_encode(codec.get(), stream.get()) || !opj_end_compress(codec.get(), stream.get()))
        throw std::runtime_error("JPEG 2000 encoding");
    // pixel_bytes cuts each codestream short, giving truncated frames. The min keeps a larger
    // value from padding the stream.
    if (s.pixel_bytes) sink.bytes.resize(std::min(sink.bytes.size(), *s.pixel_bytes));
    return sink.bytes;
}

}  // namespace

void write_dicom(const std::string &path, const DicomSpec &s) {
    DcmFileFormat ff;
    DcmDataset *ds = ff.getDataset();
    // An explicit sop_class wins. Otherwise a spec with more than one frame is written as
    // multi-frame ultrasound and a single frame as single-frame ultrasound.
    check(ds->putAndInsertString(DCM_SOPClassUID, !s.sop_class.empty() ? s.sop_class.c_str()
                                                  : s.frames > 1       ? UID_UltrasoundMultiframeImageStorage
                                                                       : UID_UltrasoundImageStorage),
          "class");
    check(ds->putAndInsertString(DCM_SOPInstanceUID, kInstanceUid), "instance");
    check(ds->putAndInsertString(DCM_SeriesInstanceUID, kSeriesUid), "series");
    check(ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\ABDOMINAL"), "type");
    for (const KeptAttribute &a : kept_attributes())
        check(ds->putAndInsertString(DcmTagKey(a.group, a.element), a.value), a.name);
    // Ultrasound regions: a sequence that must come through unchanged.
    DcmItem *region = nullptr;
    // Position -2 appends a new item, so the sequence holds this one region.
    check(ds->findOrCreateSequenceItem(DCM_SequenceOfUltrasoundRegions, region, -2), "regions");
    region->putAndInsertUint32(DCM_RegionLocationMinX0, 3);
    region->putAndInsertUint32(DCM_RegionLocationMaxX1, Uint32(s.w - 4));
    region->putAndInsertFloat64(DCM_PhysicalDeltaX, 0.0125);

    ds->putAndInsertUint16(DCM_Rows, Uint16(s.h));
    ds->putAndInsertUint16(DCM_Columns, Uint16(s.w));
    ds->putAndInsertUint16(DCM_SamplesPerPixel, Uint16(s.spp));
    ds->putAndInsertString(DCM_PhotometricInterpretation, s.photometric.c_str());
    if (s.spp == 3) ds->putAndInsertUint16(DCM_PlanarConfiguration, 0);
    ds->putAndInsertUint16(DCM_BitsAllocated, Uint16(s.bits_alloc));
    ds->putAndInsertUint16(DCM_BitsStored, Uint16(s.bits_stored));
    // Stored bits sit at the bottom of the allocated word: 12 stored bits give HighBit 11.
    ds->putAndInsertUint16(DCM_HighBit, Uint16(s.bits_stored - 1));
    ds->putAndInsertUint16(DCM_PixelRepresentation, s.signed_pixels ? 1 : 0);
    // declared_frames can force a NumberOfFrames that differs from the frames actually written,
    // including on a single frame.
    if (s.frames > 1 || s.declared_frames)
        ds->putAndInsertString(DCM_NumberOfFrames,
                               std::to_string(s.declared_frames.value_or(s.frames)).c_str());
    // Points at FrameTime, one of the kept attributes, as the increment between frames.
    if (s.frames > 1) ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
    if (s.voi) {
        ds->putAndInsertString(DCM_WindowCenter, std::to_string(s.voi->first).c_str());
        ds->putAndInsertString(DCM_WindowWidth, std::to_string(s.voi->second).c_str());
        if (!s.voi_function.empty()) ds->putAndInsertString(DCM_VOILUTFunction, s.voi_function.c_str());
    }
    // The overlay lives in the pixel samples themselves. Group 6000 carries rows, columns, type G,
    // origin (1,1), the frame count and first frame (0015, 0051), BitsAllocated equal to the
    // image's, and bit position `bit`.
    if (s.embedded_overlay) {
        const auto &o = *s.embedded_overlay;
        ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0010), Uint16(s.h));
        ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0011), Uint16(s.w));
        ds->putAndInsertString(DcmTagKey(0x6000, 0x0040), "G");
        const Sint16 origin[2] = {1, 1};
        ds->putAndInsertSint16Array(DcmTagKey(0x6000, 0x0050), origin, 2);
        ds->putAndInsertString(DcmTagKey(0x6000, 0x0015), std::to_string(o.frames).c_str());
        ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0051), Uint16(o.origin));
        ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0100), Uint16(s.bits_alloc));
        ds->putAndInsertUint16(DcmTagKey(0x6000, 0x0102), Uint16(o.bit));
    }
    if (s.padding) ds->putAndInsertUint16(DCM_PixelPaddingValue, *s.padding);
    if (s.voi_lut) {
        DcmItem *lut = nullptr;
        check(ds->findOrCreateSequenceItem(DCM_VOILUTSequence, lut, -2), "VOI LUT");
        // The descriptor is the entry count, the first mapped value and the bit depth. The entry
        // count comes from voi_lut_data.size().
        const Uint16 desc[3] = {Uint16(s.voi_lut_data.size()), Uint16(s.voi_lut->first),
                                Uint16(s.voi_lut->second)};
        check(lut->putAndInsertUint16Array(DCM_LUTDescriptor, desc, 3), "LUT descriptor");
        check(
            lut->putAndInsertUint16Array(DCM_LUTData, s.voi_lut_data.data(), unsigned(s.voi_lut_data.size())),
            "LUT data");
    }
    if (s.rescale) {
        ds->putAndInsertString(DCM_RescaleSlope, std::to_string(s.rescale->first).c_str());
        ds->putAndInsertString(DCM_RescaleIntercept, std::to_string(s.rescale->second).c_str());
    }
    if (s.photometric == "PALETTE COLOR") {
        // The palette descriptors are 256 entries from 0 at 16 bits, so lut_r, lut_g and lut_b
        // must each hold at least 256 values.
        const Uint16 desc[3] = {256, 0, 16};
        for (const DcmTagKey &t :
             {DCM_RedPaletteColorLookupTableDescriptor, DCM_GreenPaletteColorLookupTableDescriptor,
              DCM_BluePaletteColorLookupTableDescriptor})
            check(ds->putAndInsertUint16Array(t, desc, 3), "lut descriptor");
        check(ds->putAndInsertUint16Array(DCM_RedPaletteColorLookupTableData, s.lut_r.data(), 256), "lut");
        check(ds->putAndInsertUint16Array(DCM_GreenPaletteColorLookupTableData, s.lut_g.data(), 256), "lut");
        check(ds->putAndInsertUint16Array(DCM_BluePaletteColorLookupTableData, s.lut_b.data(), 256), "lut");
    }

    E_TransferSyntax xfer = EXS_LittleEndianExplicit;
    if (!s.xfer_uid.empty()) {
        // Encapsulated data that no decoder here understands.
        xfer = DcmXfer(s.xfer_uid.c_str()).getXfer();
        // The xfer_uid branch writes one fixed 16-byte fragment with no offset table, whatever
        // `samples` holds. It ignores frames, j2k and the compression flags.
        insert_fragments(ds, xfer, {{0xff, 0x4f, 0xff, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}, 1,
                         false);
    } else if (s.j2k != DicomSpec::J2k::none) {
        const bool lossy = s.j2k == DicomSpec::J2k::lossy;
        xfer = lossy ? EXS_JPEG2000 : EXS_JPEG2000LosslessOnly;
        // This replaces the photometric interpretation written above, matching the component
        // transform applied by encode_j2k.
        if (s.spp == 3) ds->putAndInsertString(DCM_PhotometricInterpretation, lossy ? "YBR_ICT" : "YBR_RCT");
        std::vector<std::vector<uint8_t>> frames;
        for (int f = 0; f < s.frames; ++f) frames.push_back(encode_j2k(s, f));
        insert_fragments(ds, xfer, frames, s.j2k_fragments, s.j2k_offset_table);
    } else {
        std::vector<uint8_t> bytes;
        // Native samples are written low byte first. At 8 bits only the low byte of each value is
        // kept.
        for (uint16_t v : s.samples) {
            bytes.push_back(uint8_t(v));
            if (s.bits_alloc == 16) bytes.push_back(uint8_t(v >> 8));
        }
        // resize truncates the data, or extends it with zeros, before the even-length padding
        // below.
        if (s.pixel_bytes) bytes.resize(*s.pixel_bytes);
        if (bytes.size() % 2) bytes.push_back(0);
        if (s.bits_alloc == 16)
            check(ds->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16 *>(bytes.data()),
                                              unsigned(bytes.size() / 2)),
                  "pixels");
        else
            check(ds->putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(bytes.size())), "pixels");
        // DCMTK re-encodes the native pixels in memory. Codecs must be registered before
        // chooseRepresentation can find them. When several flags are set, each later block also
        // sets xfer, so the last one that ran decides the saved syntax.
        if (s.rle) {
            DcmRLEEncoderRegistration::registerCodecs();
            check(ds->chooseRepresentation(EXS_RLELossless, nullptr), "RLE encoding");
            xfer = EXS_RLELossless;
        }
        if (s.jpeg_lossless) {
            DJEncoderRegistration::registerCodecs();
            DJ_RPLossless params;
            check(ds->chooseRepresentation(EXS_JPEGProcess14SV1, &params), "JPEG encoding");
            xfer = EXS_JPEGProcess14SV1;
        }
        if (s.jpeg_baseline) {
            DJEncoderRegistration::registerCodecs();
            DJ_RPLossy params(90);
            check(ds->chooseRepresentation(EXS_JPEGProcess1, &params), "JPEG encoding");
            xfer = EXS_JPEGProcess1;
        }
        // Deflate changes only the syntax the file is saved in; the data set stays native.
        if (s.deflated) xfer = EXS_DeflatedLittleEndianExplicit;
    }
    // Omission runs after everything else, so it can remove any attribute written above, required
    // ones included.
    for (const auto &[group, element] : s.omit) ds->findAndDeleteElement(DcmTagKey(group, element));
    check(ff.saveFile(path.c_str(), xfer), "save");
    // DCMTK writes a 128-byte preamble before "DICM". Its first 8 bytes are replaced by a
    // little-endian TIFF header, and the rest of the file is left unchanged.
    if (s.tiff_preamble) {
        // A file that is also a TIFF: the preamble is the TIFF's header.
        std::vector<uint8_t> b = cli_test::read_bytes(path);
        const uint8_t tiff[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        std::copy(tiff, tiff + 8, b.begin());
        cli_test::write_bytes(path, b);
    }
}

void write_dataset_only(const std::string &from, const std::string &to, BareSyntax syntax) {
    DcmFileFormat ff;
    check(ff.loadFile(from.c_str()), "load");
    const E_TransferSyntax xfer = syntax == BareSyntax::implicit_little   ? EXS_LittleEndianImplicit
                                  : syntax == BareSyntax::explicit_little ? EXS_LittleEndianExplicit
                                                                          : EXS_BigEndianExplicit;
    // Saving the data set rather than the file format writes no preamble and no meta header.
    check(ff.getDataset()->saveFile(to.c_str(), xfer), "save data set");
}

std::string dicom_attribute(const std::string &path, uint16_t group, uint16_t element, long index) {
    DcmFileFormat ff;
    check(ff.loadFile(path.c_str()), "load");
    OFString v;
    DcmDataset *ds = ff.getDataset();
    // Search the meta header too (its UIDs must match the data set's).
    DcmItem *where = group == 0x0002 ? static_cast<DcmItem *>(ff.getMetaInfo()) : ds;
    // A negative index returns every value joined by backslashes. An absent attribute gives an
    // empty string in both forms.
    if (index < 0)
        return where->findAndGetOFStringArray(DcmTagKey(group, element), v).good() ? v.c_str() : "";
    return where->findAndGetOFString(DcmTagKey(group, element), v, unsigned(index)).good() ? v.c_str() : "";
}

std::vector<uint8_t> dicom_pixels(const std::string &path) {
    DcmFileFormat ff;
    check(ff.loadFile(path.c_str()), "load");
    const Uint8 *p = nullptr;
    unsigned long n = 0;
    // Throws when PixelData is absent or cannot be read as bytes.
    check(ff.getDataset()->findAndGetUint8Array(DCM_PixelData, p, &n), "pixel data");
    return {p, p + n};
}

std::vector<uint16_t> dicom_words(const std::string &path, uint16_t group, uint16_t element) {
    DcmFileFormat ff;
    check(ff.loadFile(path.c_str()), "load");
    const Uint16 *p = nullptr;
    unsigned long n = 0;
    // Unlike dicom_pixels, an absent or empty element yields an empty vector instead of throwing.
    if (ff.getDataset()->findAndGetUint16Array(DcmTagKey(group, element), p, &n).bad() || !p) return {};
    return {p, p + n};
}

// (0002,0010) is the meta header's transfer syntax UID.
std::string dicom_xfer(const std::string &path) { return dicom_attribute(path, 0x0002, 0x0010); }

void write_tiff(const std::string &path, int w, int h, int frames, int spp, int bits,
                const std::vector<uint16_t> &samples, bool min_is_white) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) throw std::runtime_error("cannot create " + path);
    // A row holds w·spp samples, so `samples` is frame, then row, then interleaved samples.
    const size_t row = size_t(w) * spp;
    for (int f = 0; f < frames; ++f) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     spp >= 3       ? PHOTOMETRIC_RGB
                     : min_is_white ? PHOTOMETRIC_MINISWHITE
                                    : PHOTOMETRIC_MINISBLACK);
        if (spp == 2 || spp == 4) {  // the last sample is unassociated alpha
            const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
        }
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        // Strips of 7 rows leave a short last strip: 40 rows give five strips of 7 and one of 5.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        // 16-bit samples take two bytes each, copied in host byte order. Any other `bits` value is
        // written as 8-bit.
        std::vector<uint8_t> line(row * (bits / 8));
        for (int y = 0; y < h; ++y) {
            for (size_t i = 0; i < row; ++i) {
                const uint16_t v = samples[(size_t(f) * h + y) * row + i];
                if (bits == 8)
                    line[i] = uint8_t(v);
                else
                    std::memcpy(&line[2 * i], &v, 2);
            }
            if (TIFFWriteScanline(t, line.data(), uint32_t(y), 0) < 0) throw std::runtime_error("TIFF write");
        }
        // Each frame ends its own directory, making one page per frame.
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

// The frame is taken by value and returned after spfilter2 has worked on its buffer. `packed` is a
// scratch second buffer that is thrown away. The arguments are the tool's standard preset, with
// the row stride equal to w.
std::vector<uint8_t> filtered(std::vector<uint8_t> frame, int w, int h) {
    std::vector<uint8_t> packed(frame.size());
    spfilter2(frame.data(), packed.data(), w, w, h, 24, 0.2, 32.0, 0.5, 0, 5, 6);
    return frame;
}

std::vector<uint8_t> filtered(std::vector<uint8_t> frame, int w, int h, const uint8_t *coloured) {
    // The mask is the whole frame with every pixel marked in `coloured` removed.
    const calvane::region::Mask m =
        calvane::region::without_colour(calvane::region::full_mask(w, h), coloured);
    // filter_in_region runs the callback on a buffer of size bw×bh, with the same spfilter2
    // settings as the plain overload.
    calvane::region::filter_in_region(frame.data(), w, w, h, m, [](uint8_t *px, int bw, int bh) {
        std::vector<uint8_t> packed(size_t(bw) * size_t(bh));
        spfilter2(px, packed.data(), bw, bw, bh, 24, 0.2, 32.0, 0.5, 0, 5, 6);
    });
    return frame;
}

cli_test::RunResult run_tool_standard(std::vector<std::string> args) {
    // Only the filter subcommand gets the preset and region. They are inserted right after it, so
    // the caller's paths and options still follow.
    if (!args.empty() && args[0] == "filter")
        args.insert(args.begin() + 1, {"--preset", "standard", "--region", "full"});
    return cli_test::run_tool(args);
}

}  // namespace io_test
