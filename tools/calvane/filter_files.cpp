/*
 * Runs `calvane filter`: run_filter picks the engine, then either filters one IN into one OUT or
 * spreads many inputs, with folders expanded, into an output folder. For each file filter_file
 * reads the stack under the engine's size rule, checks the output format can hold it, builds a
 * plan, filters it through filter_stack and writes it with a derivation text. filter_stack either
 * sends a whole multi-frame grey stack to the batched CPU path or filters frame by frame through
 * the plan. In folder mode each file's failure is reported and counted, the run goes on, and the
 * exit status is 1 if any file failed. A Progress bar on standard error follows the frames and is
 * cleared before any other line.
 */
#include "filter_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>

#include "batch.hpp"
#include "imageio.hpp"

namespace calvane::cli {

namespace io = calvane::io;

namespace {

using Clock = std::chrono::steady_clock;

// A progress bar on standard error, drawn only when it is a terminal and
// the work has run for more than a second; cleared before any other line.
class Progress {
public:
    // Whether standard error is a terminal is decided once, at construction.
    explicit Progress(size_t files) : files_(files), tty_(isatty(STDERR_FILENO) == 1), start_(Clock::now()) {}
    ~Progress() { clear(); }
    // Per-file counts restart with each file; frames_ keeps counting across the whole run.
    void file_started(size_t index, int32_t frames) {
        file_ = index;
        frames_in_file_ = frames;
        done_in_file_ = 0;
        draw();
    }
    void frame_done() {
        ++done_in_file_;
        ++frames_;
        draw();
    }
    void clear() {
        // Carriage return then erase-line, only when a bar is on screen, so the next line starts
        // on a clean row.
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }
    double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

private:
    void draw() {
        if (!tty_) return;
        const auto now = Clock::now();
        // Nothing is drawn in the first second, and after that at most once every 100 ms.
        if (now - start_ < std::chrono::seconds(1) ||
            (shown_ && now - last_ < std::chrono::milliseconds(100)))
            return;
        last_ = now;
        // Overall fraction: file index 1 of 4 with 5 of 10 frames done gives (1 + 0.5) / 4 =
        // 0.375, so int(11.25) = 11 of 30 marks and 37%.
        const double part = frames_in_file_ > 0 ? double(done_in_file_) / frames_in_file_ : 0.0;
        const double frac = files_ > 0 ? (double(file_) + part) / double(files_) : 0.0;
        const int width = 30, filled = int(frac * width);
        char line[160];
        // The file number is shown from 1; seconds() is at least 1 here, so the rate never divides
        // by zero.
        std::snprintf(line, sizeof line, "\r[%s%s] %3d%%  file %zu/%zu  %zu frames  %.1f frames/s\033[K",
                      std::string(size_t(filled), '#').c_str(),
                      std::string(size_t(width - filled), ' ').c_str(), int(frac * 100), file_ + 1, files_,
                      frames_, double(frames_) / seconds());
        std::fputs(line, stderr);
        std::fflush(stderr);
        shown_ = true;
    }
    size_t files_, file_ = 0, frames_ = 0;
    int32_t frames_in_file_ = 0, done_in_file_ = 0;
    bool tty_, shown_ = false;
    Clock::time_point start_, last_;
};

std::string quoted(const std::string &s) { return "'" + s + "'"; }

}  // namespace

std::string base_name(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

namespace {

// The output name for `input` in `outdir`: the same name, with the
// extension of --format when it is given and differs.
std::string output_name(const std::string &outdir, const std::string &input,
                        std::optional<io::Format> format) {
    std::string name = base_name(input);
    // With --format png, "a.pgm" loses ".pgm" and gets png's extension; a name with no known
    // extension keeps all of it and has the extension appended.
    if (format && io::format_from_extension(name) != format) {
        if (io::format_from_extension(name)) name = name.substr(0, name.rfind('.'));
        name += io::format_extension(*format);
    }
    // outdir is non-empty here, since only the -o branch of run_filter calls this.
    return (outdir.back() == '/' ? outdir : outdir + "/") + name;
}

// Every file named on the command line, a folder standing for its regular
// files (not recursing, hidden files left out), in name order.
std::vector<std::string> expand_inputs(const std::vector<std::string> &args,
                                       std::vector<std::string> &missing) {
    std::vector<std::string> files;
    for (const std::string &a : args) {
        struct stat st;
        // An argument that cannot be stat'ed is noted and skipped; the caller prints and counts it
        // as a failure.
        if (stat(a.c_str(), &st) != 0) {
            missing.push_back("cannot open " + quoted(a) + ": " + std::strerror(errno));
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            files.push_back(a);
            continue;
        }
        DIR *d = opendir(a.c_str());
        if (!d) {
            missing.push_back("cannot read " + quoted(a) + ": " + std::strerror(errno));
            continue;
        }
        std::vector<std::string> names;
        while (const dirent *e = readdir(d)) {
            // Skipping names that begin with '.' also drops "." and "..".
            if (e->d_name[0] == '.') continue;
            const std::string p = (a.back() == '/' ? a : a + "/") + e->d_name;
            struct stat fst;
            // Only regular files are taken, so subfolders are not entered.
            if (stat(p.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) names.push_back(p);
        }
        closedir(d);
        // Sorting is per folder: arguments keep their command-line order, and each folder's files
        // come in name order at its place.
        std::sort(names.begin(), names.end());
        files.insert(files.end(), names.begin(), names.end());
    }
    return files;
}

}  // namespace

io::ReadOptions read_options(const Options &o, const Engine &engine) {
    io::ReadOptions ro;
    ro.window = o.window;
    const EngineSettings s = o.settings;
    // Settings are copied into the closure so later changes to o do not reach it; the engine is
    // held by reference, and find_engine returns references into the static table.
    ro.frame_size_problem = [&engine, s](int32_t w, int32_t h) { return engine.size_problem(w, h, s); };
    return ro;
}

void report_window(const std::string &in, const io::Stack &s, const Options &o) {
    if (s.window_source != io::WindowSource::none)
        std::printf("%s: %d-bit values mapped to 8 bits through the window %g:%g (%s)\n", quoted(in).c_str(),
                    s.bits_stored, s.window.lo, s.window.hi, io::window_source_text(s.window_source));
    else if (o.window)  // an option that did nothing is said, not dropped
        std::printf("%s: --window not used: samples of 8 bits or fewer are not windowed\n",
                    quoted(in).c_str());
}

namespace {

struct FileResult {
    int32_t frames = 0;
};

// Reads, filters and writes one file; throws io::Error or CliError.
FileResult filter_file(const std::string &in, const std::string &out, std::optional<io::Format> format,
                       const Options &o, const Engine &engine, Progress &progress, size_t index) {
    // io::read throws io::Error for an unreadable file or a frame the engine's size rule refuses.
    io::Stack s = io::read(in, read_options(o, engine));
    const io::Format f = format ? *format : s.source_format;
    // Checked before any filtering, so no work is spent on an output the format cannot hold.
    const std::string why = io::write_problem(s, f);
    if (!why.empty()) throw CliError(quoted(out) + ": " + why);
    report_window(in, s, o);
    const FilePlan plan = make_plan(o, engine, s);
    // A colour image without one grey pixel comes out as it went in: say so
    // rather than report it filtered.
    const size_t coloured = size_t(std::count(s.coloured.begin(), s.coloured.end(), 1));
    if (s.is_colour() && coloured == s.coloured.size())
        std::printf("%s: every pixel is coloured: all kept as they are, nothing to filter\n",
                    quoted(in).c_str());
    if (o.verbose) {
        char colour[64] = "";
        if (s.is_colour())
            std::snprintf(colour, sizeof colour, " (%.1f%% of pixels coloured, kept)",
                          100.0 * double(coloured) / double(s.coloured.size()));
        std::printf("%s -> %s: %d frame%s of %dx%d, %s %s%s, %s\n", quoted(in).c_str(), quoted(out).c_str(),
                    s.frames, s.frames == 1 ? "" : "s", s.width, s.height, io::format_name(s.source_format),
                    s.photometric.c_str(), colour, describe(plan).c_str());
    }
    // Standard output is flushed before the bar starts drawing on standard error, so the two do
    // not interleave on a terminal.
    std::fflush(stdout);
    progress.file_started(index, s.frames);
    filter_stack(engine, s, plan, [&] { progress.frame_done(); });
    io::WriteOptions wo;
    // The text records the engine and the plan's settings, which may differ from the command
    // line's.
    wo.derivation = derivation_text(engine, plan.settings);
    io::write(out, s, f, wo);
    return {s.frames};
}

}  // namespace

std::vector<std::string> make_dirs(const std::string &path) {
    std::vector<std::string> created;
    const auto fail = [&](const std::string &msg) {
        // Removed innermost first, since rmdir only removes empty directories.
        for (auto d = created.rbegin(); d != created.rend(); ++d) rmdir(d->c_str());
        throw CliError(msg);
    };
    // Each prefix ending before a '/', and the whole path, is created in turn: "out/a/b" tries
    // "out", "out/a" and "out/a/b"; starting at 1 skips the root of an absolute path.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        const std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0777) == 0)
            created.push_back(part);
        else if (errno != EEXIST)
            fail("cannot create directory " + quoted(part) + ": " + std::strerror(errno));
    }
    struct stat st;
    // EEXIST is also returned for an existing file, so the final path is checked to be a
    // directory.
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(quoted(path) + " is not a directory");
    return created;
}

std::string derivation_text(const Engine &e, const EngineSettings &s) {
    char buf[300];
    // snprintf truncates a longer text to fit the buffer rather than overflow.
    std::snprintf(
        buf, sizeof buf,
        "calvane speckle reduction (%s%s%s; mode %d, levels %d, sigma %g, gradth %d, edge %g, coeffexp %g, "
        "filtertype %d)",
        e.backend, *e.variant ? " " : "", e.variant, s.mode, s.levels, s.sigma, s.gradth, s.edge, s.coeffexp,
        s.filtertype);
    return buf;
}

void filter_stack(const Engine &engine, io::Stack &s, const FilePlan &plan,
                  const std::function<void()> &frame_done) {
    const EngineSettings &settings = plan.settings;
    // The batched path is taken only for the CPU reference (compared by function pointer), more
    // than one frame, a region covering every pixel, and a grey image; anything else goes frame by
    // frame.
    if (engine.filter == cpu_filter && s.frames > 1 && plan.region.count() == plan.region.bits.size() &&
        !s.is_colour()) {
        // libcalvane's frames go side by side on several streams: the same
        // bytes as one by one, several times faster.
        const calvane::batch::FilterArgs b{settings.gradth,    settings.edge, settings.sigma,
                                           settings.coeffexp,  settings.mode, settings.levels,
                                           settings.filtertype};
        // The frames are handed over as one block starting at frame 0, one frame's pixels apart.
        const calvane::batch::Frames f{s.frame(0), s.frames, s.width,
                                       s.height,   s.width,  int64_t(s.frame_pixels())};
        // Fewer frames filtered than asked is taken as an allocation failure; in folder mode that
        // becomes this file's "out of memory".
        if (calvane::batch::filter_frames(f, b, 0, [&](int64_t) {
                if (frame_done) frame_done();
            }) < s.frames)
            throw std::bad_alloc();
        return;
    }
    for (int32_t i = 0; i < s.frames; ++i) {
        // A colour stack passes the mask slice of frame i, which begins i * frame_pixels() entries
        // in.
        filter_in_plan(engine, plan, s.frame(i), s.width, s.height,
                       s.is_colour() ? s.coloured.data() + size_t(i) * s.frame_pixels() : nullptr);
        if (frame_done) frame_done();
    }
}

int run_filter(const Options &o) {
    const Engine &engine = find_engine(o.backend, o.variant, o.settings);
    // Without -o there must be exactly IN and OUT; more positional arguments get a pointer to the
    // folder form.
    if (o.outdir.empty()) {
        if (o.positional.size() != 2)
            throw CliError(
                o.positional.size() < 2
                    ? "filter needs IN and OUT"
                    : "filter takes exactly IN and OUT (several files go into a folder: IN... -o OUTDIR)",
                2);
        const std::string &in = o.positional[0], &out = o.positional[1];
        // A folder as OUT is what -o is for; say so before any work.
        struct stat out_st;
        // A trailing slash or an existing folder as OUT is refused before any file is read.
        if (out.back() == '/' || (stat(out.c_str(), &out_st) == 0 && S_ISDIR(out_st.st_mode)))
            throw CliError(quoted(out) + " is a folder: to filter into it, give -o " + out, 2);
        const auto f = o.format ? o.format : io::format_from_extension(out);
        if (!f)
            throw CliError(
                "output " + quoted(out) + " must end in .png, .pgm, .tif, .tiff or .dcm (or give --format)",
                2);
        Progress progress(1);
        try {
            filter_file(in, out, f, o, engine, progress, 0);
        } catch (const io::Error &e) {
            throw CliError(e.what());
        }
        return 0;
    }

    if (o.positional.empty()) throw CliError("filter -o OUTDIR needs at least one IN", 2);
    std::vector<std::string> problems;
    const std::vector<std::string> files = expand_inputs(o.positional, problems);
    // The output folder is created even when no input was found; the list of created folders is
    // not used.
    make_dirs(o.outdir);
    // Unreadable arguments start the failure count, and are printed before any file is filtered.
    size_t failures = problems.size(), frames = 0, written = 0;
    for (const std::string &p : problems) std::fprintf(stderr, "calvane: %s\n", p.c_str());
    Progress progress(files.size());
    std::set<std::string> outputs;
    // The inputs as files (device and inode), so that no output replaces an
    // input of this run other than its own (-o into the inputs' folder with
    // --format: a.pgm's a.png would otherwise replace the input a.png).
    std::set<std::pair<dev_t, ino_t>> input_files;
    for (const std::string &f : files) {
        struct stat st;
        if (stat(f.c_str(), &st) == 0) input_files.insert({st.st_dev, st.st_ino});
    }
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string out = output_name(o.outdir, files[i], o.format);
        try {
            struct stat in_st, out_st;
            // An existing output that is one of this run's inputs is refused unless it is this
            // very input, since a file may replace itself.
            if (stat(out.c_str(), &out_st) == 0 && input_files.count({out_st.st_dev, out_st.st_ino}) &&
                !(stat(files[i].c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
                  in_st.st_ino == out_st.st_ino))
                throw CliError(quoted(files[i]) + ": its output " + quoted(out) +
                               " is another input of this run, which is never replaced");
            // Two inputs that map to one output name, such as "x/a.png" and "y/a.png", leave the
            // second refused rather than overwriting the first.
            if (!outputs.insert(out).second)
                throw CliError(quoted(files[i]) + ": another input already wrote " + quoted(out));
            frames += size_t(filter_file(files[i], out, o.format, o, engine, progress, i).frames);
            ++written;
        } catch (const std::exception &e) {
            // io::Error and CliError; std::bad_alloc for one file too large
            // to hold is that file's failure, not the run's.
            progress.clear();
            // std::bad_alloc's own message is replaced by the file's name with "out of memory".
            const bool oom = dynamic_cast<const std::bad_alloc *>(&e) != nullptr;
            std::fprintf(stderr, "calvane: %s\n",
                         oom ? (quoted(files[i]) + ": out of memory").c_str() : e.what());
            ++failures;
        }
    }
    // The time is taken before the bar is cleared, so clearing does not count toward the rate.
    const double secs = progress.seconds();
    progress.clear();
    // The file count includes the arguments that could not be opened, so it matches written plus
    // failures when every file is tried.
    std::printf("%zu file%s, %zu written, %zu frame%s, %zu failure%s, %.1f frames per second\n",
                files.size() + problems.size(), files.size() + problems.size() == 1 ? "" : "s", written,
                frames, frames == 1 ? "" : "s", failures, failures == 1 ? "" : "s",
                secs > 0 ? double(frames) / secs : 0.0);
    return failures ? 1 : 0;
}

}  // namespace calvane::cli
