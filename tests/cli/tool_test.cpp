// The built `calvane` program as a user runs it: results, messages, exit
// status, and what is left on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "calvane.h"
#include "cli_helpers.hpp"
#include "demo.hpp"
#include "engines.hpp"
#include "imageio.hpp"
#include "phantom.hpp"
#include "presets.hpp"
#include "region.hpp"
#include "testframes.hpp"

using namespace calvane::cli;
using namespace cli_test;

namespace {

// What spfilter2 itself makes of an image with these arguments.
Image filtered_directly(Image img, int gradth, double edge, double sigma, double coeffexp, int mode,
                        int levels, int filtertype) {
    // img arrives by value, so the caller's image is untouched and the tests compare what
    // spfilter2 leaves in this copy's pixels; packed, of the same size, is passed as spfilter2's
    // second buffer and dropped on return.
    std::vector<uint8_t> packed(img.pixels.size());
    spfilter2(img.pixels.data(), packed.data(), img.width, img.width, img.height, gradth, edge, sigma,
              coeffexp, mode, levels, filtertype);
    return img;
}

// The settings the tool's auto preset takes for a one-frame image whose
// scan area is the whole frame.
calvane_settings estimated(const Image &img) {
    // The nullptr mask passed to the estimate below only matches what the tool does when the
    // automatic region covers every pixel; this check makes a bordered image fail loudly instead
    // of giving a quietly different expectation.
    EXPECT_EQ(calvane::region::auto_mask(img.pixels.data(), img.width, img.width, img.height).count(),
              img.pixels.size());
    // Value-initialised, so any field the estimate leaves alone reads as zero rather than garbage.
    calvane_settings s{};
    // A return of 0 is the success the expectation depends on.
    EXPECT_EQ(calvane_estimate_settings(img.pixels.data(), img.width, img.width, img.height, nullptr, &s), 0);
    return s;
}

// The defaults mode 0 and filter type 6 are what the first case below expects the tool to use when
// no option names them.
Image filtered_directly(const Image &img, const calvane_settings &s, int mode = 0, int filtertype = 6) {
    return filtered_directly(img, s.gradth, s.edge, s.sigma, s.coeffexp, mode, s.levels, filtertype);
}

// Five option sets, each run from both input formats into both output formats, give twenty runs
// that must all match spfilter2 byte for byte.
TEST(Tool, FilterWritesWhatSpfilter2Computes) {
    TempDir dir;
    // Speckle from edge to edge: the automatic region is the whole frame.
    const Image in = make_phantom(203, 151);
    // The same pixels in both formats, so one expected image per case serves both inputs.
    write_bytes(dir.file("in.pgm"), encode_pgm(in));
    write_bytes(dir.file("in.png"), encode_png(in));
    struct Case {
        std::vector<std::string> opts;
        Image expect;
    };
    // Estimated once here; the option cases below start from it and override single fields, just
    // as the tool's options override the preset or the estimate.
    const calvane_settings est = estimated(in);
    calvane_settings nine = est,
                     soft5 = calvane::presets::preset_settings(calvane::presets::Preset::soft, est);
    // Mirrors "--levels 9" in the fourth case, which leaves every other estimated setting as it
    // was.
    nine.levels = 9;
    // Mirrors "--sigma 5" after "--preset soft": a later option overrides that one field of the
    // preset.
    soft5.sigma = 5;
    const std::vector<Case> cases = {
        {{}, filtered_directly(in, est)},  // the default: the settings estimated from the image
        {{"--preset", "standard"},
         filtered_directly(in, 24, 0.2, 32, 0.5, 0, 5, 6)},  // the fixed settings of old
        {{"--mode", "2", "--levels=3", "--sigma", "7.5", "--gradth", "4", "--edge", "0", "--coeffexp",
          "-0.25", "--filtertype", "2"},
         filtered_directly(in, 4, 0.0, 7.5, -0.25, 2, 3, 2)},
        {{"--mode", "1", "--levels", "9", "--backend", "cpu"}, filtered_directly(in, nine, 1)},
        {{"--preset", "soft", "--sigma", "5"}, filtered_directly(in, soft5)},
    };
    // Every run overwrites the same two output files, so after the loop out.pgm holds the last
    // case's result, which the byte check after the loop relies on.
    for (size_t i = 0; i < cases.size(); ++i)
        for (const char *src : {"in.pgm", "in.png"})
            for (const char *dst : {"out.pgm", "out.PNG"}) {
                // Names the case index and file pair, so a failure shows which of the twenty runs
                // it came from.
                SCOPED_TRACE(std::to_string(i) + " " + src + " -> " + dst);
                std::vector<std::string> args{"filter", dir.file(src), dir.file(dst)};
                // Options follow the two paths, which the tool must accept.
                args.insert(args.end(), cases[i].opts.begin(), cases[i].opts.end());
                const RunResult r = run_tool(args);
                // An ASSERT leaves the whole test, not just this iteration, and prints the tool's
                // stderr.
                ASSERT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "");
                // "out.PNG" is expected to succeed, so the output extension is matched without
                // regard to case.
                const Image out = read_image(dir.file(dst));
                ASSERT_EQ(out.width, in.width);
                ASSERT_EQ(out.height, in.height);
                // Exact equality: the tool must add no rounding or format loss of its own, in PNG
                // or in PGM.
                EXPECT_EQ(out.pixels, cases[i].expect.pixels);
            }
    // Plain formats: the PGM output is exactly header + pixels, and the
    // written files carry the usual permissions, not the temp file's 0600.
    EXPECT_EQ(read_bytes(dir.file("out.pgm")), encode_pgm(cases.back().expect));
    // The umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat(dir.file("out.pgm").c_str(), &st), 0);
    // With a umask of 022, for example, the file must be 0644.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // Only the four named files may remain: every output went to its final name and no
    // intermediate file was left behind.
    EXPECT_EQ(dir.listing(),
              (std::vector<std::string>{"in.pgm", "in.png", "out.PNG", "out.pgm"}));  // no temp files
}

