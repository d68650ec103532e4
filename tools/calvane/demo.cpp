#include "demo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "filter_files.hpp"
#include "plan.hpp"
#include "phantom.hpp"

namespace calvane::cli {

namespace {

// Writes the images into `dir` all or nothing: each goes to a hidden staging
// name first and they are renamed into place only when every one is
// complete. On failure the staged files and the directories this run created
// are removed, so a failed demo leaves nothing behind.
void write_all(const std::string &outdir, const std::vector<std::pair<std::string, const Image *>> &files) {
    const std::vector<std::string> created = make_dirs(outdir);
    const std::string dir = outdir.back() == '/' ? outdir : outdir + "/";
    std::vector<std::string> staged;
    try {
        for (const auto &[name, img] : files) {
            staged.push_back(dir + ".calvane-demo-" + std::to_string(getpid()) + "-" + name);
            write_image(staged.back(), *img);
        }
        for (size_t i = 0; i < files.size(); ++i)
            if (std::rename(staged[i].c_str(), (dir + files[i].first).c_str()) != 0)
                throw CliError("cannot write '" + dir + files[i].first + "': " + std::strerror(errno));
    } catch (...) {
        for (const std::string &f : staged) std::remove(f.c_str());
        for (auto d = created.rbegin(); d != created.rend(); ++d) rmdir(d->c_str());
        throw;
    }
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Filters `o.runs` copies of `input`; the median time in ms.
double time_filter(const Engine &engine, const EngineSettings &s, const Image &input, int runs,
                   Image &filtered) {
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        filtered = input;
        const auto t0 = std::chrono::steady_clock::now();
        engine.filter(filtered.pixels.data(), filtered.width, filtered.height, s);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return median_of(ms);
}

// Colour-flow bytes shown as grey: 128 is no flow, brighter is towards the
// probe, darker away from it.
Image flow_for_display(const Image &flow) {
    Image d = flow;
    for (uint8_t &b : d.pixels) b = uint8_t(flow_value(b) + 128);
    return d;
}

// Over the pixels of one vessel: the root-mean-square difference from the
// true velocity, the mean velocity and the true mean.
struct FlowError {
    double rms = 0, mean = 0, true_mean = 0;
};
FlowError flow_error(const Image &img, const FlowVessel &vessel) {
    double n = 0, se = 0, sum = 0, true_sum = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const double truth = vessel_velocity(vessel, x + 0.5, y + 0.5);
            if (truth == 0.0) continue;
            const double v = flow_value(img.pixels[size_t(y) * img.width + x]);
            n += 1;
            se += (v - truth) * (v - truth);
            sum += v;
            true_sum += truth;
        }
    return n > 0 ? FlowError{std::sqrt(se / n), sum / n, true_sum / n} : FlowError{};
}

void print_header(const char *phantom, const Engine &engine, const EngineSettings &s, const Options &o,
                  double median) {
    std::printf("phantom:     %dx%d, %s\n", o.width, o.height, phantom);
    std::printf("back-end:    %s%s%s, code path %s\n", engine.backend, *engine.variant ? " " : "",
                engine.variant, engine.code_path().c_str());
    std::printf("settings:    mode %d, levels %d, sigma %g, gradth %d, edge %g, coeffexp %g, filtertype %d\n",
                s.mode, s.levels, s.sigma, s.gradth, s.edge, s.coeffexp, s.filtertype);
    std::printf("time:        %.3f ms per frame (median of %d runs)\n", median, o.runs);
}

}  // namespace

Image side_by_side(const Image &a, const Image &b) {
    Image c;
    c.width = a.width + kSideBySideGap + b.width;
    c.height = std::max(a.height, b.height);
    c.pixels.assign(size_t(c.width) * c.height, 0);
    for (int y = 0; y < c.height; ++y) {
        uint8_t *row = &c.pixels[size_t(y) * c.width];
        if (y < a.height) std::copy_n(&a.pixels[size_t(y) * a.width], a.width, row);
        std::fill_n(row + a.width, kSideBySideGap, 255);
        if (y < b.height)
            std::copy_n(&b.pixels[size_t(y) * b.width], b.width, row + a.width + kSideBySideGap);
    }
    return c;
}

int run_demo(const std::string &outdir, const Options &o) {
    const Engine &engine = find_engine(o.backend, o.variant, o.settings);
    const std::string problem = engine.size_problem(o.width, o.height, o.settings);
    // --size accepts up to 4096 on a side; what this engine filters in this
    // mode may be less, and the user should hear which option to change.
    if (!problem.empty())
        throw CliError("--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                           " is too large for the " + engine.backend +
                           (*engine.variant ? std::string(" ") + engine.variant : "") +
                           " back-end: " + problem,
                       2);
    const std::string dir = outdir.back() == '/' ? outdir : outdir + "/";
    // The colour-flow variant takes signed velocities, not echo amplitudes:
    // it gets a flow phantom of its own.
    const bool flow = std::strcmp(engine.variant, "cfm") == 0;

    // Everything that can fail in the filter runs before anything is
    // written: a back-end that fails leaves no folder and no file.
    const Image phantom = flow ? make_flow_phantom(o.width, o.height) : make_phantom(o.width, o.height);
    // The settings `calvane filter` would choose for the phantom (the
    // phantom is speckle from edge to edge: the whole frame is filtered).
    Options whole = o;
    whole.region = "full";
    const EngineSettings s = make_plan(whole, engine, to_stack(phantom)).settings;
    Image filtered;
    const double median = time_filter(engine, s, phantom, o.runs, filtered);

    if (flow) {
        const Image shown = side_by_side(flow_for_display(phantom), flow_for_display(filtered));
        write_all(outdir, {{"phantom.png", &phantom}, {"filtered.png", &filtered}, {"compare.png", &shown}});
        const FlowLayout l = flow_layout(o.width, o.height);
        const FlowError a0 = flow_error(phantom, l.artery), a1 = flow_error(filtered, l.artery);
        const FlowError v0 = flow_error(phantom, l.vein), v1 = flow_error(filtered, l.vein);
        print_header("colour-flow velocities (signed bytes), artery towards and vein away from the probe",
                     engine, s, o, median);
        std::printf(
            "flow error:  artery %.1f before, %.1f after; vein %.1f before, %.1f after "
            "(RMS against the true laminar profile)\n",
            a0.rms, a1.rms, v0.rms, v1.rms);
        std::printf(
            "mean flow:   artery %+.1f before, %+.1f after (true %+.1f); vein %+.1f before, %+.1f after "
            "(true %+.1f)\n",
            a0.mean, a1.mean, a0.true_mean, v0.mean, v1.mean, v0.true_mean);
        std::printf(
            "wrote:       %sphantom.png %sfiltered.png (two's-complement bytes, as filter --variant cfm "
            "reads them) %scompare.png (velocity as grey, 128 = no flow)\n",
            dir.c_str(), dir.c_str(), dir.c_str());
        return 0;
    }

    const Image compare = side_by_side(phantom, filtered);
    write_all(outdir, {{"phantom.png", &phantom}, {"filtered.png", &filtered}, {"compare.png", &compare}});
    const PhantomLayout l = phantom_layout(o.width, o.height);
    const PixelStats bg0 = region_stats(phantom, l.background), bg1 = region_stats(filtered, l.background);
    const Disc core{l.dark.cx, l.dark.cy, 0.7 * l.dark.r};
    const PixelStats dk0 = disc_stats(phantom, core), dk1 = disc_stats(filtered, core);
    print_header("ultrasound speckle, 50 dB log compression", engine, s, o, median);
    std::printf("speckle SNR: %.2f before, %.2f after (mean/std in a homogeneous region)\n", bg0.snr(),
                bg1.snr());
    std::printf("lesion CNR:  %.2f before, %.2f after (dark lesion against the background)\n", cnr(dk0, bg0),
                cnr(dk1, bg1));
    std::printf("wrote:       %sphantom.png %sfiltered.png %scompare.png\n", dir.c_str(), dir.c_str(),
                dir.c_str());
    return 0;
}

}  // namespace calvane::cli
