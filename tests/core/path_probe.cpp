// path_probe EXPECTED: filters a frame through libcalvane's real dispatch
// and checks that the path this processor offers is EXPECTED (SSE, AVX,
// FMA or AVX-512), that the library's bytes are exactly those of that path forced in
// the core, and that they agree with every other path this processor runs.
#include <cstdio>
#include <cstring>
#include <vector>

#include "calvane.h"
#include "cpufeatures.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::core;
using namespace calvane::cpu;

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    const Path detected = path_from_flags(detect_cpu_flags());
    std::printf("processor offers the %s path\n", path_name(detected));
    if (std::strcmp(path_name(detected), argv[1]) != 0) {
        std::printf("expected %s\n", argv[1]);
        return 1;
    }
    const int w = 160, h = 120;
    const auto src = calvane_test::speckle_frame(w, h, 77);
    std::vector<uint8_t> lib = src, packed(src.size());
    spfilter2(lib.data(), packed.data(), w, w, h, 4, 0.3, 6, 0.5, 0, 4, 6);
    int bad = 0;
    for (int p = 0; p <= int(detected); ++p) {
        HeldBuffers held;
        std::vector<uint8_t> forced = src;
        filter_frame(held, Path(p), {forced.data(), packed.data(), w, w, h, 4, 0.3, 6, 0.5, 0, 4, 6});
        const bool same = forced == lib;
        const bool close = calvane_test::bytes_close(forced.data(), lib.data(), src.size());
        std::printf("  forced %s: %s\n", path_name(Path(p)),
                    same    ? "identical"
                    : close ? "close"
                            : "DIFFERENT");
        if (Path(p) == detected ? !same : !close) bad = 1;
    }
    return bad;
}
