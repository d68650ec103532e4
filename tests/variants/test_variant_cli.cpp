// `calvane filter --variant pdi|cfm|m`: the built tool gives the bytes the
// libraries give, refuses what they would leave untouched, and documents
// the signed coding of colour-flow images.
#include <gtest/gtest.h>

#include <vector>

#include "calvane.h"
#include "cli_helpers.hpp"
#include "engines.hpp"
#include "imageio.hpp"

using namespace cli_test;

TEST(VariantTool, FiltersLikeTheLibraries) {
    TempDir dir;
    const calvane::cli::Image img = test_image(97, 41, 8);
    write_bytes(dir.file("in.pgm"), calvane::cli::encode_pgm(img));
    const calvane::cli::EngineSettings s;  // the standard preset's settings, asked for below
    for (const char *variant : {"pdi", "cfm", "m"}) {
        SCOPED_TRACE(variant);
        for (int mode : {0, 1}) {
            const std::string m = std::to_string(mode);
            // The standard preset on the whole frame (the default of pdi and
            // cfm; m, a B-mode variant, would estimate its settings and find
            // the scan area, which tests/cli checks).
            const RunResult r = run_tool({"filter", dir.file("in.pgm"), dir.file("out.pgm"), "--variant",
                                          variant, "--mode", m, "--preset", "standard", "--region", "full"});
            ASSERT_EQ(r.status, 0) << r.err;
            const auto out = calvane::cli::decode_pgm(read_bytes(dir.file("out.pgm")), "out");
            std::vector<uint8_t> frame = img.pixels, packed(frame.size());
            std::vector<float> work(spfilter2m_workarea_floats(97, 41, mode, s.levels, s.filtertype));
            const std::string v = variant;
            if (v == "pdi")
                spfilter2pdi(frame.data(), packed.data(), 97, 97, 41, s.gradth, s.edge, s.sigma, s.coeffexp,
                             mode, s.levels, s.filtertype);
            else if (v == "cfm")
                spfilter2cfm(frame.data(), packed.data(), 97, 97, 41, s.gradth, s.edge, s.sigma, s.coeffexp,
                             mode, s.levels, s.filtertype);
            else
                spfilter2m(frame.data(), packed.data(), work.data(), 97, 97, 41, s.gradth, s.edge, s.sigma,
                           s.coeffexp, mode, s.levels, s.filtertype);
            EXPECT_EQ(out.pixels, frame);
            EXPECT_NE(out.pixels, img.pixels);
        }
    }
}

TEST(VariantTool, SizeRulesAndHelp) {
    TempDir dir;
    write_bytes(dir.file("short.pgm"), calvane::cli::encode_pgm(test_image(40, 5, 2)));
    EXPECT_EQ(run_tool({"filter", dir.file("short.pgm"), dir.file("a.pgm"), "--variant", "pdi"}).status, 0);
    const RunResult m = run_tool({"filter", dir.file("short.pgm"), dir.file("b.pgm"), "--variant", "m"});
    EXPECT_EQ(m.status, 1);
    EXPECT_NE(m.err.find("image 40x5 cannot be filtered in mode 0"), std::string::npos) << m.err;
    const RunResult unknown =
        run_tool({"filter", dir.file("short.pgm"), dir.file("c.pgm"), "--variant", "xyz"});
    EXPECT_NE(unknown.err.find("(available: pdi, cfm, m)"), std::string::npos) << unknown.err;
    const RunResult help = run_tool({"help"});
    for (const char *line :
         {"cpu --variant pdi:", "cpu --variant cfm:", "cpu --variant m:", "two's complement"})
        EXPECT_NE(help.out.find(line), std::string::npos) << line;
}