// IN and OUT name the same file, so the tool must have read all of it before the result takes its
// place.
TEST(Tool, FilterCanReplaceItsInput) {
    TempDir dir;
    const Image in = test_image(64, 48, 3);
    write_bytes(dir.file("a.png"), encode_png(in));
    // The standard preset's fixed settings keep the expectation independent of any estimate.
    ASSERT_EQ(run_tool({"filter", dir.file("a.png"), dir.file("a.png"), "--preset", "standard"}).status, 0);
    EXPECT_EQ(read_image(dir.file("a.png")).pixels, filtered_directly(in, 24, 0.2, 32, 0.5, 0, 5, 6).pixels);
}

// -o into the inputs' own folder: each file may replace itself (as IN OUT
// may), but never another input of the run that it has not yet been read:
// with --format png, a.pgm's output a.png would replace the input a.png.
TEST(Tool, BatchNeverReplacesAnotherInput) {
    TempDir dir;
    const Image pgm = test_image(64, 48, 7), png = test_image(64, 48, 8);
    write_bytes(dir.file("a.pgm"), encode_pgm(pgm));
    write_bytes(dir.file("a.png"), encode_png(png));
    // The folder is both the input list and -o, and --format png turns a.pgm's output name into
    // a.png, another input.
    const RunResult r =
        run_tool({"filter", dir.path, "-o", dir.path, "--format", "png", "--preset", "standard"});
    // Status 1, yet a.png below is still filtered into itself: the refused file does not stop the
    // rest of the run.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "calvane: '" + dir.file("a.pgm") + "': its output '" + dir.file("a.png") +
                         "' is another input of this run, which is never replaced\n");
    // The refused file's own input is untouched.
    EXPECT_EQ(read_bytes(dir.file("a.pgm")), encode_pgm(pgm));
    EXPECT_EQ(read_image(dir.file("a.png")).pixels, filtered_directly(png, 24, 0.2, 32, 0.5, 0, 5, 6).pixels);
    // No stray output or intermediate file appears for the refused a.pgm.
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"a.pgm", "a.png"}));
}

