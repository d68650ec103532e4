// estimate_probe --constants: prints the mapping's calibrated constants.
// estimate_probe --speckle SEED: the measurements of a speckle frame made here.
// estimate_probe [--region-auto] W H FILE[,COLOURED]...: prints, for each
// raw W x H 8-bit frame, what the settings estimate measures and the
// settings of every preset, one JSON object per line; with --region-auto it
// measures inside the automatic scan region, as the tool does by default.
// COLOURED, a raw W x H file nonzero where a colour image's pixel is
// coloured, goes to the region finder and leaves those pixels out of the
// measurement, as the tool does with a colour image's grey plane. The
// calibration script (scripts/quality/calibrate.py) fits the mapping from
// these measurements; the quality report filters with these settings.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "estimate.hpp"
#include "presets.hpp"
#include "region.hpp"

int main(int argc, char **argv) {
    using namespace calvane::core;
    using namespace calvane::presets;
    if (argc == 2 && std::string(argv[1]) == "--constants") {
        std::printf(
            "{\"SIGMA_PER_SD\": %.17g, \"GRADTH_PER_GRAD\": %.17g, \"LEVELS\": %d, \"EDGE\": %.17g, "
            "\"COEFFEXP\": %.17g}\n",
            kMapping.sigma_per_sd, kMapping.gradth_per_grad, kMapping.levels, kMapping.edge,
            kMapping.coeffexp);
        return 0;
    }
    if (argc == 3 && std::string(argv[1]) == "--speckle") {
        // A deterministic log-compressed speckle frame (640 x 480, the
        // seed given), for comparing the measurement across processors.
        const int w = 640, h = 480;
        std::vector<uint8_t> img(size_t(w) * h);
        uint32_t s = uint32_t(std::strtoul(argv[2], nullptr, 10)) | 1u;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                s ^= s << 13;
                s ^= s >> 17;
                s ^= s << 5;
                const double u = ((s >> 8) + 0.5) / 16777216.0;
                const double v = 90.0 + (x > w / 2 ? 40.0 : 0.0) + 5.1 * 10.0 * std::log10(-std::log(u));
                img[size_t(y) * w + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        const FrameStats st = measure_frame(img.data(), w, w, h, nullptr);
        std::printf("patches=%d mean=%.17g sd=%.17g grad=%.17g\n", st.patches, st.mean, st.sd, st.grad);
        return 0;
    }
    const bool in_region = argc > 1 && std::string(argv[1]) == "--region-auto";
    if (in_region) {
        --argc;
        ++argv;
    }
    if (argc < 4) {
        std::fprintf(stderr, "usage: estimate_probe [--region-auto] W H FILE...\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    if (w < 16 || h < 16 || w > 3000 || h > 3000) return 2;
    std::vector<uint8_t> img(size_t(w) * size_t(h)), coloured;
    const auto read_raw = [](const std::string &path, std::vector<uint8_t> &to) {
        FILE *in = std::fopen(path.c_str(), "rb");
        if (!in) return false;
        const size_t got = std::fread(to.data(), 1, to.size(), in);
        std::fclose(in);
        return got == to.size();
    };
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t comma = arg.find(',');
        if (!read_raw(arg.substr(0, comma), img)) return 2;
        coloured.clear();
        if (comma != std::string::npos) {
            coloured.resize(img.size());
            if (!read_raw(arg.substr(comma + 1), coloured)) return 2;
        }
        const uint8_t *col = coloured.empty() ? nullptr : coloured.data();
        const calvane::region::Mask m = calvane::region::without_colour(
            in_region ? calvane::region::resolve(calvane::region::parse_choice("auto"), img.data(), w, w, h,
                                                 nullptr, 0, 0, col)
                      : calvane::region::full_mask(w, h),
            col);
        const bool masked = in_region || col;
        const FrameStats st = measure_frame(img.data(), w, w, h, masked ? m.bits.data() : nullptr);
        std::printf("{\"measured\": {\"patches\": %d, \"mean\": %.9g, \"sd\": %.9g, \"grad\": %.9g}",
                    st.patches, st.mean, st.sd, st.grad);
        const calvane_settings e = settings_from_stats(st);
        for (Preset p : {Preset::automatic, Preset::soft, Preset::standard, Preset::strong}) {
            const calvane_settings s = preset_settings(p, e);
            std::printf(", \"%s\": [%d, %.17g, %d, %.17g, %.17g]", preset_name(p), s.levels, s.sigma,
                        s.gradth, s.edge, s.coeffexp);
        }
        std::printf("}\n");
    }
    return 0;
}
