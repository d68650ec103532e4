// The tool around files: many inputs into one folder, the version and
// verbose lines, the permissions an overwritten file keeps, signals and
// file-size limits in the middle of a write, FIFOs and endless streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <thread>

#include "calvane.h"
#include "calvane_io.hpp"
#include "cli_helpers.hpp"
#include "fixtures.hpp"
#include "testframes.hpp"

using namespace io_test;
using cli_test::read_bytes;
using cli_test::RunResult;
using cli_test::TempDir;
using cli_test::write_bytes;
namespace io = calvane::io;

namespace {

constexpr int W = 40, H = 32;

std::vector<uint8_t> frame(uint32_t seed) { return calvane_test::speckle_frame(W, H, seed); }

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t lines(const std::string &s) { return size_t(std::count(s.begin(), s.end(), '\n')); }

// The tool started in the background (fork + exec), with optional limits.
struct Child {
    pid_t pid = -1;
    std::string out, err;
    int wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }
};
Child start(const std::string &program, const TempDir &dir, const std::vector<std::string> &args,
            rlim_t fsize = RLIM_INFINITY) {
    Child c;
    c.out = dir.file("child.out");
    c.err = dir.file("child.err");
    std::vector<std::string> a{program};
    a.insert(a.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int out = open(c.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(c.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    c.pid = fork();
    if (c.pid == 0) {
        rlimit r{fsize, fsize};
        setrlimit(RLIMIT_FSIZE, &r);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out);
    close(err);
    return c;
}
Child start_tool(const TempDir &dir, const std::vector<std::string> &args, rlim_t fsize = RLIM_INFINITY) {
    return start(CALVANE_CLI_PATH, dir, args, fsize);
}

TEST(Batch, FilesAndFoldersIntoOneFolder) {
    TempDir dir;
    mkdir(dir.file("scans").c_str(), 0755);
    mkdir(dir.file("more").c_str(), 0755);
    const std::vector<uint8_t> a = frame(1), c = frame(3);
    write_bytes(dir.file("scans/a.pgm"), io::encode(io::make_grey_stack(W, H, 1, a), io::Format::pgm));
    std::vector<uint16_t> cine;
    std::vector<std::vector<uint8_t>> b;
    for (uint32_t i = 0; i < 3; ++i) {
        b.push_back(frame(20 + i));
        cine.insert(cine.end(), b.back().begin(), b.back().end());
    }
    write_tiff(dir.file("scans/b.tif"), W, H, 3, 1, 8, cine);
    write_bytes(dir.file("scans/notes.txt"), {'h', 'i', '\n'});
    DicomSpec scanner;  // a scanner export: a DICOM file without an extension
    scanner.w = W;
    scanner.h = H;
    const std::vector<uint8_t> im = frame(30);
    scanner.samples.assign(im.begin(), im.end());
    write_dicom(dir.file("scans/IM0001"), scanner);
    write_bytes(dir.file("scans/.hidden"), {'x'});
    write_bytes(dir.file("c.png"), io::encode(io::make_grey_stack(W, H, 1, c), io::Format::png));
    write_bytes(dir.file("more/a.pgm"), io::encode(io::make_grey_stack(W, H, 1, c), io::Format::pgm));

    const std::string out = dir.file("out/new");
    const RunResult r = run_tool_standard({"filter", dir.file("scans"), dir.file("c.png"),
                                           dir.file("missing.pgm"), dir.file("more"), "-o", out});
    EXPECT_EQ(r.status, 1);
    // One line per failure, in order, and nothing else on stderr (no
    // progress bar on a file).
    EXPECT_EQ(lines(r.err), 3u) << r.err;
    EXPECT_NE(r.err.find("cannot open '" + dir.file("missing.pgm") + "'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("'" + dir.file("scans/notes.txt") + "': not a PNG, PGM, TIFF or DICOM image"),
              std::string::npos);
    EXPECT_NE(r.err.find("'" + dir.file("more/a.pgm") + "': another input already wrote '" + out + "/a.pgm'"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("7 files, 4 written, 6 frames, 3 failures, "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames per second"), std::string::npos);
    // Each file under its own name and format, every frame filtered.
    EXPECT_EQ(io::read(out + "/a.pgm").grey, filtered(a, W, H));
    EXPECT_EQ(io::read(out + "/c.png").grey, filtered(c, W, H));
    const io::Stack bt = io::read(out + "/b.tif");
    ASSERT_EQ(bt.frames, 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::vector<uint8_t>(bt.frame(i), bt.frame(i) + W * H), filtered(b[size_t(i)], W, H));
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(out))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"IM0001", "a.pgm", "b.tif", "c.png"}));
    EXPECT_EQ(dicom_pixels(out + "/IM0001"), filtered(im, W, H));

    // --format renames; a run without failures exits 0 and says so.
    const RunResult d = run_tool_standard({"filter", dir.file("scans/a.pgm"), dir.file("scans/b.tif"), "-o",
                                           dir.file("dcm"), "--format", "dicom", "-v"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.err, "");
    EXPECT_NE(d.out.find("2 files, 2 written, 4 frames, 0 failures"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("'" + dir.file("scans/b.tif") + "' -> '" + dir.file("dcm") +
                         "/b.dcm': 3 frames of 40x32, TIFF"),
              std::string::npos)
        << d.out;
    EXPECT_EQ(io::read(dir.file("dcm/b.dcm")).frames, 3);
    EXPECT_EQ(dicom_attribute(dir.file("dcm/a.dcm"), 0x0028, 0x0010), std::to_string(H));
}

TEST(Tool, VersionAndUsageErrors) {
    RunResult r = run_tool_standard({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("calvane ") + calvane_version() + "\n");
    EXPECT_STREQ(calvane_version(), CALVANE_VERSION_STRING);
    EXPECT_EQ(r.err, "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"filter", "a.pgm", "-o"}, "option --output needs a value"},
        {{"filter", "-o", "out"}, "filter -o OUTDIR needs at least one IN"},
        {{"filter", "a.pgm", "b.pgm", "--format", "jpeg"},
         "option --format needs pgm, png, tiff or dicom, got 'jpeg'"},
        {{"filter", "a.pgm", "b.pgm", "--window", "5"}, "option --window needs MIN:MAX, got '5'"},
        {{"filter", "a.pgm", "b.pgm", "--window", "9:3"},
         "option --window needs MIN:MAX with MIN below MAX, got '9:3'"},
        {{"filter", "a.pgm", "b.out"}, "must end in .png, .pgm, .tif, .tiff or .dcm (or give --format)"},
        {{"demo", "d", "--size", "4096x4096"},
         "--size 4096x4096 is too large for the cpu back-end: image 4096x4096 cannot be filtered"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        for (auto &a : args) {
            if (a.find('.') != std::string::npos || a == "d" || a == "out") a = dir.file(a);
        }
        r = run_tool_standard(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(lines(r.err), 1u);
        EXPECT_TRUE(dir.listing().empty());
    }
}

// Overwriting keeps the file's permission bits (and owner, where the process
// may set it), as a plain overwrite would; a new file gets the umask's mode.
TEST(Files, OverwriteKeepsModeAndOwner) {
    TempDir dir;
    write_bytes(dir.file("in.pgm"), io::encode(io::make_grey_stack(W, H, 1, frame(5)), io::Format::pgm));
    for (mode_t mode : {mode_t(0600), mode_t(0640), mode_t(0604), mode_t(0755)}) {
        SCOPED_TRACE(mode);
        write_bytes(dir.file("out.pgm"), {'o', 'l', 'd'});
        ASSERT_EQ(chmod(dir.file("out.pgm").c_str(), mode), 0);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(dir.file("out.pgm").c_str(), 4321, 4322), 0);
        }
        ASSERT_EQ(run_tool_standard({"filter", dir.file("in.pgm"), dir.file("out.pgm")}).status, 0);
        struct stat st;
        ASSERT_EQ(stat(dir.file("out.pgm").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        if (root) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
    }
}

// OUT that is not a plain file: a symbolic link stays a link and its target
// takes the result; a FIFO (like a device) is refused and stays what it is,
// where renaming the result over it used to turn it into a plain file.
TEST(Files, OutputThroughLinksNeverOverDevices) {
    TempDir dir;
    write_bytes(dir.file("in.pgm"), io::encode(io::make_grey_stack(W, H, 1, frame(5)), io::Format::pgm));
    write_bytes(dir.file("target.pgm"), {'o', 'l', 'd'});
    ASSERT_EQ(symlink("target.pgm", dir.file("link.pgm").c_str()), 0);
    RunResult r = run_tool_standard({"filter", dir.file("in.pgm"), dir.file("link.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.pgm").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(io::read(dir.file("target.pgm")).grey, filtered(frame(5), W, H));

    ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    for (const char *out : {"fifo.png", "dangling.png"}) {
        SCOPED_TRACE(out);
        if (std::string(out) == "dangling.png") {
            ASSERT_EQ(symlink("gone/x.png", dir.file(out).c_str()), 0);
        }
        r = run_tool_standard({"filter", dir.file("in.pgm"), dir.file(out)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.file(out)), std::string::npos) << r.err;
    }
    ASSERT_EQ(stat(dir.file("fifo.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(dir.listing(),
              (std::vector<std::string>{"dangling.png", "fifo.png", "in.pgm", "link.pgm", "target.pgm"}));
}

// A signal in the middle of a write leaves no temporary file behind (and
// the process still dies of it); a file-size limit is a write error.
TEST(Files, InterruptedWritesLeaveNothing) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir dir, logs;
        Child c = start(IO_SIGNAL_HELPER, logs, {dir.file("out.pgm"), std::to_string(sig)});
        EXPECT_EQ(c.wait(), -sig);
        EXPECT_TRUE(dir.listing().empty());
    }
    TempDir dir;
    write_bytes(dir.file("in.pgm"), io::encode(io::make_grey_stack(W, H, 1, frame(6)), io::Format::pgm));
    Child c = start_tool(dir, {"filter", dir.file("in.pgm"), dir.file("out.pgm")}, 512);
    EXPECT_EQ(c.wait(), 1);  // not killed by SIGXFSZ
    const std::string err = text_of(c.err);
    EXPECT_NE(err.find("cannot write '" + dir.file("out.pgm") + "': File too large"), std::string::npos)
        << err;
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"child.err", "child.out", "in.pgm"}));
}

// A FIFO with no writer: the tool says it waits (instead of hanging
// silently) and reads what a writer sends later. An endless stream is
// refused after its first bytes.
TEST(Files, FifosAndStreams) {
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Child c = start_tool(dir, {"filter", fifo, dir.file("out.pgm")});
    bool said = false;
    for (int i = 0; i < 100 && !said; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        said = text_of(c.err).find("waiting for data on FIFO '" + fifo + "'") != std::string::npos;
    }
    if (!said) kill(c.pid, SIGKILL);
    ASSERT_TRUE(said) << "no word after 5 s";
    const std::vector<uint8_t> img = io::encode(io::make_grey_stack(W, H, 1, frame(8)), io::Format::pgm);
    {
        const int fd = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, img.data(), img.size()), ssize_t(img.size()));
        close(fd);
    }
    EXPECT_EQ(c.wait(), 0) << text_of(c.err);
    EXPECT_EQ(io::read(dir.file("out.pgm")).grey, filtered(frame(8), W, H));

    const auto t0 = std::chrono::steady_clock::now();
    const RunResult r = run_tool_standard({"filter", "/dev/zero", dir.file("zero.pgm")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("'/dev/zero': not a PNG, PGM, TIFF or DICOM image"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));  // not read to a 1 GiB cap
}

}  // namespace
