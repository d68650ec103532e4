// Golden outputs: a hash of every byte (and of every float of the filtered
// working image) per code path, captured from the code as it was before the
// kernels were tuned for speed. Speed work must leave each path's values
// exactly as they are, for every thread count; a changed hash means a
// changed result, however small. (Recapture only for a deliberate change of
// the filter's arithmetic: CALVANE_PRINT_GOLDEN=1 prints the table.)
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "filterbank.hpp"
#include "geometry.hpp"
#include "memory.hpp"
#include "per_path.hpp"
#include "pipeline.hpp"
#include "state.hpp"
#include "testframes.hpp"

using namespace calvane::core;
using namespace calvane::cpu;

namespace {

uint64_t fnv1a(const void *data, size_t n, uint64_t h = 0xcbf29ce484222325ull) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

struct Case {
    int w, h, mode, levels, filtertype, gradth;
    double edge, sigma, coeffexp;
    uint64_t sse, fma;  // expected hashes; the AVX path equals SSE, AVX-512 equals FMA
};

// Frames of awkward and ordinary sizes (band widths that leave vector tails
// of every length), every mode, both filters, edge map on and off.
const Case kFrames[] = {
    {640, 480, 0, 4, 6, 24, 0.2, 32, 0.5, 0x3a12188958f082c5ull, 0x032ba78ea2cee025ull},
    {640, 480, 0, 5, 2, 4, 0.3, 6, 0.5, 0x12e4acacb91121a1ull, 0x131f7ad7daeea0bdull},
    {333, 101, 2, 5, 2, 4, 0.2, 8, 0.5, 0x078bf431cc302ba5ull, 0xc0c80e87f12aefc7ull},
    {257, 97, 1, 9, 6, 4, 0.2, 8, 0.5, 0x7ca52887247f3f87ull, 0x7ca52887247f3f87ull},
    {101, 50, 3, 3, 6, 4, 0.2, 8, 0.5, 0x5edecf0e3215c30dull, 0x5edecf0e3215c30dull},
    {130, 77, 4, 2, 2, 4, 0.2, 8, 0.5, 0x850ef0ab85a8908dull, 0x850ef0ab85a8908dull},
    {16, 16, 0, 9, 6, 4, 0.2, 8, 0.5, 0x89817819ba9aab4dull, 0x89817819ba9aab4dull},
    {403, 211, 0, 5, 6, 12, 0.0, 16, 0.0, 0xf69dec633fb34e27ull, 0xf69dec633fb34e27ull},
    {1023, 67, 0, 3, 6, 24, 0.5, 32, 1.0, 0x1ec8164bf0111dafull, 0xe5cd45f0b1ad669bull},
    // One level and none: the analysis that overwrites its own input, and a
    // frame with only the clamp (hashes of the code before steps were fused).
    {640, 480, 0, 1, 6, 24, 0.2, 32, 0.5, 0xb51d6c0b5076c00dull, 0x2365b400f42d2825ull},
    {333, 101, 2, 0, 2, 4, 0.2, 8, 0.5, 0x6ba8f5f23362f08bull, 0x6ba8f5f23362f08bull},
    {257, 97, 4, 1, 6, 4, 0.2, 8, 0.5, 0x470f7b1e690b1bcfull, 0x470f7b1e690b1bcfull},
    {130, 77, 1, 1, 2, 12, 0.0, 16, 0.0, 0x07dbd21da90f3d99ull, 0x07dbd21da90f3d99ull},
};

// The filtered working image as floats, straight from the pipeline.
struct FloatCase {
    int w, h, levels, filtertype;
    double edge;
    uint64_t sse, fma;
};
const FloatCase kFloats[] = {
    {211, 173, 5, 6, 0.2, 0x64a08d0c852fcf96ull, 0xfb743f8b71c53b6bull},
    {97, 301, 4, 2, 0.4, 0xb71505197bcfd20full, 0x41b8c5f7faf7ffd6ull},
    {64, 64, 3, 6, 0.0, 0xb5a0ab0081510793ull, 0x9cfcc05079447ca0ull},
    {1001, 45, 3, 6, 0.3, 0xf7e78fee933e766full, 0x6eaf9104ce20f79full},
    {211, 173, 1, 6, 0.2, 0xd3bf9d44e3764467ull, 0x716a5536710c5da5ull},
    {97, 61, 0, 2, 0.4, 0x78d3efe918a8570cull, 0x78d3efe918a8570cull},
};

bool printing() { return std::getenv("CALVANE_PRINT_GOLDEN") != nullptr; }

uint64_t expected(Path p, uint64_t sse, uint64_t fma) { return path_fuses(p) ? fma : sse; }

uint64_t frame_hash(Path p, const Case &c, int threads) {
    const auto src = calvane_test::speckle_frame(c.w, c.h, 1000u + uint32_t(c.w * 7 + c.h));
    std::vector<uint8_t> frame = src, packed(src.size());
    HeldBuffers held;
    filter_frame(held, p,
                 {frame.data(), packed.data(), c.w, c.w, c.h, c.gradth, c.edge, c.sigma, c.coeffexp, c.mode,
                  c.levels, c.filtertype},
                 threads);
    return fnv1a(packed.data(), packed.size(), fnv1a(frame.data(), frame.size()));
}

uint64_t float_hash(Path p, const FloatCase &c, int threads) {
    const auto src = calvane_test::speckle_frame(c.w, c.h, 77u + uint32_t(c.h));
    Filters f;
    build_filters(c.filtertype, f);
    const PlaneLayout layout = plane_layout(c.w, c.h, c.levels);
    Owned<float> block(alloc_aligned<float>(layout.total));
    Owned<uint8_t> noedge(alloc_aligned<uint8_t>(layout.plane));
    const Planes planes = planes_in_block(block.get(), layout, c.levels, noedge.get());
    for (size_t i = 0; i < src.size(); ++i) planes.work[i] = float(src[i]) * 1.25f - 20.0f;
    const FilterParams s = filter_params_from_call(8, c.edge, 8, 0.5, c.levels);
    const KernelTable &k = kernels_for(p);
    Team team;
    team.resize(threads);
    auto job = [&](Crew &crew) { run_pipeline(crew, k, f, planes, c.w, c.h, s); };
    team.run(job);
    return fnv1a(planes.work, sizeof(float) * size_t(c.w) * size_t(c.h));
}

// One case per code path: each path's own hashes, the same for every
// thread count.
class Golden : public core_test::PerPath {};

}  // namespace

