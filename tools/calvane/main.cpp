// calvane: speckle reduction for 8-bit greyscale images from the command line.
#include <cstdio>
#include <string>
#include <vector>

#include "demo.hpp"
#include "engines.hpp"
#include "imageio.hpp"
#include "options.hpp"

using namespace calvane_cli;

namespace {

std::string usage() {
    std::string u =
        "usage: calvane filter IN OUT [options]   filter an image (PNG or PGM; OUT's extension\n"
        "                                         .png or .pgm picks the format)\n"
        "       calvane demo OUTDIR [options]     filter a simulated ultrasound phantom and write\n"
        "                                         phantom.png, filtered.png and compare.png\n"
        "       calvane help                      this text\n"
        "\nfilter settings (both commands):\n" +
        options_help(Command::filter) + "\ndemo only:\n";
    const std::string all = options_help(Command::demo), common = options_help(Command::filter);
    u += all.substr(common.size());
    u += "\nback-ends:\n";
    for (const Engine &e : engines())
        u += std::string("  ") + e.backend + (*e.variant ? std::string(" --variant ") + e.variant : "") +
             ": " + e.summary + "\n";
    u += "\nImages must be 8-bit greyscale (PNG of 1 to 16 bits is converted); colour is\n"
         "rejected. OUT is replaced only when it has been written completely.\n";
    return u;
}

int run_filter(const Options &o) {
    if (o.positional.size() != 2)
        throw CliError(o.positional.size() < 2 ? "filter needs IN and OUT" : "filter takes exactly IN and OUT", 2);
    const std::string &in = o.positional[0], &out = o.positional[1];
    output_format(out);  // a bad OUT name fails before any work
    const Engine &engine = find_engine(o.backend, o.variant);
    Image img = read_image(in);
    const std::string problem = engine.size_problem(img.width, img.height, o.settings);
    if (!problem.empty()) throw CliError("'" + in + "': " + problem);
    engine.filter(img.pixels.data(), img.width, img.height, o.settings);
    write_image(out, img);
    return 0;
}

std::string one_line(std::string s) {
    for (char &c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.empty()) throw CliError("missing command (try 'calvane help')", 2);
        const std::string &cmd = args[0];
        if (cmd == "help" || cmd == "--help" || cmd == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (cmd != "filter" && cmd != "demo")
            throw CliError("unknown command '" + cmd + "' (try 'calvane help')", 2);
        const Command c = cmd == "filter" ? Command::filter : Command::demo;
        const Options o = parse_options({args.begin() + 1, args.end()}, c);
        if (o.help) {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (c == Command::filter) return run_filter(o);
        if (o.positional.size() != 1)
            throw CliError(o.positional.empty() ? "demo needs OUTDIR" : "demo takes exactly OUTDIR", 2);
        return run_demo(o.positional[0], o);
    } catch (const CliError &e) {
        std::fprintf(stderr, "calvane: %s\n", one_line(e.what()).c_str());
        return e.status;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "calvane: out of memory\n");
        return 1;
    }
}
