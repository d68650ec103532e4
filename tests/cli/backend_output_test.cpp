// What the tool prints and leaves behind around the back-end libraries: its
// standard output carries only its own report (the GPU libraries' lines go
// to standard error), a failing back-end is named in the tool's own words
// after the library's lines, and a demo that fails creates nothing. Also the
// colour-flow demo, which must filter signed velocities rather than the
// greyscale phantom.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>

#include "calvane.h"
#include "cli_helpers.hpp"
#include "engines.hpp"
#include "imageio.hpp"
#include "phantom.hpp"

using namespace calvane::cli;
using namespace cli_test;

namespace {

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// The demo's report: every line starts with one of its labels.
void expect_only_the_report(const std::string &out) {
    static const char *labels[] = {"phantom:",    "back-end:",   "settings:",  "time:", "speckle SNR:",
                                   "lesion CNR:", "flow error:", "mean flow:", "wrote:"};
    for (const std::string &l : lines(out))
        EXPECT_TRUE(std::any_of(std::begin(labels), std::end(labels),
                                [&](const char *p) { return l.rfind(p, 0) == 0; }))
            << "not the tool's report: '" << l << "'";
}

// Overlapping guards (as from threads filtering side by side) redirect from
// the first one's start to the last one's end, and standard output is
// itself again afterwards; what C stdio buffered goes where it was written.
TEST(BackendOutput, RedirectionLastsWhileAnyGuardLives) {
    TempDir dir;
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1), saved_err = dup(2);
    const int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::printf("a");  // buffered before the first guard: still standard output
    {
        auto first = std::make_unique<StdoutToStderr>();
        std::printf("b");
        {
            const StdoutToStderr second;
            std::printf("c");
            first.reset();
            std::printf("d");
        }
    }
    std::printf("e");
    std::fflush(stdout);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    for (int fd : {saved_out, saved_err, out, err}) close(fd);
    const auto text = [&](const char *name) {
        const auto b = read_bytes(dir.file(name));
        return std::string(b.begin(), b.end());
    };
    EXPECT_EQ(text("out"), "ae");
    EXPECT_EQ(text("err"), "bcd");
}

struct FailingBackend {
    const char *name;
    std::vector<std::string> args, env;
    const char *library_line;  // printed by the library before the tool's line, or ""
    const char *tool_line;     // the tool's last line starts with this
};

std::vector<FailingBackend> failing_backends(const std::string &empty_dir) {
    std::vector<FailingBackend> v;
#ifdef CALVANE_CLI_OPENCL
    // The ICD loader finds no platform in an empty vendor folder.
    v.push_back({"opencl without a platform",
                 {"--backend", "opencl"},
                 {"OCL_ICD_VENDORS=" + empty_dir},
                 "Error: Failed to find OpenCL platform.",
                 "calvane: OpenCL back-end: no usable OpenCL CPU device or kernel program"});
#endif
#ifdef CALVANE_TEST_CUDA
    // These machines have no GPU: the runtime reports an old or missing driver.
    v.push_back({"cuda without a GPU",
                 {"--backend", "cuda"},
                 {},
                 "",
                 "calvane: CUDA back-end: no usable CUDA device ("});
#endif
    (void)empty_dir;
    return v;
}

TEST(BackendOutput, AFailingBackendIsNamedLastAndLeavesNothing) {
    TempDir dir, empty;
    const auto cases = failing_backends(empty.path);
    if (cases.empty()) GTEST_SKIP() << "no GPU back-end in this build";
    write_bytes(dir.file("in.pgm"), encode_pgm(make_phantom(64, 48)));
    for (const FailingBackend &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<std::string>> commands = {
            {"filter", dir.file("in.pgm"), dir.file("out.pgm")},
            {"demo", dir.file("new/nested"), "--size", "64x48", "--runs", "1"},
        };
        for (std::vector<std::string> args : commands) {
            args.insert(args.end(), c.args.begin(), c.args.end());
            const RunResult r = run_tool(args, c.env);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.out, "") << "standard output must carry only the tool's report";
            const auto err = lines(r.err);
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.back().rfind(c.tool_line, 0), 0u) << r.err;
            if (*c.library_line) {
                EXPECT_NE(std::find(err.begin(), err.end() - 1, c.library_line), err.end() - 1) << r.err;
            }
            EXPECT_EQ(dir.listing(), std::vector<std::string>{"in.pgm"})
                << args[0] << " left something behind";
        }
    }
}

