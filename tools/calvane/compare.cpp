#include "compare.hpp"

#include <algorithm>
#include <cstdio>

#include "demo.hpp"
#include "filter_files.hpp"
#include "font.hpp"
#include "plan.hpp"

namespace calvane_cli {

namespace {
constexpr int kLineHeight = kGlyphHeight + 4;
}

Image labelled_side_by_side(const Image &before, const Image &after, const std::vector<std::string> &lines) {
    const Image pair = side_by_side(before, after);
    int width = pair.width;
    for (const std::string &l : lines) width = std::max(width, text_width(l) + 4);
    const int band = int(lines.size()) * kLineHeight + 2;
    Image out;
    out.width = width;
    out.height = band + pair.height;
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0);
    for (int y = 0; y < pair.height; ++y)
        std::copy_n(&pair.pixels[size_t(y) * pair.width], pair.width, &out.pixels[size_t(band + y) * out.width]);
    for (size_t i = 0; i < lines.size(); ++i) draw_text(out, 2, 2 + int(i) * kLineHeight, lines[i]);
    return out;
}

int run_compare(const Options &o) {
    if (o.positional.size() != 2)
        throw CliError(o.positional.size() < 2 ? "compare needs IN and OUT" : "compare takes exactly IN and OUT", 2);
    const std::string &in = o.positional[0], &out = o.positional[1];
    const auto format = calvane::io::format_from_extension(out);
    if (!format || *format == calvane::io::Format::dicom)
        throw CliError("output '" + out + "' must end in .png, .pgm, .tif or .tiff", 2);
    const Engine &engine = find_engine(o.backend, o.variant);
    calvane::io::Stack s;
    try {
        s = calvane::io::read(in, read_options(o, engine));
    } catch (const calvane::io::Error &e) {
        throw CliError(e.what());
    }
    if (o.frame >= s.frames)
        throw CliError("'" + in + "' has " + std::to_string(s.frames) + " frame" + (s.frames == 1 ? "" : "s") +
                           "; --frame must be below that",
                       2);
    // The same plan as `calvane filter` makes for the whole file.
    const Plan plan = make_plan(o, engine, s);
    Image before;
    before.width = s.width;
    before.height = s.height;
    before.pixels.assign(s.frame(o.frame), s.frame(o.frame) + s.frame_pixels());
    Image after = before;
    filter_in_plan(engine, plan, after.pixels.data(), after.width, after.height);

    const Settings &st = plan.settings;
    char settings[200];
    std::snprintf(settings, sizeof settings, "levels %d, sigma %.3g, gradth %d, edge %g, coeffexp %g, mode %d",
                  st.levels, st.sigma, st.gradth, st.edge, st.coeffexp, st.mode);
    std::string first = base_name(in);
    if (s.frames > 1) first += ", frame " + std::to_string(o.frame) + " of " + std::to_string(s.frames);
    const std::vector<std::string> lines = {
        first + "  |  filtered: preset " + calvane::presets::preset_name(plan.preset) + ", region " + plan.region_spec,
        settings};
    if (o.verbose) std::printf("'%s' -> '%s': %s\n", in.c_str(), out.c_str(), describe(plan).c_str());
    write_image(out, labelled_side_by_side(before, after, lines));
    return 0;
}

}  // namespace calvane_cli
