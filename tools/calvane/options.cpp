#include "options.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "imageio.hpp"

namespace calvane_cli {

namespace {

[[noreturn]] void bad_value(const std::string &opt, const std::string &want,
                            const std::string &got) {
    throw CliError("option " + opt + " needs " + want + ", got '" + got + "'", 2);
}

long parse_int(const std::string &opt, const std::string &v, long lo, long hi) {
    const std::string want = "an integer in " + std::to_string(lo) + ".." + std::to_string(hi);
    char *end = nullptr;
    errno = 0;
    const long x = v.empty() || std::isspace(static_cast<unsigned char>(v[0]))
                       ? 0
                       : std::strtol(v.c_str(), &end, 10);
    if (!end || *end || errno || x < lo || x > hi) bad_value(opt, want, v);
    return x;
}

double parse_real(const std::string &opt, const std::string &v, double lo, double hi) {
    char want[64];
    std::snprintf(want, sizeof want, "a number in %g..%g", lo, hi);
    char *end = nullptr;
    errno = 0;
    const double x = v.empty() || std::isspace(static_cast<unsigned char>(v[0]))
                         ? NAN
                         : std::strtod(v.c_str(), &end);
    if (!end || *end || errno || !std::isfinite(x) || x < lo || x > hi) bad_value(opt, want, v);
    return x;
}

struct Option {
    const char *name;
    const char *arg;
    const char *help;
    bool demo_only;
    std::function<void(Options &, const std::string &opt, const std::string &value)> set;
};

const std::vector<Option> &option_table() {
    static const std::vector<Option> table = {
        {"--mode", "N", "decimation: 0 full resolution, 1 half width, 2 half both, 3 and 4 every 3rd/4th pixel (default 0)", false,
         [](Options &o, const std::string &n, const std::string &v) { o.settings.mode = int(parse_int(n, v, 0, 4)); }},
        {"--levels", "N", "wavelet levels 0..9; 0 only decimates and restores (default 5)", false,
         [](Options &o, const std::string &n, const std::string &v) { o.settings.levels = int(parse_int(n, v, 0, 9)); }},
        {"--sigma", "X", "shrinkage threshold of the finest level, doubled per level (default 32)", false,
         [](Options &o, const std::string &n, const std::string &v) { o.settings.sigma = parse_real(n, v, 0, 1e6); }},
        {"--gradth", "N", "edge-map gradient threshold (default 24)", false,
         [](Options &o, const std::string &n, const std::string &v) { o.settings.gradth = int(parse_int(n, v, 0, 1000000)); }},
        {"--edge", "X", "edge-enhancement strength; 0 turns the edge map off (default 0.2)", false,
         [](Options &o, const std::string &n, const std::string &v) { o.settings.edge = parse_real(n, v, 0, 1e6); }},
        {"--coeffexp", "X", "tilt of the detail gain across levels; 0 keeps gain 1 (default 0.5)", false,
         [](Options &o, const std::string &n, const std::string &v) { o.settings.coeffexp = parse_real(n, v, -100, 100); }},
        {"--filtertype", "N", "2: 8-tap Symlet (sym4), 6: 16-tap Symlet (sym8) (default 6)", false,
         [](Options &o, const std::string &n, const std::string &v) {
             const long t = parse_int(n, v, 2, 6);
             if (t != 2 && t != 6) bad_value(n, "2 or 6", v);
             o.settings.filtertype = int(t);
         }},
        {"--backend", "NAME", "filter engine (default cpu)", false,
         [](Options &o, const std::string &, const std::string &v) { o.backend = v; }},
        {"--variant", "NAME", "imaging-mode variant of the back-end (default: none)", false,
         [](Options &o, const std::string &, const std::string &v) { o.variant = v; }},
        {"--size", "WxH", "phantom size (default 640x480)", true,
         [](Options &o, const std::string &n, const std::string &v) {
             const size_t x = v.find('x');
             if (x == std::string::npos) bad_value(n, "WIDTHxHEIGHT", v);
             o.width = int(parse_int(n, v.substr(0, x), 16, 4096));
             o.height = int(parse_int(n, v.substr(x + 1), 16, 4096));
         }},
        {"--runs", "N", "timed filter runs; the median is reported (default 10)", true,
         [](Options &o, const std::string &n, const std::string &v) { o.runs = int(parse_int(n, v, 1, 1000)); }},
    };
    return table;
}

}  // namespace

Options parse_options(const std::vector<std::string> &args, Command cmd) {
    Options o;
    bool options_done = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (options_done || a.size() < 2 || a[0] != '-') {
            o.positional.push_back(a);
            continue;
        }
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            o.help = true;
            continue;
        }
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq);
        const Option *opt = nullptr;
        for (const Option &c : option_table())
            if (name == c.name && (cmd == Command::demo || !c.demo_only)) opt = &c;
        if (!opt) throw CliError("unknown option '" + name + "'", 2);
        std::string value;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw CliError("option " + name + " needs a value", 2);
        }
        opt->set(o, name, value);
    }
    return o;
}

std::string options_help(Command cmd) {
    std::string out;
    for (const Option &c : option_table()) {
        if (c.demo_only && cmd != Command::demo) continue;
        std::string head = std::string("  ") + c.name + " " + c.arg;
        head.resize(20, ' ');
        out += head + c.help + "\n";
    }
    return out;
}

}  // namespace calvane_cli
