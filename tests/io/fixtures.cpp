#include "fixtures.hpp"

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
#include <tiffio.h>

#include <cstring>
#include <stdexcept>

#include "calvane.h"

namespace io_test {

const char *const kStudyUid = "1.2.826.0.1.3680043.2.1125.1.11";
const char *const kSeriesUid = "1.2.826.0.1.3680043.2.1125.1.12";
const char *const kInstanceUid = "1.2.826.0.1.3680043.2.1125.1.13";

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

void check(const OFCondition &c, const char *what) {
    if (c.bad()) throw std::runtime_error(std::string(what) + ": " + c.text());
}

}  // namespace

void write_dicom(const std::string &path, const DicomSpec &s) {
    DcmFileFormat ff;
    DcmDataset *ds = ff.getDataset();
    check(ds->putAndInsertString(DCM_SOPClassUID, s.frames > 1 ? UID_UltrasoundMultiframeImageStorage
                                                               : UID_UltrasoundImageStorage),
          "class");
    check(ds->putAndInsertString(DCM_SOPInstanceUID, kInstanceUid), "instance");
    check(ds->putAndInsertString(DCM_SeriesInstanceUID, kSeriesUid), "series");
    check(ds->putAndInsertString(DCM_ImageType, "ORIGINAL\\PRIMARY\\ABDOMINAL"), "type");
    for (const KeptAttribute &a : kept_attributes())
        check(ds->putAndInsertString(DcmTagKey(a.group, a.element), a.value), a.name);
    // Ultrasound regions: a sequence that must come through unchanged.
    DcmItem *region = nullptr;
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
    ds->putAndInsertUint16(DCM_HighBit, Uint16(s.bits_stored - 1));
    ds->putAndInsertUint16(DCM_PixelRepresentation, s.signed_pixels ? 1 : 0);
    if (s.frames > 1 || s.declared_frames)
        ds->putAndInsertString(DCM_NumberOfFrames,
                               std::to_string(s.declared_frames.value_or(s.frames)).c_str());
    if (s.frames > 1) ds->putAndInsertTagKey(DCM_FrameIncrementPointer, DCM_FrameTime);
    if (s.voi) {
        ds->putAndInsertString(DCM_WindowCenter, std::to_string(s.voi->first).c_str());
        ds->putAndInsertString(DCM_WindowWidth, std::to_string(s.voi->second).c_str());
    }
    if (s.rescale) {
        ds->putAndInsertString(DCM_RescaleSlope, std::to_string(s.rescale->first).c_str());
        ds->putAndInsertString(DCM_RescaleIntercept, std::to_string(s.rescale->second).c_str());
    }
    if (s.photometric == "PALETTE COLOR") {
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
        auto *pixel = new DcmPixelData(DCM_PixelData);
        auto *seq = new DcmPixelSequence(DcmTag(DCM_PixelData, EVR_OB));
        seq->insert(new DcmPixelItem(DcmTag(DCM_Item, EVR_OB)));  // empty offset table
        auto *frag = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
        const Uint8 junk[16] = {0xff, 0x4f, 0xff, 0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        frag->putUint8Array(junk, 16);
        seq->insert(frag);
        pixel->putOriginalRepresentation(xfer, nullptr, seq);
        check(ds->insert(pixel, true), "pixel data");
    } else {
        std::vector<uint8_t> bytes;
        for (uint16_t v : s.samples) {
            bytes.push_back(uint8_t(v));
            if (s.bits_alloc == 16) bytes.push_back(uint8_t(v >> 8));
        }
        if (s.pixel_bytes) bytes.resize(*s.pixel_bytes);
        if (bytes.size() % 2) bytes.push_back(0);
        if (s.bits_alloc == 16)
            check(ds->putAndInsertUint16Array(DCM_PixelData, reinterpret_cast<const Uint16 *>(bytes.data()),
                                              unsigned(bytes.size() / 2)),
                  "pixels");
        else
            check(ds->putAndInsertUint8Array(DCM_PixelData, bytes.data(), unsigned(bytes.size())), "pixels");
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
        if (s.deflated) xfer = EXS_DeflatedLittleEndianExplicit;
    }
    check(ff.saveFile(path.c_str(), xfer), "save");
    if (s.tiff_preamble) {
        // A file that is also a TIFF: the preamble is the TIFF's header.
        std::vector<uint8_t> b = cli_test::read_bytes(path);
        const uint8_t tiff[8] = {'I', 'I', 42, 0, 8, 0, 0, 0};
        std::copy(tiff, tiff + 8, b.begin());
        cli_test::write_bytes(path, b);
    }
}

std::string dicom_attribute(const std::string &path, uint16_t group, uint16_t element, long index) {
    DcmFileFormat ff;
    check(ff.loadFile(path.c_str()), "load");
    OFString v;
    DcmDataset *ds = ff.getDataset();
    // Search the meta header too (its UIDs must match the data set's).
    DcmItem *where = group == 0x0002 ? static_cast<DcmItem *>(ff.getMetaInfo()) : ds;
    if (index < 0)
        return where->findAndGetOFStringArray(DcmTagKey(group, element), v).good() ? v.c_str() : "";
    return where->findAndGetOFString(DcmTagKey(group, element), v, unsigned(index)).good() ? v.c_str() : "";
}

std::vector<uint8_t> dicom_pixels(const std::string &path) {
    DcmFileFormat ff;
    check(ff.loadFile(path.c_str()), "load");
    const Uint8 *p = nullptr;
    unsigned long n = 0;
    check(ff.getDataset()->findAndGetUint8Array(DCM_PixelData, p, &n), "pixel data");
    return {p, p + n};
}

std::string dicom_xfer(const std::string &path) { return dicom_attribute(path, 0x0002, 0x0010); }

void write_tiff(const std::string &path, int w, int h, int frames, int spp, int bits,
                const std::vector<uint16_t> &samples, bool min_is_white) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (!t) throw std::runtime_error("cannot create " + path);
    const size_t row = size_t(w) * spp;
    for (int f = 0; f < frames; ++f) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC,
                     spp == 3       ? PHOTOMETRIC_RGB
                     : min_is_white ? PHOTOMETRIC_MINISWHITE
                                    : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 7);
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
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
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
}

std::vector<uint8_t> filtered(std::vector<uint8_t> frame, int w, int h) {
    std::vector<uint8_t> packed(frame.size());
    spfilter2(frame.data(), packed.data(), w, w, h, 24, 0.2, 32.0, 0.5, 0, 5, 6);
    return frame;
}

cli_test::RunResult run_tool_standard(std::vector<std::string> args) {
    if (!args.empty() && args[0] == "filter")
        args.insert(args.begin() + 1, {"--preset", "standard", "--region", "full"});
    return cli_test::run_tool(args);
}

}  // namespace io_test
