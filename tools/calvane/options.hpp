// The command line of `calvane`: commands, options and their checks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "calvane_io.hpp"
#include "engines.hpp"
#include "presets.hpp"

namespace calvane::cli {

enum class Command { none, help, version, filter, demo, compare };

struct Options {
    Command command = Command::none;
    std::vector<std::string> positional;
    EngineSettings settings;
    // --preset (none given: auto, or standard for the flow variants) and the
    // settings given explicitly, which replace single settings of it.
    std::optional<calvane::presets::Preset> preset;
    calvane::presets::Overrides overrides;
    std::string region;  // --region as given; "" = the default
    std::string backend = "cpu";
    std::string variant;  // "" = plain filter
    // filter only
    std::string outdir;                         // -o: many inputs into one folder
    std::optional<calvane::io::Format> format;  // --format
    std::optional<calvane::io::Window> window;  // --window
    bool verbose = false;
    // compare only
    int frame = 0;
    // demo only
    int width = 640;
    int height = 480;
    int runs = 10;
    bool help = false;
};

// Parses the words after the program name (through CLI11). Accepts
// "--name value" and "--name=value"; "--" ends the options. Throws CliError
// (status 2) for a missing or unknown command, an unknown option, a missing
// or malformed value, or a value out of range.
Options parse_command_line(const std::vector<std::string> &args);

// The option lines of the help text: the options `cmd` takes that not every
// command takes, or for Command::none the options every command takes.
std::string options_help(Command cmd);

}  // namespace calvane::cli
