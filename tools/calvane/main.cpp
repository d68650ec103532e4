// calvane: speckle reduction for ultrasound images from the command line.
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "calvane.h"
#include "compare.hpp"
#include "demo.hpp"
#include "engines.hpp"
#include "filter_files.hpp"
#include "imageio.hpp"
#include "options.hpp"

using namespace calvane::cli;

namespace {

// Assembled from options_help for each command section and from the engines() list, so options and
// back-ends added there show up here without edits.
std::string usage() {
    std::string u =
        "usage: calvane filter IN OUT [options]   filter an image or cine loop; OUT's extension\n"
        "                                         (.png .pgm .tif .tiff .dcm) or --format picks the format\n"
        "       calvane filter IN... -o OUTDIR [options]\n"
        "                                         filter files and folders into OUTDIR, keeping\n"
        "                                         each file's name (and format, unless --format)\n"
        "       calvane compare IN OUT [options]  one frame of IN (--frame N, default the first) and\n"
        "                                         its filtered result side by side, labelled with\n"
        "                                         the settings (OUT: .png .pgm .tif .tiff)\n"
        "       calvane demo OUTDIR [options]     filter a simulated ultrasound phantom and write\n"
        "                                         phantom.png, filtered.png and compare.png\n"
        "       calvane help                      this text\n"
        "       calvane --version                 the version\n"
        "\nfilter settings (every command):\n" +
        options_help(Command::none) + "\nfilter:\n" + options_help(Command::filter) + "\ncompare:\n" +
        options_help(Command::compare) + "\ndemo:\n" + options_help(Command::demo);
    u += "\nback-ends:\n";
    // A back-end with an empty variant string is listed by name only; otherwise its variant is
    // shown as the --variant argument that selects it.
    for (const Engine &e : engines())
        u += std::string("  ") + e.backend + (*e.variant ? std::string(" --variant ") + e.variant : "") +
             ": " + e.summary + "\n";
    u += "\nInputs: PGM (several images in one file are a cine), PNG, TIFF (every page a\n"
         "frame) and DICOM (single- and multi-frame). Samples deeper than 8 bits are\n"
         "mapped to 8 bits through a window; in a colour image the grey pixels are\n"
         "filtered and coloured pixels kept as they are. OUT is replaced only when it\n"
         "has been written completely.\n";
    return u;
}

// Errors are printed on a single line; newlines inside a message, such as one passed through from
// the io library, become spaces.
std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    calvane::io::remove_temporary_on_signals();
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        const Options o = parse_command_line(args);
        // Version and help are answered first, so `calvane --version` and `calvane help` need no
        // further arguments.
        switch (o.command) {
            case Command::version: std::printf("calvane %s\n", calvane_version()); return 0;
            case Command::help: std::fputs(usage().c_str(), stdout); return 0;
            default: break;
        }
        // A command's own -h/--help prints the same full text and exits 0 before its positional
        // arguments are checked.
        if (o.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (o.command == Command::filter) return run_filter(o);
        if (o.command == Command::compare) return run_compare(o);
        // Only demo is left at this point. Its single positional argument is OUTDIR, and any other
        // count is a usage error with status 2.
        if (o.positional.size() != 1)
            throw CliError(o.positional.empty() ? "demo needs OUTDIR" : "demo takes exactly OUTDIR", 2);
        return run_demo(o.positional[0], o);
    } catch (const CliError &e) {
        std::fprintf(stderr, "calvane: %s\n", one_line(e.what()).c_str());
        return e.status;
    } catch (const calvane::io::Error &e) {
        std::fprintf(stderr, "calvane: %s\n", one_line(e.what()).c_str());
        return 1;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "calvane: out of memory\n");
        return 1;
    }
}
