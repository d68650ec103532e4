/*
 * Filters one frame of IN with the plan `calvane filter` would make for the whole file and writes
 * the frame and its result side by side under text lines naming the preset, region and settings.
 * run_compare checks the arguments and the output name, reads the stack, filters a copy of the
 * chosen frame, then builds the picture with labelled_side_by_side. Grey input, or any output
 * format that holds only grey, gets the grey picture as it is. Colour input going to a colour
 * format is rebuilt as RGB, and both halves are pasted in as output_frame renders them.
 */
#include "compare.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "demo.hpp"
#include "filter_files.hpp"
#include "font.hpp"
#include "plan.hpp"

namespace calvane::cli {

namespace {
constexpr int kLineHeight = kGlyphHeight + 4;
}

// Width is the wider of the pair and the longest line plus a 4-pixel margin. With two lines and
// kLineHeight 12, the band is 2*12+2 = 26 rows. The zero fill leaves the band and any extra width
// black.
Image labelled_side_by_side(const Image &before, const Image &after, const std::vector<std::string> &lines) {
    const Image pair = side_by_side(before, after);
    int width = pair.width;
    for (const std::string &l : lines) width = std::max(width, text_width(l) + 4);
    const int band = int(lines.size()) * kLineHeight + 2;
    Image out;
    out.width = width;
    out.height = band + pair.height;
    out.pixels.assign(size_t(out.width) * size_t(out.height), 0);
    // The pair is copied row by row because its width can be less than out.width.
    for (int y = 0; y < pair.height; ++y)
        std::copy_n(&pair.pixels[size_t(y) * pair.width], pair.width,
                    &out.pixels[size_t(band + y) * out.width]);
    for (size_t i = 0; i < lines.size(); ++i) draw_text(out, 2, 2 + int(i) * kLineHeight, lines[i]);
    return out;
}

int run_compare(const Options &o) {
    // Code 2 marks a usage error. Read failures below are thrown without a code.
    if (o.positional.size() != 2)
        throw CliError(
            o.positional.size() < 2 ? "compare needs IN and OUT" : "compare takes exactly IN and OUT", 2);
    const std::string &in = o.positional[0], &out = o.positional[1];
    const auto format = calvane::io::format_from_extension(out);
    if (!format || *format == calvane::io::Format::dicom)
        throw CliError("output '" + out + "' must end in .png, .pgm, .tif or .tiff", 2);
    // The picture is not the input: writing it over IN would lose the scan.
    struct stat in_st, out_st;
    // Matching device and inode catch OUT naming IN through another path or a link. This applies
    // only when OUT already exists.
    if (stat(in.c_str(), &in_st) == 0 && stat(out.c_str(), &out_st) == 0 && in_st.st_dev == out_st.st_dev &&
        in_st.st_ino == out_st.st_ino)
        throw CliError(
            "compare would replace its input '" + in + "' with the side-by-side picture; give another OUT",
            2);
    const Engine &engine = find_engine(o.backend, o.variant, o.settings);
    calvane::io::Stack s;
    try {
        s = calvane::io::read(in, read_options(o, engine));
    } catch (const calvane::io::Error &e) {
        throw CliError(e.what());
    }
    // --frame counts from 0, so a value equal to the frame count is rejected.
    if (o.frame >= s.frames)
        throw CliError("'" + in + "' has " + std::to_string(s.frames) + " frame" +
                           (s.frames == 1 ? "" : "s") + "; --frame must be below that",
                       2);
    report_window(in, s, o);
    // The same plan as `calvane filter` makes for the whole file.
    const FilePlan plan = make_plan(o, engine, s);
    Image before;
    before.width = s.width;
    before.height = s.height;
    before.pixels.assign(s.frame(o.frame), s.frame(o.frame) + s.frame_pixels());
    // after starts as a copy of before and is filtered in place, so before stays unfiltered.
    Image after = before;
    filter_in_plan(engine, plan, after.pixels.data(), after.width, after.height,
                   s.is_colour() ? s.coloured.data() + size_t(o.frame) * s.frame_pixels() : nullptr);

    const EngineSettings &st = plan.settings;
    char settings[200];
    std::snprintf(settings, sizeof settings,
                  "levels %d, sigma %.3g, gradth %d, edge %g, coeffexp %g, mode %d", st.levels, st.sigma,
                  st.gradth, st.edge, st.coeffexp, st.mode);
    std::string first = base_name(in);
    // --frame counts from 0: the label says so, or "frame 1 of 30" reads as the first.
    if (s.frames > 1)
        first += ", frame " + std::to_string(o.frame) + " of 0.." + std::to_string(s.frames - 1);
    std::vector<std::string> lines = {first + "  |  filtered: preset " +
                                          calvane::presets::preset_name(plan.preset) + ", region " +
                                          plan.region_spec,
                                      settings};
    // Colour survives only when the input has colour and the output format can hold it.
    const bool colour = s.is_colour() && calvane::io::holds_colour(*format);
    if (s.is_colour() && !colour) lines.push_back("colour pixels shown as grey: this format holds grey only");
    if (o.verbose) std::printf("'%s' -> '%s': %s\n", in.c_str(), out.c_str(), describe(plan).c_str());
    const Image grey = labelled_side_by_side(before, after, lines);
    if (!colour) {
        write_image(out, grey);
        return 0;
    }
    // Colour input (Doppler, coloured annotations): both halves as they are
    // written, the coloured pixels kept, on the grey labelled picture.
    calvane::io::Stack one;
    // A one-frame stack holding this frame's RGB and colour mask. Its grey plane is swapped
    // between before and after so output_frame renders each half the way it would be written.
    one.width = s.width;
    one.height = s.height;
    one.frames = 1;
    const size_t n = s.frame_pixels();
    one.rgb.assign(s.rgb.begin() + std::ptrdiff_t(3 * n * size_t(o.frame)),
                   s.rgb.begin() + std::ptrdiff_t(3 * n * size_t(o.frame + 1)));
    one.coloured.assign(s.coloured.begin() + std::ptrdiff_t(n * size_t(o.frame)),
                        s.coloured.begin() + std::ptrdiff_t(n * size_t(o.frame + 1)));
    one.grey = before.pixels;
    const std::vector<uint8_t> left = calvane::io::output_frame(one, 0);
    one.grey = after.pixels;
    const std::vector<uint8_t> right = calvane::io::output_frame(one, 0);

    calvane::io::Stack pic = to_stack(grey);
    const size_t m = pic.frame_pixels();
    pic.rgb.resize(3 * m);
    // Each grey byte is repeated into R, G and B. The mask is cleared, so the band and gap stay
    // grey.
    for (size_t p = 0; p < m; ++p) pic.rgb[3 * p] = pic.rgb[3 * p + 1] = pic.rgb[3 * p + 2] = pic.grey[p];
    pic.coloured.assign(m, 0);
    // The band is the labelled picture's height minus the frame's height, because the pair is
    // exactly s.height rows tall.
    const int band = grey.height - s.height;
    auto place = [&](const std::vector<uint8_t> &src, int x0) {
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const size_t from = size_t(y) * size_t(s.width) + size_t(x);
                // x0 is 0 for the left half and before.width + kSideBySideGap for the right,
                // matching side_by_side's layout.
                const size_t to = size_t(band + y) * size_t(grey.width) + size_t(x0 + x);
                std::copy_n(&src[3 * from], 3, &pic.rgb[3 * to]);
                // Both halves take the same colour mask from the input frame.
                pic.coloured[to] = one.coloured[from];
            }
    };
    place(left, 0);
    place(right, before.width + kSideBySideGap);
    write_stack(out, pic);
    return 0;
}

}  // namespace calvane::cli
