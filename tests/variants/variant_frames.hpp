// Calling the three variant libraries on test frames, and the CPU reference
// (the core's spfilter2 forced to the SSE path) on the same frames.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "calvane.h"
#include "state.hpp"
#include "testframes.hpp"

namespace variants_test {

enum class Variant { pdi, cfm, m };
constexpr Variant kAllVariants[] = {Variant::pdi, Variant::cfm, Variant::m};

inline const char *name(Variant v) { return v == Variant::pdi ? "pdi" : v == Variant::cfm ? "cfm" : "m"; }

struct Args {
    int mode = 0, levels = 4, filtertype = 6;
    int gradth = 4;
    double edge = 0.2, sigma = 8, coeffexp = 0.5;
};

constexpr uint8_t kPackedFill = 0x5A;
constexpr float kWorkFill = -77.25f;

// A frame (rows `pitch` bytes apart), its packed buffer filled with
// kPackedFill, and a work area of exactly the size spfilter2m asks for.
struct Frame {
    int w, h, pitch;
    std::vector<uint8_t> bytes, packed;
    std::vector<float> work;

    Frame(std::vector<uint8_t> b, int w_, int h_, int pitch_ = 0)
        : w(w_),
          h(h_),
          pitch(pitch_ ? pitch_ : w_),
          bytes(std::move(b)),
          packed(std::max<size_t>(size_t(std::max(w_, 0)) * size_t(std::max(h_, 0)), 1), kPackedFill) {}

    void call(Variant v, const Args &a) {
        switch (v) {
            case Variant::pdi:
                spfilter2pdi(bytes.data(), packed.data(), w, pitch, h, a.gradth, a.edge, a.sigma, a.coeffexp,
                             a.mode, a.levels, a.filtertype);
                break;
            case Variant::cfm:
                spfilter2cfm(bytes.data(), packed.data(), w, pitch, h, a.gradth, a.edge, a.sigma, a.coeffexp,
                             a.mode, a.levels, a.filtertype);
                break;
            case Variant::m: {
                const size_t n = spfilter2m_workarea_floats(w, h, a.mode, a.levels, a.filtertype);
                work.assign(std::max<size_t>(n, 1), kWorkFill);
                spfilter2m(bytes.data(), packed.data(), work.data(), w, pitch, h, a.gradth, a.edge, a.sigma,
                           a.coeffexp, a.mode, a.levels, a.filtertype);
                break;
            }
        }
    }

    // The first w bytes of every row, packed.
    std::vector<uint8_t> rows() const {
        std::vector<uint8_t> r(size_t(w) * size_t(h));
        for (int y = 0; y < h; ++y)
            std::copy_n(bytes.begin() + size_t(y) * pitch, w, r.begin() + size_t(y) * w);
        return r;
    }
};

inline Frame speckle(int w, int h, uint32_t seed, int pitch = 0) {
    return Frame(calvane_test::speckle_frame(w, h, seed, pitch), w, h, pitch);
}

// spfilter2 on the SSE path (the path the variants run), packed rows.
inline std::vector<uint8_t> reference(const std::vector<uint8_t> &src, int w, int h, const Args &a,
                                      int mode) {
    calvane::cpu::HeldBuffers held;
    std::vector<uint8_t> frame = src, packed(size_t(w) * h);
    calvane::cpu::filter_frame(held, calvane::core::Path::SSE,
                               {frame.data(), packed.data(), w, w, h, a.gradth, a.edge, a.sigma, a.coeffexp,
                                mode, a.levels, a.filtertype});
    return packed;
}

}  // namespace variants_test