// A cine (PGM frames back to back) goes through libcalvane on several
// streams at once; every frame must still be what spfilter2 makes of it.
TEST(Tool, CineFramesAreWhatSpfilter2MakesOfEach) {
    TempDir dir;
    std::vector<uint8_t> cine;
    std::vector<Image> expect;
    // Twelve 131x77 frames written back to back form the cine; each is filtered separately for the
    // expectation.
    for (uint32_t i = 0; i < 12; ++i) {
        const Image frame = test_image(131, 77, 40 + i);
        const std::vector<uint8_t> pgm = encode_pgm(frame);
        cine.insert(cine.end(), pgm.begin(), pgm.end());
        // Without --preset the expectation is 24, 0.2, 32, 0.5, the values the first test gives
        // for "--preset standard", not a per-frame estimate.
        expect.push_back(filtered_directly(frame, 24, 0.2, 32, 0.5, 1, 4, 6));
    }
    write_bytes(dir.file("cine.pgm"), cine);
    const RunResult r =
        run_tool({"filter", dir.file("cine.pgm"), dir.file("out.pgm"), "--mode", "1", "--levels", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> want;
    for (const Image &e : expect) {
        const std::vector<uint8_t> pgm = encode_pgm(e);
        want.insert(want.end(), pgm.begin(), pgm.end());
    }
    // The output must be the filtered frames as PGMs back to back, in input order, whatever order
    // the streams finish in.
    EXPECT_EQ(read_bytes(dir.file("out.pgm")), want);
}

// Every failure: non-zero status, exactly one line on stderr naming the
// problem, nothing new on disk, and an existing OUT left as it was.
TEST(Tool, ErrorsGiveOneLineAndLeaveNoOutput) {
    TempDir dir;
    write_bytes(dir.file("in.pgm"), encode_pgm(test_image(40, 30, 1)));
    write_bytes(dir.file("small.pgm"), encode_pgm(test_image(15, 40, 1)));
    // The header declares 40x30 samples of one byte each, but only two data bytes follow.
    write_bytes(dir.file("cut.pgm"), {'P', '5', ' ', '4', '0', ' ', '3', '0', ' ', '2', '5', '5', ' ', 1, 2});
    // A .png name with content no decoder accepts: the input format is judged by content.
    write_bytes(dir.file("junk.png"), {'h', 'e', 'l', 'l', 'o'});
    // An existing OUT that every failing case naming it must leave as it was.
    write_bytes(dir.file("old.png"), {'o', 'l', 'd'});
    // A folder whose name passes the extension check, so only the folder test can reject it.
    ASSERT_EQ(mkdir(dir.file("dir.png").c_str(), 0755), 0);
    const std::string in = dir.file("in.pgm"), out = dir.file("out.png");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each message is a substring the single stderr line must contain.
    std::vector<Case> cases = {
        {{}, "missing command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"filter"}, "filter needs IN and OUT"},
        {{"filter", in}, "filter needs IN and OUT"},
        {{"filter", in, out, "extra.png"},
         "filter takes exactly IN and OUT (several files go into a folder: IN... -o OUTDIR)"},
        {{"filter", in, dir.path + "/"},
         "'" + dir.path + "/' is a folder: to filter into it, give -o " + dir.path + "/"},
        {{"filter", dir.file("missing.pgm"), out},
         "cannot open '" + dir.file("missing.pgm") + "': No such file"},
        {{"filter", dir.file("junk.png"), out}, "not a PNG, PGM, TIFF or DICOM image"},
        {{"filter", dir.file("cut.pgm"), out}, "truncated PGM data"},
        {{"filter", dir.file("small.pgm"), out}, "cannot be filtered in mode 0 (working size 15x40"},
        {{"filter", in, out, "--mode", "4"}, "cannot be filtered in mode 4 (working size 10x8"},
        {{"filter", in, dir.file("out.jpg")}, "must end in .png, .pgm, .tif, .tiff or .dcm"},
        {{"filter", in, dir.file("nodir/out.png")}, "cannot create a file in"},
        {{"filter", in, dir.file("dir.png")},
         "'" + dir.file("dir.png") + "' is a folder: to filter into it, give -o"},
        {{"filter", in, dir.file("old.png"), "--levels", "x"},
         "option --levels needs an integer in 0..9, got 'x'"},
        {{"filter", dir.file("junk.png"), dir.file("old.png")}, "not a PNG, PGM, TIFF or DICOM image"},
        {{"filter", in, out, "--levels", "10"}, "option --levels needs an integer in 0..9, got '10'"},
        {{"filter", in, out, "--mode", "5"}, "option --mode needs an integer in 0..4"},
        {{"filter", in, out, "--mode", "1.5"}, "option --mode needs an integer"},
        {{"filter", in, out, "--filtertype", "4"}, "option --filtertype needs 2 or 6, got '4'"},
        {{"filter", in, out, "--sigma", "nan"}, "option --sigma needs a number"},
        {{"filter", in, out, "--sigma", "-1"}, "option --sigma needs a number in 0..1e+06, got '-1'"},
        {{"filter", in, out, "--edge", ""}, "option --edge needs a number"},
        {{"filter", in, out, "--gradth", "99999999999"}, "option --gradth needs an integer"},
        {{"filter", in, out, "--sigma"}, "option --sigma needs a value"},
        {{"filter", in, out, "--colour"}, "unknown option '--colour'"},
        {{"filter", in, out, "--size", "64x64"}, "unknown option '--size'"},
        {{"filter", in, out, "--backend", "nosuch"}, "unknown back-end 'nosuch' (available: cpu"},
        {{"filter", in, out, "--variant", "xyz"}, "variant 'xyz' is not available with the cpu back-end"},
        // Settings the engine would not apply, which -v and a DICOM output would otherwise name.
        {{"filter", in, out, "--variant", "pdi", "--mode", "2"},
         "--backend cpu --variant pdi filters mode 2 as mode 0 (at full resolution); choose --mode 0 or 1"},
        {{"compare", in, out, "--variant", "m", "--mode", "4"}, "--variant m filters mode 4 as mode 0"},
        {{"compare", in, in}, "compare would replace its input '" + in + "' with the side-by-side picture"},
        {{"demo"}, "demo needs OUTDIR"},
        {{"demo", dir.file("d"), "--size", "640"}, "option --size needs WIDTHxHEIGHT"},
        {{"demo", dir.file("d"), "--size", "8x8"}, "option --size needs an integer in 16..4096, got '8'"},
        {{"demo", dir.file("d"), "--runs", "0"}, "option --runs needs an integer in 1..1000"},
        {{"demo", dir.file("in.pgm")}, "'" + dir.file("in.pgm") + "' is not a directory"},
    };
#ifdef CALVANE_CLI_OPENCL
    // OpenCL-only cases: settings that back-end would not apply are refused up front.
    cases.push_back({{"filter", in, out, "--backend", "opencl", "--filtertype", "2"},
                     "--backend opencl always runs the 16-tap filter: --filtertype 2 would not be applied"});
    cases.push_back({{"filter", in, out, "--backend", "opencl", "--mode", "3"}, "choose --mode 0, 1 or 2"});
#endif
    // Snapshot the folder so each case can prove it created and removed nothing.
    const auto before = dir.listing();
    for (const auto &c : cases) {
        std::string cmdline;
        for (const auto &a : c.args) cmdline += a + " ";
        SCOPED_TRACE(cmdline);
        const RunResult r = run_tool(c.args);
        EXPECT_NE(r.status, 0);
        // run_tool reports -1 when the process did not exit normally, so a crash is told apart
        // from a clean failure.
        EXPECT_NE(r.status, -1) << "did not exit normally";
        // The prefix must begin stderr, at offset 0.
        EXPECT_EQ(r.err.find("calvane: "), 0u) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Exactly one newline means exactly one line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(dir.listing(), before);
    }
    // The folder listing alone cannot show that a file's bytes stayed the same, so old.png's
    // contents are checked too.
    EXPECT_EQ(read_bytes(dir.file("old.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// compare maps deeper samples to 8 bits as filter does: through --window
// when given. Its left half is the windowed frame, its right half the frame
// `filter --window` writes.
TEST(Tool, CompareTakesTheWindowOfFilter) {
    TempDir dir;
    const int w = 64, h = 48;
    const Image base = test_image(w, h, 9);
    // A maxval of 4095 makes each sample two bytes, most significant first.
    std::string header = "P5 " + std::to_string(w) + " " + std::to_string(h) + " 4095\n";
    std::vector<uint8_t> pgm(header.begin(), header.end());
    for (uint8_t v : base.pixels) {  // 12-bit samples, big-endian
        // 1000 + 8v spans 1000 to 3040; the window 1200:2000 takes v = 25 to 1200 and v = 125 to
        // 2000, so both ends of the window are crossed.
        const int s = 1000 + 8 * v;
        pgm.push_back(uint8_t(s >> 8));
        pgm.push_back(uint8_t(s & 255));
    }
    write_bytes(dir.file("deep.pgm"), pgm);
    // "--region full" and the standard preset keep both runs independent of any estimate, so only
    // the window can separate them.
    const std::vector<std::string> opts{"--window", "1200:2000", "--preset", "standard", "--region", "full"};
    std::vector<std::string> cargs{"compare", dir.file("deep.pgm"), dir.file("cmp.png")},
        fargs{"filter", dir.file("deep.pgm"), dir.file("filtered.pgm")};
    cargs.insert(cargs.end(), opts.begin(), opts.end());
    fargs.insert(fargs.end(), opts.begin(), opts.end());
    const RunResult c = run_tool(cargs), f = run_tool(fargs);
    ASSERT_EQ(c.status, 0) << c.err;
    ASSERT_EQ(f.status, 0) << f.err;
    // compare reports on stdout which window it applied.
    EXPECT_NE(c.out.find("through the window 1200:2000 (--window)"), std::string::npos) << c.out;
    calvane::io::ReadOptions ro;
    ro.window = calvane::io::Window{1200, 2000};
    // The left half is checked against the library's own read through the same window.
    const calvane::io::Stack windowed = calvane::io::read(dir.file("deep.pgm"), ro);
    const Image filtered = read_image(dir.file("filtered.pgm")), cmp = read_image(dir.file("cmp.png"));
    // The rows above the two pictures; at least nine must be there.
    const int band = cmp.height - h;
    ASSERT_GT(band, 8);
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = &cmp.pixels[size_t(band + y) * size_t(cmp.width)];
        ASSERT_TRUE(std::equal(row, row + w, windowed.frame(0) + size_t(y) * w)) << "left, row " << y;
        // The right half starts after the left picture and kSideBySideGap columns.
        ASSERT_TRUE(std::equal(row + w + kSideBySideGap, row + 2 * w + kSideBySideGap,
                               &filtered.pixels[size_t(y) * w]))
            << "right, row " << y;
    }
}

TEST(Tool, HelpPrintsUsage) {
    // All three spellings must print the usage on stdout and exit 0.
    for (const char *h : {"help", "--help", "-h"}) {
        const RunResult r = run_tool({h});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("usage: calvane filter IN OUT"), std::string::npos);
        EXPECT_NE(r.out.find("--filtertype N"), std::string::npos);
        EXPECT_NE(r.out.find("--size WxH"), std::string::npos);
    }
    // "--help" after a command also succeeds.
    EXPECT_EQ(run_tool({"filter", "--help"}).status, 0);
}

TEST(Tool, DemoWritesItsThreeImages) {
    TempDir dir;
    // A path two levels deep that does not exist yet: demo must create it.
    const std::string outdir = dir.file("new/nested");
    const RunResult r = run_tool({"demo", outdir, "--size", "160x120", "--runs", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Image phantom = read_image(outdir + "/phantom.png");
    const Image filtered = read_image(outdir + "/filtered.png");
    const Image compare = read_image(outdir + "/compare.png");
    EXPECT_EQ(phantom.width, 160);
    EXPECT_EQ(phantom.height, 120);
    // The demo filters with the estimated settings and default mode, and estimated() also checks
    // that the phantom's automatic region is the whole frame.
    EXPECT_EQ(filtered.pixels, filtered_directly(phantom, estimated(phantom)).pixels);
    EXPECT_EQ(compare.height, 120);
    // Wider than 320, two 160-wide pictures plus a gap.
    EXPECT_GT(compare.width, 320);
    // The height is 120 with no band above it, so the first pixel is the phantom's top-left pixel.
    EXPECT_EQ(compare.pixels[0], phantom.pixels[0]);
    // The last pixel of the top row is the filtered image's last pixel of row 0, index 159.
    EXPECT_EQ(compare.pixels[compare.width - 1], filtered.pixels[159]);
    for (const char *line : {"160x120", "time:", "median of 2 runs", "speckle SNR:", "phantom.png"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find("code path " + cpu_code_path_name()), std::string::npos) << r.out;
}

}  // namespace

#ifdef CALVANE_CLI_OPENCL
// The OpenCL back-end through the tool agrees with the CPU reference within
// the shared tolerance table (levels up to 9 with the 16-tap filter).
TEST(Tool, OpenclBackendAgreesWithTheCpuLibrary) {
    TempDir dir;
    const Image in = test_image(160, 120, 5);
    write_bytes(dir.file("in.pgm"), encode_pgm(in));
    const RunResult r =
        run_tool({"filter", dir.file("in.pgm"), dir.file("out.pgm"), "--backend", "opencl", "--levels", "4",
                  "--sigma", "8", "--gradth", "4", "--edge", "0.2", "--coeffexp", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image out = read_image(dir.file("out.pgm"));
    // The CPU reference uses the same settings with mode 0 and filter type 6, and is compared
    // within bytes_close's tolerance, not byte for byte.
    const Image ref = filtered_directly(in, 4, 0.2, 8, 0.5, 0, 4, 6);
    ASSERT_EQ(out.pixels.size(), ref.pixels.size());
    EXPECT_TRUE(calvane_test::bytes_close(out.pixels.data(), ref.pixels.data(), ref.pixels.size()));
}
#endif
