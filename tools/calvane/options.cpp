/*
 * Parses the tool's command line with CLI11, but keeps the checks and messages in its own table.
 * Each Option row gives a long name, an argument label, help text, a mask of the commands it
 * belongs to, and a setter that validates the value and stores it in Options. parse_command_line
 * registers the rows on each subcommand and lets CLI11 collect only raw strings. It then runs the
 * setters for the options that were seen, so every malformed value becomes a CliError with status
 * 2. options_help renders the same table, so the help text and the accepted options come from one
 * list.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>

#include "imageio.hpp"
#include "region.hpp"

namespace calvane::cli {

namespace {

// Every value error ends here with status 2, quoting the raw text the user gave.
[[noreturn]] void bad_value(const std::string &opt, const std::string &want, const std::string &got) {
    throw CliError("option " + opt + " needs " + want + ", got '" + got + "'", 2);
}

// An empty or space-led value skips strtol and leaves `end` null, which fails the check; without
// this, strtol would silently skip leading spaces. Trailing characters, overflow (errno) and
// values outside lo..hi also fail. For example, "12x" stops at 'x', and "-3" with lo 0 fails the
// range.
long parse_int(const std::string &opt, const std::string &v, long lo, long hi) {
    const std::string want = "an integer in " + std::to_string(lo) + ".." + std::to_string(hi);
    char *end = nullptr;
    errno = 0;
    const long x =
        v.empty() || std::isspace(static_cast<unsigned char>(v[0])) ? 0 : std::strtol(v.c_str(), &end, 10);
    if (!end || *end || errno || x < lo || x > hi) bad_value(opt, want, v);
    return x;
}

// Uses the same checks as parse_int, plus isfinite, because strtod accepts "inf" and "nan", which
// must not pass.
double parse_real(const std::string &opt, const std::string &v, double lo, double hi) {
    char want[64];
    std::snprintf(want, sizeof want, "a number in %g..%g", lo, hi);
    char *end = nullptr;
    errno = 0;
    const double x =
        v.empty() || std::isspace(static_cast<unsigned char>(v[0])) ? NAN : std::strtod(v.c_str(), &end);
    if (!end || *end || errno || !std::isfinite(x) || x < lo || x > hi) bad_value(opt, want, v);
    return x;
}

// The commands an option belongs to.
enum : unsigned { kFilter = 1, kDemo = 2, kCompare = 4, kAll = kFilter | kDemo | kCompare };

// `set` receives the long name, used only in messages, and the raw value; flags are called with an
// empty value.
struct Option {
    const char *name;  // long name; `flag` options may add a short one: "-o,--output"
    const char *arg;   // "" for a flag
    const char *help;
    unsigned commands;
    std::function<void(Options &, const std::string &opt, const std::string &value)> set;
};

// The table is built once and lives for the whole program, because parse_command_line's flag
// callbacks capture rows of it by reference.
const std::vector<Option> &option_table() {
    static const std::vector<Option> table = {
        {"--preset", "NAME",
         "auto (estimated from the image, the default), soft or strong (less or more smoothing), standard "
         "(levels 5, sigma 32, gradth 24, edge 0.2, coeffexp 0.5); settings given replace the preset's",
         kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             try {
                 // PresetError is replaced by the tool's message listing the valid names.
                 o.preset = calvane::presets::parse_preset(v);
             } catch (const calvane::presets::PresetError &) {
                 bad_value(n, "auto, soft, standard or strong", v);
             }
         }},
        {"--mode", "N",
         "decimation: 0 full resolution, 1 half width, 2 half both, 3 and 4 every 3rd/4th pixel (default 0)",
         kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             o.settings.mode = int(parse_int(n, v, 0, 4));
         }},
        {"--levels", "N", "wavelet levels 0..9; 0 only decimates and restores (standard: 5)", kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             // Settings that a preset also provides are written twice: into settings, and into
             // overrides, which record that the user gave them so they replace the preset's value.
             // --mode and --filtertype go into settings only.
             o.overrides.levels = o.settings.levels = int(parse_int(n, v, 0, 9));
         }},
        {"--sigma", "X", "shrinkage threshold of the finest level, doubled per level (standard: 32)", kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             o.overrides.sigma = o.settings.sigma = parse_real(n, v, 0, 1e6);
         }},
        {"--gradth", "N", "edge-map gradient threshold (standard: 24)", kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             o.overrides.gradth = o.settings.gradth = int(parse_int(n, v, 0, 1000000));
         }},
        {"--edge", "X", "edge-enhancement strength; 0 turns the edge map off (standard: 0.2)", kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             o.overrides.edge = o.settings.edge = parse_real(n, v, 0, 1e6);
         }},
        {"--coeffexp", "X", "tilt of the detail gain across levels; 0 keeps gain 1 (standard: 0.5)", kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             o.overrides.coeffexp = o.settings.coeffexp = parse_real(n, v, -100, 100);
         }},
        {"--filtertype", "N", "2: 8-tap Symlet (sym4), 6: 16-tap Symlet (sym8) (default 6)", kAll,
         [](Options &o, const std::string &n, const std::string &v) {
             const long t = parse_int(n, v, 2, 6);
             // parse_int checks 2..6 first, so a value like 9 gets the range message, while 3, 4
             // and 5 fail only here.
             if (t != 2 && t != 6) bad_value(n, "2 or 6", v);
             o.settings.filtertype = int(t);
         }},
        {"--backend", "NAME", "filter engine (default cpu)", kAll,
         [](Options &o, const std::string &, const std::string &v) { o.backend = v; }},
        {"--variant", "NAME", "imaging-mode variant of the back-end (default: none)", kAll,
         [](Options &o, const std::string &, const std::string &v) { o.variant = v; }},
        {"--output", "OUTDIR", "filter every IN into OUTDIR, keeping each file's name", kFilter,
         [](Options &o, const std::string &n, const std::string &v) {
             if (v.empty()) bad_value(n, "a folder", v);
             o.outdir = v;
         }},
        {"--format", "NAME",
         "output format: pgm, png, tiff or dicom (default: OUT's extension; with -o the input's)", kFilter,
         [](Options &o, const std::string &n, const std::string &v) {
             o.format = calvane::io::parse_format(v);
             if (!o.format) bad_value(n, "pgm, png, tiff or dicom", v);
         }},
        {"--window", "MIN:MAX",
         "stored values mapped to 0..255 for images deeper than 8 bits (default: the DICOM window, else "
         "min..max)",
         kFilter | kCompare,
         [](Options &o, const std::string &n, const std::string &v) {
             // The string is split at the first colon after the sign, so "-50:200" gives MIN -50
             // and MAX 200. A value starting with ':' leaves MIN empty, which parse_real rejects.
             const size_t colon = v.find(':', v.empty() || v[0] != '-' ? 0 : 1);
             if (colon == std::string::npos) bad_value(n, "MIN:MAX", v);
             const double lo = parse_real(n, v.substr(0, colon), -1e9, 1e9);
             const double hi = parse_real(n, v.substr(colon + 1), -1e9, 1e9);
             // Written as !(lo < hi) so that equal bounds are also rejected.
             if (!(lo < hi)) bad_value(n, "MIN:MAX with MIN below MAX", v);
             o.window = calvane::io::Window{lo, hi};
         }},
        {"--region", "REGION",
         "what the filter may change: auto (the scan area without labels and calipers, the default), full, "
         "X,Y,W,H or a mask image (nonzero inside); pixels outside are kept",
         kFilter | kCompare,
         [](Options &o, const std::string &n, const std::string &v) {
             try {
                 // The region is only validated here; o.region keeps the text exactly as given.
                 calvane::region::parse_choice(v);
             } catch (const calvane::region::RegionError &e) {
                 throw CliError(std::string("option ") + n + ": " + e.what(), 2);
             }
             o.region = v;
         }},
        {"--verbose", "", "one line per file: frames, size, format, window, preset, region and settings",
         kFilter | kCompare, [](Options &o, const std::string &, const std::string &) { o.verbose = true; }},
        {"--frame", "N", "the frame of a cine loop to show (default 0, the first)", kCompare,
         [](Options &o, const std::string &n, const std::string &v) {
             o.frame = int(parse_int(n, v, 0, 1000000));
         }},
        {"--size", "WxH", "phantom size (default 640x480)", kDemo,
         [](Options &o, const std::string &n, const std::string &v) {
             // The value is split at the first 'x', so "640x480" gives width 640 and height 480,
             // each limited to 16..4096.
             const size_t x = v.find('x');
             if (x == std::string::npos) bad_value(n, "WIDTHxHEIGHT", v);
             o.width = int(parse_int(n, v.substr(0, x), 16, 4096));
             o.height = int(parse_int(n, v.substr(x + 1), 16, 4096));
         }},
        {"--runs", "N", "timed filter runs; the median is reported (default 10)", kDemo,
         [](Options &o, const std::string &n, const std::string &v) {
             o.runs = int(parse_int(n, v, 1, 1000));
         }},
    };
    return table;
}

// Short names of some long options.
std::string cli11_names(const Option &opt) {
    // Only --output and --verbose get short names. Later lookups strip everything before "--" to
    // find the option again.
    const std::string n = opt.name;
    if (n == "--output") return "-o,--output";
    if (n == "--verbose") return "-v,--verbose";
    return n;
}

// An unknown word that looks like an option: its name, without "=value".
std::string option_name(const std::string &word) { return word.substr(0, word.find('=')); }

}  // namespace

Options parse_command_line(const std::vector<std::string> &all_args) {
    Options o;
    // "--" ends the options: what follows are file names, whatever they look like.
    std::vector<std::string> args = all_args, after_dashes;
    // Only the first "--" counts; any later "--" stays among the words after it and is treated as
    // a file name.
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--") {
            after_dashes.assign(args.begin() + long(i) + 1, args.end());
            args.resize(i);
            break;
        }

    // CLI11's own help flags are removed and extra words are allowed, so unknown words land in
    // remaining() and get the tool's own messages rather than CLI11's.
    CLI::App app{"calvane"};
    app.set_help_flag();
    app.allow_extras();
    bool version = false, top_help = false;
    app.add_flag("--version", version);
    app.add_flag("-h,--help", top_help);
    CLI::App *help_cmd = app.add_subcommand("help");
    help_cmd->allow_extras();

    struct Sub {
        Command command;
        unsigned mask;
        CLI::App *app = nullptr;
    };
    std::vector<Sub> subs = {
        {Command::filter, kFilter}, {Command::demo, kDemo}, {Command::compare, kCompare}};
    // Raw values per command and option, checked after parsing with the
    // tool's own messages.
    std::map<std::pair<int, std::string>, std::string> values;
    std::map<int, std::vector<std::string>> positional;
    std::map<int, bool> sub_help;
    for (Sub &s : subs) {
        const int key = int(s.command);
        s.app = app.add_subcommand(s.command == Command::filter ? "filter"
                                   : s.command == Command::demo ? "demo"
                                                                : "compare");
        s.app->set_help_flag();
        s.app->allow_extras();
        s.app->add_flag("-h,--help", sub_help[key]);
        for (const Option &opt : option_table()) {
            if (!(opt.commands & s.mask)) continue;
            if (!*opt.arg) {
                // A flag runs its setter directly from CLI11's callback, since it has no value to
                // check.
                s.app->add_flag_callback(cli11_names(opt), [&o, &opt] { opt.set(o, opt.name, ""); });
                continue;
            }
            // CLI11 keeps a reference to this map entry. std::map never moves its elements, so
            // later insertions leave the reference valid. With TakeLast, a repeated option keeps
            // its last value.
            s.app->add_option(cli11_names(opt), values[{key, opt.name}])
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
        s.app->add_option("args", positional[key]);
    }

    // CLI11's vector overload of parse consumes words from the back of the list, so they are
    // passed in reverse.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ArgumentMismatch &e) {
        // "--name: 1 required TEXT missing": the option at the end of the line.
        const std::string what = e.what();
        throw CliError("option " + what.substr(0, what.find(':')) + " needs a value", 2);
    } catch (const CLI::ParseError &e) {
        throw CliError(e.what(), 2);
    }

    // --version takes priority over any command or other word given with it.
    if (version) {
        o.command = Command::version;
        return o;
    }
    const Sub *chosen = nullptr;
    // Keeps the last subcommand in `subs` that CLI11 reports as parsed.
    for (const Sub &s : subs)
        if (s.app->parsed()) chosen = &s;
    // With no command, help wins if it was asked for. Otherwise the first leftover word decides
    // the message, and the loop never gets past that word.
    if (!chosen) {
        if (top_help || help_cmd->parsed()) {
            o.command = Command::help;
            return o;
        }
        for (const std::string &w : app.remaining()) {
            if (w.size() > 1 && w[0] == '-') throw CliError("unknown option '" + option_name(w) + "'", 2);
            throw CliError("unknown command '" + w + "' (try 'calvane help')", 2);
        }
        throw CliError("missing command (try 'calvane help')", 2);
    }
    o.command = chosen->command;
    const int key = int(chosen->command);
    // Words the command did not take: unknown options, or (for a word that
    // is not an option) a positional argument CLI11 left over.
    for (const std::string &w : chosen->app->remaining()) {
        if (w.size() > 1 && w[0] == '-') throw CliError("unknown option '" + option_name(w) + "'", 2);
        positional[key].push_back(w);
    }
    // Leftovers on the top-level app are handled like the command's own: options are rejected and
    // other words become positionals, after the command's.
    for (const std::string &w : app.remaining()) {
        if (w.size() > 1 && w[0] == '-') throw CliError("unknown option '" + option_name(w) + "'", 2);
        positional[key].push_back(w);
    }
    // Help returns before any option value is checked, so `filter --mode 9 -h` still prints the
    // help text.
    if (sub_help[key]) {
        o.help = true;
        return o;
    }
    // Setters run in table order, not command-line order, and only for options CLI11 counted at
    // least once.
    for (const Option &opt : option_table()) {
        if (!(opt.commands & chosen->mask) || !*opt.arg) continue;
        // get_option is given the long name only: "-o,--output" becomes "--output".
        const CLI::Option *c = chosen->app->get_option(cli11_names(opt).substr(cli11_names(opt).find("--")));
        if (c && c->count() > 0) opt.set(o, opt.name, values[{key, opt.name}]);
    }
    o.positional = positional[key];
    // Words after "--" always come last, after every positional given before it.
    o.positional.insert(o.positional.end(), after_dashes.begin(), after_dashes.end());
    return o;
}

std::string options_help(Command cmd) {
    // Command::none: the options every command takes.
    const unsigned want = cmd == Command::filter    ? kFilter
                          : cmd == Command::demo    ? kDemo
                          : cmd == Command::compare ? kCompare
                                                    : kAll;
    std::string out;
    for (const Option &c : option_table()) {
        // For kAll, only the rows every command takes are listed. Otherwise only this command's
        // rows that not every command takes are listed, so no option appears twice in usage().
        if (want == kAll ? c.commands != kAll : (c.commands == kAll || !(c.commands & want))) continue;
        std::string names = cli11_names(c);
        // Inserts a space after the comma, giving "-o, --output".
        if (names.find(',') != std::string::npos) names.insert(names.find(',') + 1, " ");
        std::string head = "  " + names + (*c.arg ? " " : "") + c.arg;
        // Pads the head with at least one space, so help text starts at column 22 when the head is
        // short. For example, "  --mode N" (10 characters) is padded to 22.
        head.resize(std::max<size_t>(head.size() + 1, 22), ' ');
        out += head + c.help + "\n";
    }
    return out;
}

}  // namespace calvane::cli