TEST_P(Golden, FrameBytesForEveryThreadCount) {
    const Path p = path();
    const int all = int(std::thread::hardware_concurrency());
    for (const Case &c : kFrames) {
        const uint64_t one = frame_hash(p, c, 1);
        if (printing())
            std::printf("frame %dx%d mode %d levels %d ft %d %s: 0x%016" PRIx64 "ull\n", c.w, c.h, c.mode,
                        c.levels, c.filtertype, path_name(p), one);
        EXPECT_EQ(one, expected(p, c.sse, c.fma)) << c.w << "x" << c.h << " mode " << c.mode;
        for (int t : {3, all})
            EXPECT_EQ(frame_hash(p, c, t), one) << c.w << "x" << c.h << " " << t << " threads";
    }
}

TEST_P(Golden, PipelineFloatsForEveryThreadCount) {
    const Path p = path();
    const int all = int(std::thread::hardware_concurrency());
    for (const FloatCase &c : kFloats) {
        const uint64_t one = float_hash(p, c, 1);
        if (printing())
            std::printf("floats %dx%d levels %d ft %d %s: 0x%016" PRIx64 "ull\n", c.w, c.h, c.levels,
                        c.filtertype, path_name(p), one);
        EXPECT_EQ(one, expected(p, c.sse, c.fma)) << c.w << "x" << c.h;
        for (int t : {2, all})
            EXPECT_EQ(float_hash(p, c, t), one) << c.w << "x" << c.h << " " << t << " threads";
    }
}

CALVANE_EVERY_PATH(Golden);
