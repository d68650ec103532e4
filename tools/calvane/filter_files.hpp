// `calvane filter`: files in, every frame filtered, files out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "calvane_io.hpp"
#include "engines.hpp"
#include "options.hpp"
#include "plan.hpp"

namespace calvane::cli {

// Filters every frame of `s` in place, with one engine and one plan
// (settings and region); `frame_done` (if set) is called after each frame.
// The one place where a stack meets the filter. With the whole frame as the
// region, libcalvane's frames run side by side on several streams
// (calvane_batch), with the bytes of one by one; frame_done is then called
// as frames finish, never from two threads at once.
void filter_stack(const Engine &engine, calvane::io::Stack &s, const FilePlan &plan,
                  const std::function<void()> &frame_done = {});

// `calvane filter IN OUT` and `calvane filter IN... -o OUTDIR`.
int run_filter(const Options &o);

// What the filter did, for the output's DICOM DerivationDescription.
std::string derivation_text(const Engine &engine, const EngineSettings &s);

// The options for reading IN: the window, and the engine's size rules.
calvane::io::ReadOptions read_options(const Options &o, const Engine &engine);

// The window a deeper-than-8-bit IN was mapped through (or that --window
// was not used), on standard output.
void report_window(const std::string &in, const calvane::io::Stack &s, const Options &o);

// A file name without its folders.
std::string base_name(const std::string &path);

// mkdir -p; returns the directories it created, outermost first (a caller
// that fails later can remove them). Throws CliError, having removed what it
// created.
std::vector<std::string> make_dirs(const std::string &path);

}  // namespace calvane::cli