#ifdef CALVANE_CLI_OPENCL
// The OpenCL library prints "Number of available platforms: N" on standard
// output on every call: the tool sends it to standard error.
TEST(BackendOutput, OpenclLibraryLinesGoToStandardError) {
    TempDir dir;
    write_bytes(dir.file("in.pgm"), encode_pgm(make_phantom(64, 48)));
    const RunResult f = run_tool({"filter", dir.file("in.pgm"), dir.file("out.pgm"), "--backend", "opencl"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find("Number of available platforms: "), std::string::npos) << f.err;

    const RunResult d =
        run_tool({"demo", dir.file("d"), "--size", "64x48", "--runs", "2", "--backend", "opencl"});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find("time:"), std::string::npos) << d.out;
    expect_only_the_report(d.out);
    EXPECT_NE(d.err.find("Number of available platforms: "), std::string::npos) << d.err;
}
#endif

// A demo whose images cannot be written removes what it staged and the
// folders it created. As root no permission stops a write, so the staged
// names are pushed past the longest path the system takes while the final
// names still fit.
TEST(BackendOutput, ADemoThatCannotWriteLeavesNoFolder) {
    TempDir dir;
    std::string out = dir.path;
    const size_t room = 4095 - std::string("/phantom.png").size();
    while (out.size() + 200 < room) out += "/" + std::string(199, 'd');
    out += "/" + std::string(room - out.size() - 1, 'e');
    ASSERT_LE(out.size() + std::string("/phantom.png").size(), 4095u);
    const RunResult r = run_tool({"demo", out, "--size", "64x48", "--runs", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(dir.listing().empty()) << "the demo left folders behind";
}

// The colour-flow variant filters a signed flow frame; its files are the
// bytes `filter --variant cfm` reads, and the result is what spfilter2cfm
// makes of them.
TEST(BackendOutput, ColourFlowDemoFiltersSignedVelocities) {
    TempDir dir;
    const RunResult r =
        run_tool({"demo", dir.file("cfm"), "--size", "160x120", "--runs", "1", "--variant", "cfm"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expect_only_the_report(r.out);
    EXPECT_NE(r.out.find("colour-flow"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("flow error:"), std::string::npos) << r.out;

    const Image phantom = read_image(dir.file("cfm/phantom.png"));
    const Image filtered = read_image(dir.file("cfm/filtered.png"));
    EXPECT_EQ(phantom.pixels, make_flow_phantom(160, 120).pixels);
    EXPECT_NE(phantom.pixels, make_phantom(160, 120).pixels);
    Image direct = phantom;
    std::vector<uint8_t> packed(direct.pixels.size());
    spfilter2cfm(direct.pixels.data(), packed.data(), 160, 160, 120, 24, 0.2, 32, 0.5, 0, 5, 6);
    EXPECT_EQ(filtered.pixels, direct.pixels);

    // The compare image shows velocity as grey around 128 (no flow).
    const Image compare = read_image(dir.file("cfm/compare.png"));
    EXPECT_EQ(compare.pixels[0], uint8_t(flow_value(phantom.pixels[0]) + 128));
}

// The flow phantom: both directions of flow with their laminar profiles, no
// flow outside the vessels apart from sparse weak noise.
TEST(FlowPhantom, VesselsCarryTheirSignedProfiles) {
    const int w = 320, h = 240;
    const Image img = make_flow_phantom(w, h);
    const FlowLayout l = flow_layout(w, h);
    double artery = 0, vein = 0, na = 0, nv = 0, outside_nonzero = 0, outside = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = flow_value(img.pixels[size_t(y) * w + x]);
            if (vessel_velocity(l.artery, x + 0.5, y + 0.5) > 0) {
                artery += v;
                ++na;
            } else if (vessel_velocity(l.vein, x + 0.5, y + 0.5) < 0) {
                vein += v;
                ++nv;
            } else {
                ++outside;
                outside_nonzero += v != 0;
            }
        }
    ASSERT_GT(na, 1000);
    ASSERT_GT(nv, 1000);
    // Mean of a parabolic profile across a tube cut lengthwise: 2/3 of the peak.
    EXPECT_NEAR(artery / na, 2.0 / 3.0 * l.artery.peak, 3.0);
    EXPECT_NEAR(vein / nv, 2.0 / 3.0 * l.vein.peak, 3.0);
    EXPECT_LT(outside_nonzero / outside, 0.03);
    EXPECT_EQ(img.pixels, make_flow_phantom(w, h).pixels) << "not deterministic";
}

}  // namespace
