// Command-line options of `calvane filter` and `calvane demo`.
#pragma once

#include <string>
#include <vector>

#include "engines.hpp"

namespace calvane_cli {

struct Options {
    std::vector<std::string> positional;
    Settings settings;
    std::string backend = "cpu";
    std::string variant;  // "" = plain filter
    // demo only
    int width = 640;
    int height = 480;
    int runs = 10;
    bool help = false;
};

enum class Command { filter, demo };

// Parses the words after the command name. Accepts "--name value" and
// "--name=value"; "--" ends the options. Throws CliError (status 2) for an
// unknown option, a missing or malformed value, or a value out of range.
Options parse_options(const std::vector<std::string> &args, Command cmd);

// The option lines of the help text for a command.
std::string options_help(Command cmd);

}  // namespace calvane_cli
