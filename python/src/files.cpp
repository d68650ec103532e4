// calvane.read / calvane.write over calvane_io, the tool's own image and
// DICOM input/output. A read returns the grey frames as a numpy array that
// owns the decoded bytes, and a handle on everything else the stack carries
// (colour pixels, the DICOM data set, the window), which write() uses to put
// the filtered frames back with the input's metadata.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "calvane_io.hpp"
#include "bindings.hpp"
#include "stack_view.hpp"

namespace nb = nanobind;
namespace io = calvane::io;

namespace {

// What a read stack carries besides its grey frames.
struct Source {
    io::Stack stack;  // grey emptied: the frames live in the returned array
};

const char *window_source_name(io::WindowSource s) {
    switch (s) {
        case io::WindowSource::none: return "none";
        case io::WindowSource::option: return "given";
        case io::WindowSource::dicom: return "dicom";
        case io::WindowSource::dicom_lut: return "dicom_lut";
        case io::WindowSource::min_max: return "min_max";
    }
    return "none";
}

using Frames = nb::ndarray<nb::numpy, uint8_t, nb::ndim<3>, nb::c_contig>;

// (frames, source, format, photometric, bits stored, window, window source,
// coloured)
nb::tuple read_file(const std::string &path, std::optional<std::pair<double, double>> window) {
    io::ReadOptions opt;
    if (window) opt.window = io::Window{window->first, window->second};
    auto src = std::make_unique<Source>();
    {
        nb::gil_scoped_release unlocked;
        src->stack = io::read(path, opt);
    }
    io::Stack &s = src->stack;
    auto *grey = new std::vector<uint8_t>(std::move(s.grey));
    s.grey.clear();
    nb::capsule owner(grey, [](void *p) noexcept { delete static_cast<std::vector<uint8_t> *>(p); });
    Frames frames(grey->data(), {size_t(s.frames), size_t(s.height), size_t(s.width)}, owner);
    nb::object win = s.window_source == io::WindowSource::none
                         ? nb::none()
                         : nb::cast(std::make_pair(s.window.lo, s.window.hi));
    const std::string format = io::format_name(s.source_format), photometric = s.photometric;
    const int bits = s.bits_stored;
    const char *wsource = window_source_name(s.window_source);
    // Which pixels are coloured, (N, H, W), or None for a grey image: the
    // filter leaves them out of what it sees, as the tool does.
    nb::object coloured = nb::none();
    if (s.is_colour()) {
        auto *c = new std::vector<uint8_t>(s.coloured);
        nb::capsule c_owner(c, [](void *p) noexcept { delete static_cast<std::vector<uint8_t> *>(p); });
        coloured =
            nb::cast(Frames(c->data(), {size_t(s.frames), size_t(s.height), size_t(s.width)}, c_owner));
    }
    return nb::make_tuple(frames, nb::cast(std::move(*src)), format, photometric, bits, win, wsource,
                          coloured);
}

void write_file(const std::string &path, InArray frames, const Source *like, const std::string &derivation) {
    const std::optional<io::Format> f = io::format_from_extension(path);
    if (!f)
        throw std::invalid_argument("cannot tell the format of '" + path +
                                    "' from its extension (use .png, .pgm, .tif, .tiff or .dcm)");
    const Stack<const uint8_t> in = stack_of<const uint8_t>(frames, "frames");
    const int64_t n = in.frames, h = in.height, w = in.width;
    if (n < 1 || h < 1 || w < 1 || w > io::kMaxSide || h > io::kMaxSide)
        throw std::invalid_argument("frames of " + std::to_string(w) + "x" + std::to_string(h) + " (" +
                                    std::to_string(n) + " frames) cannot be written");
    if (like && (n != like->stack.frames || h != like->stack.height || w != like->stack.width))
        throw std::invalid_argument(
            "frames must have the shape of like's frames (" + std::to_string(like->stack.frames) + ", " +
            std::to_string(like->stack.height) + ", " + std::to_string(like->stack.width) + ")");
    std::vector<uint8_t> grey(size_t(n) * size_t(h) * size_t(w));
    for (int64_t i = 0; i < n; ++i)
        copy_frame(in.frame(i), in.row_stride, in.col_stride, grey.data() + size_t(i) * size_t(h) * size_t(w),
                   w, 1, w, h);
    io::Stack s;
    if (like) {
        s = like->stack;
        s.grey = std::move(grey);
    } else {
        s = io::make_grey_stack(int32_t(w), int32_t(h), int32_t(n), std::move(grey));
    }
    const std::string why = io::write_problem(s, *f);
    if (!why.empty()) throw std::invalid_argument("'" + path + "': " + why);
    io::WriteOptions wo;
    wo.derivation = derivation;
    nb::gil_scoped_release unlocked;
    io::write(path, s, *f, wo);
}

}  // namespace

void bind_files(nb::module_ &m) {
    nb::class_<Source>(m, "Source", "What a read image carries besides its grey frames (opaque).");
    nb::register_exception_translator([](const std::exception_ptr &p, void *) {
        try {
            std::rethrow_exception(p);
        } catch (const io::Error &e) {
            PyErr_SetString(PyExc_OSError, e.what());
        }
    });
    m.def("read", &read_file, nb::arg("path"), nb::arg("window").none(),
          "Reads an image or DICOM file: (frames, source, format, photometric, bits_stored, window, "
          "window_source, coloured).");
    m.def("write", &write_file, nb::arg("path"), nb::arg("frames"), nb::arg("like").none(),
          nb::arg("derivation"),
          "Writes frames to path in the format its extension names, with like's metadata.");
}
