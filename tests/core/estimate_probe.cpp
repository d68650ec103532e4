// estimate_probe W H FILE...: prints, for each raw W x H 8-bit frame, what
// the settings estimate measures and the settings it maps that to, one line
// of space-separated key=value pairs per file. The calibration script
// (scripts/quality/calibrate.py) fits the mapping from these measurements.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "estimate.hpp"

int main(int argc, char **argv) {
    using namespace calvane::core;
    if (argc < 4) {
        std::fprintf(stderr, "usage: estimate_probe W H FILE...\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
    if (w < 16 || h < 16 || w > 3000 || h > 3000) return 2;
    std::vector<uint8_t> img(size_t(w) * size_t(h));
    for (int i = 3; i < argc; ++i) {
        FILE *in = std::fopen(argv[i], "rb");
        if (!in) return 2;
        const size_t got = std::fread(img.data(), 1, img.size(), in);
        std::fclose(in);
        if (got != img.size()) return 2;
        const FrameStats st = measure_frame(img.data(), w, w, h, nullptr);
        const calvane_settings s = settings_from_stats(st);
        std::printf("patches=%d mean=%.6g sd=%.6g fine=%.6g grad=%.6g levels=%d sigma=%.6g gradth=%d "
                    "edge=%.6g coeffexp=%.6g\n",
                    st.patches, st.mean, st.sd, st.fine, st.grad, s.levels, s.sigma, s.gradth, s.edge,
                    s.coeffexp);
    }
    return 0;
}
