// The settings estimate against the filter call it prepares, both through
// libcalvane's exports on the same phantom frame: the estimate must cost
// under a tenth of the call.
//
//   bench_estimate --benchmark_filter=640x480
//
// BM_filter runs spfilter2 with the estimated settings on all threads (the
// library's default); BM_estimate is one calvane_estimate_settings call
// (single-threaded, its cost independent of the frame size). BM_region_auto
// finds the scan area (--region auto) of a sector scan with a black border,
// labels and calipers, on mid-grey tissue and on bright tissue whose
// speckle saturates: it should cost a few milliseconds at most.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "calvane.h"
#include "phantom.hpp"
#include "region.hpp"

namespace {

calvane_settings settings_for(const calvane::cli::Image &img) {
    calvane_settings s{};
    calvane_estimate_settings(img.pixels.data(), img.width, img.width, img.height, nullptr, &s);
    return s;
}

void label(benchmark::State &state, const calvane::cli::Image &img) {
    state.SetLabel(std::to_string(img.width) + "x" + std::to_string(img.height));
}

void BM_estimate(benchmark::State &state) {
    const calvane::cli::Image img = calvane::cli::make_phantom(int(state.range(0)), int(state.range(1)));
    calvane_settings s{};
    for (auto _ : state) {
        calvane_estimate_settings(img.pixels.data(), img.width, img.width, img.height, nullptr, &s);
        benchmark::DoNotOptimize(s);
    }
    label(state, img);
}

void BM_filter(benchmark::State &state) {
    const calvane::cli::Image img = calvane::cli::make_phantom(int(state.range(0)), int(state.range(1)));
    const calvane_settings s = settings_for(img);
    std::vector<uint8_t> frame = img.pixels, packed(frame.size());
    spfilter2(frame.data(), packed.data(), img.width, img.width, img.height, s.gradth, s.edge, s.sigma,
              s.coeffexp, 0, s.levels, 6);  // first call allocates
    for (auto _ : state) {
        state.PauseTiming();
        frame = img.pixels;
        state.ResumeTiming();
        spfilter2(frame.data(), packed.data(), img.width, img.width, img.height, s.gradth, s.edge, s.sigma,
                  s.coeffexp, 0, s.levels, 6);
    }
    label(state, img);
}

// The phantom inside a sector on black, with a label in the border and a
// caliper on the tissue; bright: tissue of mean grey about 150 over 30 dB,
// whose speckle saturates in blobs (the glyph shape test's busiest case).
calvane::cli::Image sector_scan(int w, int h, bool bright = false) {
    calvane::cli::Imaging im;
    if (bright) {
        im.range_db = 30;
        im.top_db = 30 - 2.5 - 150 * 30 / 255.0;
    }
    calvane::cli::Image img = calvane::cli::make_phantom(w, h, calvane::cli::kPhantomSeed, im);
    const double ax = 0.5 * w, ay = 0.06 * h, r0 = 0.08 * h, r1 = 0.94 * h, half = 0.6;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x + 0.5 - ax, dy = y + 0.5 - ay, r = std::hypot(dx, dy);
            if (!(dy > 0 && r >= r0 && r <= r1 && std::fabs(std::atan2(dx, dy)) <= half))
                img.pixels[size_t(y) * w + x] = 0;
        }
    for (int k = 0; k < 60; ++k) img.pixels[size_t(h / 10) * w + w / 20 + k] = 255;
    for (int k = -4; k <= 4; ++k) {
        img.pixels[size_t(h / 2) * w + w / 2 + k] = 255;
        img.pixels[size_t(h / 2 + k) * w + w / 2] = 255;
    }
    return img;
}

void BM_region_auto(benchmark::State &state) {
    const bool bright = state.range(2) != 0;
    const calvane::cli::Image img = sector_scan(int(state.range(0)), int(state.range(1)), bright);
    for (auto _ : state) {
        const calvane::region::Mask m =
            calvane::region::auto_mask(img.pixels.data(), img.width, img.width, img.height);
        benchmark::DoNotOptimize(m.bits.data());
    }
    label(state, img);
    if (bright) state.SetLabel(std::to_string(img.width) + "x" + std::to_string(img.height) + " bright");
}

}  // namespace

BENCHMARK(BM_region_auto)
    ->Args({640, 480, 0})
    ->Args({640, 480, 1})
    ->Args({1024, 1024, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_estimate)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_filter)->Args({640, 480})->Args({1024, 1024})->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
