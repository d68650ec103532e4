/*
 * Supports the command-line tool's tests with scratch directories, raw file I/O, PNG fixtures
 * written straight through libpng, and a runner for the built program. TempDir owns a directory
 * made by mkdtemp and deletes it recursively in its destructor. run_tool uses one such directory
 * to capture the child's stdout and stderr as files, and reads them back with read_bytes once
 * waitpid has returned. write_png_fixture passes the fixture's header fields, palette and packed
 * rows to libpng as given, so tests can build files of any depth or colour type the codecs must
 * decode or reject.
 */
#include "cli_helpers.hpp"

#include <png.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "testframes.hpp"

// Declared here so run_tool can copy the test process's own environment into the child's envp.
extern char **environ;

namespace cli_test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable buffer, which
    // the string's data() provides.
    std::string tmpl = (fs::temp_directory_path() / "calvane-cli-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor; a directory that
    // cannot be removed is left behind without notice.
    std::error_code ec;
    fs::remove_all(path, ec);
}

std::vector<std::string> TempDir::listing() const {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
    // directory_iterator gives no order, so sorting makes two listings of the same contents
    // compare equal.
    std::sort(names.begin(), names.end());
    return names;
}

void write_png_fixture(const std::string &path, const PngFixture &f) {
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp) throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, fp);
    png_set_IHDR(png, info, f.width, f.height, f.bit_depth, f.color_type,
                 f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> pal;
    // Entries are taken three bytes at a time, and a trailing group of fewer than three is
    // dropped; 12 bytes give 4 entries.
    for (size_t i = 0; i + 2 < f.palette_rgb.size(); i += 3)
        pal.push_back({f.palette_rgb[i], f.palette_rgb[i + 1], f.palette_rgb[i + 2]});
    // Only fixtures with palette bytes get a PLTE chunk, so grey fixtures carry none.
    if (!pal.empty()) png_set_PLTE(png, info, pal.data(), int(pal.size()));
    png_write_info(png, info);
    // The stride is the total row bytes divided by the height, so rows must hold exactly height
    // equal rows; 13 pixels at depth 2 over 3 rows is 12 bytes, giving 4 bytes a row.
    const size_t stride = f.rows.size() / f.height;
    std::vector<png_bytep> rows(f.height);
    for (int y = 0; y < f.height; ++y) rows[y] = const_cast<png_bytep>(f.rows.data()) + y * stride;
    // Every full row is handed over at once; with Adam7 set, png_write_image runs the interlace
    // passes itself.
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(fp);
}

void write_bytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> read_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RunResult run_tool(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    // The capture files live in this directory, which is removed when run_tool returns, after both
    // have been read.
    TempDir io;
    const std::string out = io.file("stdout"), err = io.file("stderr");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 1 and 2 are redirected to files rather than pipes, so the parent needs no reader
    // while the child runs: it waits, then reads.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s{CALVANE_CLI_PATH};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(a.data());
    // posix_spawn needs a null-terminated argv whose first entry is the program path; the pointers
    // point into argv_s, which must outlive the spawn.
    argv.push_back(nullptr);
    pid_t pid;
    RunResult r;
    std::vector<std::string> env_s(env);
    // The entries in env come first in envp, ahead of everything inherited from the test process.
    for (char **e = environ; *e; ++e) env_s.emplace_back(*e);
    std::vector<char *> envp;
    for (auto &e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // If the spawn fails, status keeps its default of -1, and reading capture files that were
    // never created yields empty text.
    if (posix_spawn(&pid, CALVANE_CLI_PATH, &fa, nullptr, argv.data(), envp.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        // A child killed by a signal also reports -1.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    const auto text = [](const std::string &p) {
        const auto b = read_bytes(p);
        return std::string(b.begin(), b.end());
    };
    r.out = text(out);
    r.err = text(err);
    return r;
}

calvane::cli::Image test_image(int w, int h, uint32_t seed) {
    calvane::cli::Image img;
    img.width = w;
    img.height = h;
    img.pixels = calvane_test::speckle_frame(w, h, seed);
    return img;
}

}  // namespace cli_test
