#include "demo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "filter_files.hpp"
#include "phantom.hpp"

namespace calvane_cli {

namespace {

constexpr int kGap = 4;

}  // namespace

Image side_by_side(const Image &a, const Image &b) {
    Image c;
    c.width = a.width + kGap + b.width;
    c.height = std::max(a.height, b.height);
    c.pixels.assign(size_t(c.width) * c.height, 0);
    for (int y = 0; y < c.height; ++y) {
        uint8_t *row = &c.pixels[size_t(y) * c.width];
        if (y < a.height) std::copy_n(&a.pixels[size_t(y) * a.width], a.width, row);
        std::fill_n(row + a.width, kGap, 255);
        if (y < b.height) std::copy_n(&b.pixels[size_t(y) * b.width], b.width, row + a.width + kGap);
    }
    return c;
}

int run_demo(const std::string &outdir, const Options &o) {
    const Engine &engine = find_engine(o.backend, o.variant);
    const Settings &s = o.settings;
    const std::string problem = engine.size_problem(o.width, o.height, s);
    // --size accepts up to 4096 on a side; what this engine filters in this
    // mode may be less, and the user should hear which option to change.
    if (!problem.empty())
        throw CliError("--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                           " is too large for the " + engine.backend + (*engine.variant ? std::string(" ") + engine.variant : "") +
                           " back-end: " + problem,
                       2);
    make_dirs(outdir);

    const Image phantom = make_phantom(o.width, o.height);
    Image filtered;
    std::vector<double> ms;
    for (int run = 0; run < o.runs; ++run) {
        filtered = phantom;
        const auto t0 = std::chrono::steady_clock::now();
        engine.filter(filtered.pixels.data(), filtered.width, filtered.height, s);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2]
                                        : 0.5 * (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]);

    const std::string dir = outdir.back() == '/' ? outdir : outdir + "/";
    write_image(dir + "phantom.png", phantom);
    write_image(dir + "filtered.png", filtered);
    write_image(dir + "compare.png", side_by_side(phantom, filtered));

    const PhantomLayout l = phantom_layout(o.width, o.height);
    const Stats bg0 = region_stats(phantom, l.background), bg1 = region_stats(filtered, l.background);
    const Disc core{l.dark.cx, l.dark.cy, 0.7 * l.dark.r};
    const Stats dk0 = disc_stats(phantom, core), dk1 = disc_stats(filtered, core);

    std::printf("phantom:     %dx%d, ultrasound speckle, 50 dB log compression\n", o.width, o.height);
    std::printf("back-end:    %s%s%s, code path %s\n", engine.backend, *engine.variant ? " " : "",
                engine.variant, engine.code_path().c_str());
    std::printf("settings:    mode %d, levels %d, sigma %g, gradth %d, edge %g, coeffexp %g, filtertype %d\n",
                s.mode, s.levels, s.sigma, s.gradth, s.edge, s.coeffexp, s.filtertype);
    std::printf("time:        %.3f ms per frame (median of %d runs)\n", median, o.runs);
    std::printf("speckle SNR: %.2f before, %.2f after (mean/std in a homogeneous region)\n",
                bg0.snr(), bg1.snr());
    std::printf("lesion CNR:  %.2f before, %.2f after (dark lesion against the background)\n",
                cnr(dk0, bg0), cnr(dk1, bg1));
    std::printf("wrote:       %sphantom.png %sfiltered.png %scompare.png\n", dir.c_str(), dir.c_str(),
                dir.c_str());
    return 0;
}

}  // namespace calvane_cli
