// The scan region and the settings estimate, through the region and preset
// library the tool uses, so that a frame gets the tool's region and settings.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bindings.hpp"
#include "calvane.h"
#include "presets.hpp"
#include "region.hpp"
#include "size_check.hpp"
#include "stack_view.hpp"

namespace nb = nanobind;
namespace region = calvane::region;
namespace presets = calvane::presets;

namespace {

using Mask = nb::ndarray<nb::numpy, uint8_t, nb::ndim<2>, nb::c_contig>;

// The region of a frame stack, found on its first frame as the tool does:
// a choice ("auto", "full", "X,Y,W,H"), or a mask image of the frame's size.
// `coloured` (a colour image's first frame, nonzero where coloured) keeps
// flow and colour bars out of what the automatic region takes for tissue and
// overlays, as in the tool. None when the region is the whole frame.
nb::object region_mask(InArray image, const std::string &choice_text, std::optional<InArray> mask_image,
                       std::optional<InArray> coloured) {
    const Stack<const uint8_t> in = stack_of<const uint8_t>(image, "image");
    region::Mask m;
    try {
        region::Choice choice;
        if (mask_image) {
            choice.kind = region::Choice::Kind::file;
        } else {
            choice = region::parse_choice(choice_text);
            if (choice.kind == region::Choice::Kind::file)
                throw std::invalid_argument(
                    "region must be 'auto', 'full', 'X,Y,W,H', a rectangle, a mask or a mask image's path, "
                    "got '" +
                    choice_text + "'");
        }
        std::vector<uint8_t> first, file, colour;
        const uint8_t *frame = contiguous_frame(in, 0, first);
        if (coloured) {
            const Stack<const uint8_t> c = stack_of<const uint8_t>(*coloured, "coloured");
            if (c.frames != 1 || c.width != in.width || c.height != in.height)
                throw std::invalid_argument("coloured must have the frame's shape");
            colour.resize(size_t(in.width) * size_t(in.height));
            copy_frame(c.frame(0), c.row_stride, c.col_stride, colour.data(), in.width, 1, in.width,
                       in.height);
        }
        int fw = 0, fh = 0;
        if (mask_image) {
            const Stack<const uint8_t> mi = stack_of<const uint8_t>(*mask_image, "region mask");
            fw = int(std::min<int64_t>(mi.width, INT32_MAX));
            fh = int(std::min<int64_t>(mi.height, INT32_MAX));
            file.resize(size_t(mi.width) * size_t(mi.height));
            copy_frame(mi.frame(0), mi.row_stride, mi.col_stride, file.data(), mi.width, 1, mi.width,
                       mi.height);
        }
        nb::gil_scoped_release unlocked;
        m = region::resolve(choice, frame, int(in.width), int64_t(in.width), int(in.height),
                            file.empty() ? nullptr : file.data(), fw, fh,
                            colour.empty() ? nullptr : colour.data());
    } catch (const region::RegionError &e) {
        throw std::invalid_argument(e.what());
    }
    if (m.count() == m.bits.size()) return nb::none();
    auto *bits = new std::vector<uint8_t>(std::move(m.bits));
    nb::capsule owner(bits, [](void *p) noexcept { delete static_cast<std::vector<uint8_t> *>(p); });
    return nb::cast(Mask(bits->data(), {size_t(m.height), size_t(m.width)}, owner));
}

// The preset's settings for a stack: the estimate made on its first frames
// inside the region (none needed for "standard"), as the tool makes it.
// Frames the estimate does not take (a side outside 16..3000, which the
// filter may still take in a decimating mode) get the standard settings.
std::tuple<int32_t, double, int32_t, double, double> preset_settings(InArray image, const std::string &name,
                                                                     std::optional<InArray> mask) {
    presets::Preset p;
    try {
        p = presets::parse_preset(name);
    } catch (const presets::PresetError &) {
        throw std::invalid_argument("unknown preset '" + name +
                                    "' (choose from auto, soft, standard, strong, or pass a Settings)");
    }
    const Stack<const uint8_t> in = stack_of<const uint8_t>(image, "image");
    calvane_settings s = calvane_standard_settings();
    // The frames the estimate takes are those spfilter2 filters at full size.
    if (p != presets::Preset::standard && calvane::core::frame_filtered(in.width, in.height, 0)) {
        const int n = int(std::min<int64_t>(in.frames, presets::kEstimateFrames));
        std::vector<std::vector<uint8_t>> copies(static_cast<size_t>(n));
        std::vector<const uint8_t *> frames;
        for (int k = 0; k < n; ++k) frames.push_back(contiguous_frame(in, k, copies[size_t(k)]));
        std::vector<uint8_t> bits;
        if (mask) {
            const Stack<const uint8_t> mi = stack_of<const uint8_t>(*mask, "mask");
            if (mi.width != in.width || mi.height != in.height)
                throw std::invalid_argument("mask must have the frame's shape");
            bits.resize(size_t(in.width) * size_t(in.height));
            copy_frame(mi.frame(0), mi.row_stride, mi.col_stride, bits.data(), in.width, 1, in.width,
                       in.height);
        }
        nb::gil_scoped_release unlocked;
        try {
            s = presets::preset_settings(
                p, presets::estimate_stack(frames.data(), n, int(in.width), int32_t(in.width), int(in.height),
                                           bits.empty() ? nullptr : bits.data()));
        } catch (const presets::PresetError &e) {
            throw std::invalid_argument(e.what());
        }
    }
    return {s.levels, s.sigma, s.gradth, s.edge, s.coeffexp};
}

}  // namespace

void bind_region(nb::module_ &m) {
    m.def("region_mask", &region_mask, nb::arg("image"), nb::arg("choice"), nb::arg("mask_image").none(),
          nb::arg("coloured").none() = nb::none(),
          "The region of the stack's first frame as a (H, W) uint8 mask, or None for the whole frame;\n"
          "coloured marks that frame's coloured pixels (a colour image's), or is None.");
    m.attr("ESTIMATE_FRAMES") = presets::kEstimateFrames;
    m.def("preset_settings", &preset_settings, nb::arg("image"), nb::arg("preset"), nb::arg("mask").none(),
          "(levels, sigma, gradth, edge, coeffexp) of a preset for the stack, estimated inside mask.");
}
