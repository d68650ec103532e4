// Damaged files of every format: bytes changed or cut anywhere must give
// either a stack or an io::Error, never a crash, a hang or another
// exception (run under ASan/UBSan in CI, this is where a reader's faults
// show).
#include <gtest/gtest.h>

#include "calvane_io.hpp"
#include "cli_helpers.hpp"
#include "fixtures.hpp"
#include "testframes.hpp"

using namespace io_test;
using cli_test::read_bytes;
using cli_test::TempDir;
using cli_test::write_bytes;
namespace io = calvane::io;

namespace {

// Reads each of the seven fixtures 150 times, damaged a different way each time. A read passes
// only by returning a stack whose grey buffer holds exactly frames times frame_pixels samples, or
// by throwing io::Error. Any other exception escapes the try and fails the test.
TEST(Mutation, DamagedFilesGiveAnErrorOrAStack) {
    TempDir dir;
    const int w = 24, h = 20;
    std::vector<uint16_t> cine;
    // Concatenates three speckle frames with seeds 60, 61 and 62, giving 3 x 24 x 20 = 1440
    // samples.
    for (uint32_t f = 0; f < 3; ++f) {
        const auto fr = calvane_test::speckle_frame(w, h, 60 + f);
        cine.insert(cine.end(), fr.begin(), fr.end());
    }
    // One fixture per reader and per decoder behind it.
    std::vector<std::string> files;
    {
        // Narrowing the uint16 samples to bytes loses nothing, because speckle_frame yields byte
        // values.
        std::vector<uint8_t> grey(cine.begin(), cine.end());
        write_bytes(dir.file("cine.pgm"), io::encode(io::make_grey_stack(w, h, 3, grey), io::Format::pgm));
        // Keeps only the first frame's 480 samples for the single-frame PNG.
        grey.resize(size_t(w) * h);
        write_bytes(dir.file("one.png"), io::encode(io::make_grey_stack(w, h, 1, grey), io::Format::png));
        files = {"cine.pgm", "one.png"};
    }
    write_tiff(dir.file("cine.tif"), w, h, 3, 1, 8, cine);
    files.push_back("cine.tif");
    DicomSpec rle;
    rle.w = w;
    rle.h = h;
    rle.frames = 3;
    rle.samples = cine;
    rle.rle = true;
    write_dicom(dir.file("rle.dcm"), rle);
    DicomSpec deep = rle;
    deep.rle = false;
    deep.bits_alloc = 16;
    deep.bits_stored = 12;
    // Byte samples times 9 reach at most 255 x 9 = 2295, which stays within the 4095 that 12
    // stored bits allow.
    for (uint16_t &v : deep.samples) v = uint16_t(v * 9);
    write_dicom(dir.file("deep.dcm"), deep);
    DicomSpec jpeg = rle;
    jpeg.rle = false;
    jpeg.jpeg_lossless = true;
    write_dicom(dir.file("jpeg.dcm"), jpeg);
    // Copies the JPEG spec and clears jpeg_lossless, so that j2k is the only encoding flag left
    // on.
    DicomSpec j2k = jpeg;
    j2k.jpeg_lossless = false;
    j2k.j2k = DicomSpec::J2k::lossless;
    j2k.j2k_fragments = 2;
    j2k.j2k_offset_table = true;
    write_dicom(dir.file("j2k.dcm"), j2k);
    files.insert(files.end(), {"rle.dcm", "deep.dcm", "jpeg.dcm", "j2k.dcm"});

    // A fixed seed repeats the same positions and byte values on every run, so a failure named by
    // the trace below can be reproduced.
    calvane_test::Rng rng(12345);
    size_t errors = 0, stacks = 0;
    for (const std::string &name : files) {
        const std::vector<uint8_t> good = read_bytes(dir.file(name));
        for (int k = 0; k < 150; ++k) {
            std::vector<uint8_t> bad = good;
            // at always lies below the size, so cutting at 0 leaves an empty file.
            const size_t at = rng.next() % bad.size();
            // Cycling on k % 3 gives each file 50 mutations of each kind.
            switch (k % 3) {
                case 0: bad[at] = uint8_t(rng.next()); break;  // one byte changed
                case 1: bad.resize(at); break;                 // cut short
                case 2:
                    // The bound stops the run of 0xff bytes at the end of the file; for example,
                    // at = size - 3 changes only 3 bytes.
                    for (size_t i = at; i < std::min(bad.size(), at + 8); ++i) bad[i] = 0xff;
                    break;
            }
            // Every mutation overwrites the same m_<name> path, which keeps the fixture's
            // extension.
            const std::string path = dir.file("m_" + name);
            write_bytes(path, bad);
            SCOPED_TRACE(name + " mutation " + std::to_string(k) + " at " + std::to_string(at));
            try {
                const io::Stack s = io::read(path);
                ASSERT_EQ(s.grey.size(), s.frame_pixels() * size_t(s.frames));
                ++stacks;
            } catch (const io::Error &) {
                ++errors;
            }
        }
    }
    // Both counters must be above zero, which shows the damage neither always fails nor always
    // goes unnoticed.
    EXPECT_GT(errors, 0u);
    EXPECT_GT(stacks, 0u);
}

}  // namespace
