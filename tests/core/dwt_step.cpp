// dwt_step PATH L W H IN OUT: one analysis step of the W x H float32 image
// in IN on code path PATH (0 SSE, 1 AVX, 2 FMA, 3 AVX-512); writes the
// approximation and the hi_fast, hi_slow, hi_both bands (each W1 x H1
// float32) one after the other to OUT.
// Exits 77 when this processor lacks the path.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "kernel_steps.hpp"

int main(int argc, char **argv) {
    using namespace core_test;
    if (argc != 7) {
        std::fprintf(stderr, "usage: dwt_step PATH L W H IN OUT\n");
        return 2;
    }
    const Path p = Path(std::atoi(argv[1]));
    if (!path_runs_here(p)) return 77;
    Filters f;
    build_filters(std::atoi(argv[2]) == 8 ? 2 : 6, f);
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    std::vector<float> img(size_t(w) * h);
    FILE *in = std::fopen(argv[5], "rb");
    if (!in || std::fread(img.data(), sizeof(float), img.size(), in) != img.size()) return 2;
    std::fclose(in);
    const Bands b = analysis_step(kernels_for(p), f, img, w, h);
    FILE *out = std::fopen(argv[6], "wb");
    if (!out) return 2;
    for (const auto *v : {&b.a, &b.hi_fast, &b.hi_slow, &b.hi_both})
        std::fwrite(v->data(), sizeof(float), v->size(), out);
    return std::fclose(out) == 0 ? 0 : 2;
}
