// Files: reading with a cap (and without hanging on a FIFO), writing
// through a temporary file that is renamed into place, and the read()/write()
// entry points that pick the format.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

#include "internal.hpp"

namespace calvane::io {

namespace detail {

namespace {

std::string sys_error(const std::string &what, const std::string &path, int err) {
    return what + " " + quoted(path) + ": " + std::strerror(err);
}

// A FIFO opened without a writer reads as empty; wait for one (or for data),
// saying so once after a second, rather than hanging without a word or
// reading nothing.
void wait_for_writer(int fd, const std::string &path) {
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, 1000)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
        std::fprintf(stderr, "calvane: waiting for data on FIFO %s\n", quoted(path).c_str());
        while ((r = poll(&p, 1, -1)) < 0 && errno == EINTR) {
        }
    }
    // A writer is there (or has been): read normally from now on.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

}  // namespace

OpenFile::OpenFile(const std::string &path_) : path(path_) {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw Error(sys_error("cannot open", path, errno));
    struct stat st;
    if (fstat(fd, &st) != 0) throw Error(sys_error("cannot read", path, errno));
    if (S_ISDIR(st.st_mode)) throw Error(sys_error("cannot read", path, EISDIR));
    regular = S_ISREG(st.st_mode);
    if (S_ISFIFO(st.st_mode))
        wait_for_writer(fd, path);
    else
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
}

OpenFile::~OpenFile() {
    if (fd >= 0) ::close(fd);
}

void OpenFile::read_until(size_t want, uint64_t cap) {
    uint8_t chunk[1 << 16];
    while (!eof && data.size() < want) {
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, want - data.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(sys_error("cannot read", path, errno));
        if (n == 0) {
            eof = true;
            break;
        }
        if (data.size() + size_t(n) > cap)
            fail(path, "file too large (more than " + std::to_string(cap >> 20) + " MiB)");
        data.insert(data.end(), chunk, chunk + n);
    }
}

void write_all(int fd, const uint8_t *data, size_t n, const std::string &path) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw Error(sys_error("cannot write", path, w < 0 ? errno : EIO));
        done += size_t(w);
    }
}

namespace {

// The temporary file being written, for the signal handler.
char g_tmp_path[4096];
volatile sig_atomic_t g_tmp_active = 0;
std::atomic<bool> g_handlers{false};
std::mutex g_write_mutex;  // one registered temporary file at a time

void remove_tmp_and_die(int sig) {
    if (g_tmp_active) ::unlink(g_tmp_path);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

mode_t current_umask() {
    // Linux reports it without changing it; elsewhere set and restore.
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "Umask:") {
            unsigned m = 0;
            if (status >> std::oct >> m) return mode_t(m);
            break;
        }
    }
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

void write_atomically(const std::string &out,
                      const std::function<void(int fd, const std::string &tmp)> &produce) {
    // The new file is renamed over the old one. A symbolic link stays a
    // link: its target is what gets replaced. Anything but a regular file (a
    // device such as /dev/null, a FIFO, a socket) is refused: renaming over
    // it would turn it into a plain file.
    std::string path = out;
    struct stat target;
    if (lstat(out.c_str(), &target) == 0 && S_ISLNK(target.st_mode)) {
        char *real = realpath(out.c_str(), nullptr);
        if (!real) throw Error(sys_error("cannot write through the symbolic link", out, errno));
        path = real;
        std::free(real);
    }
    if (stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        throw Error(quoted(out) + (S_ISDIR(target.st_mode) ? " is a folder" : " is not a regular file") +
                    ": the output must be a file");
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = (slash == std::string::npos ? "" : dir) + "." + base + ".XXXXXX";

    std::unique_lock<std::mutex> lock(g_write_mutex, std::defer_lock);
    const bool track = g_handlers.load() && tmp.size() < sizeof g_tmp_path;
    sigset_t block, old;
    if (track) {
        lock.lock();
        // Register the name before the file exists, so that a signal between
        // mkstemp and the registration cannot leave it behind.
        sigemptyset(&block);
        for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
        pthread_sigmask(SIG_BLOCK, &block, &old);
    }
    std::vector<char> tmpl(tmp.begin(), tmp.end());
    tmpl.push_back('\0');
    const int fd = mkstemp(tmpl.data());
    const int mkstemp_errno = errno;
    if (fd >= 0 && track) {
        std::memcpy(g_tmp_path, tmpl.data(), tmpl.size());
        g_tmp_active = 1;
    }
    if (track) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (fd < 0) throw Error(sys_error("cannot create a file in", dir, mkstemp_errno));
    tmp = tmpl.data();
    const auto cleanup = [&] {
        if (track) g_tmp_active = 0;
        ::unlink(tmp.c_str());
    };

    try {
        // The mode a plain overwrite keeps, or a plain create gives.
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0 && fchown(fd, uid_t(-1), st.st_gid) != 0) {
                // Not ours to give away: the file becomes ours, as a copy would.
            }
            if (fchmod(fd, st.st_mode & 07777) != 0) throw Error(sys_error("cannot write", path, errno));
        } else if (fchmod(fd, 0666 & ~current_umask()) != 0) {
            throw Error(sys_error("cannot write", path, errno));
        }
        produce(fd, tmp);
        if (fsync(fd) != 0) throw Error(sys_error("cannot write", path, errno));
    } catch (...) {
        ::close(fd);
        cleanup();
        throw;
    }
    if (::close(fd) != 0) {
        const int err = errno;
        cleanup();
        throw Error(sys_error("cannot write", path, err));
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        cleanup();
        throw Error(sys_error("cannot write", path, err));
    }
    if (track) g_tmp_active = 0;
}

}  // namespace detail

using namespace detail;

void remove_temporary_on_signals() {
    if (g_handlers.exchange(true)) return;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now, old;
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;  // nohup
        std::memset(&now, 0, sizeof now);
        now.sa_handler = remove_tmp_and_die;
        sigemptyset(&now.sa_mask);
        sigaction(s, &now, nullptr);
    }
    // A file-size limit makes write() fail with EFBIG, reported like any
    // other write error, instead of killing the process mid-file.
    std::signal(SIGXFSZ, SIG_IGN);
}

namespace {

enum class Kind { other, png_or_pgm, tiff, dicom };

Kind sniff(const std::vector<uint8_t> &b) {
    // "DICM" first: a DICOM file's preamble may itself be a TIFF header
    // (files that read as both), and such a file is meant as DICOM.
    if (b.size() >= 132 && std::memcmp(&b[128], "DICM", 4) == 0) return Kind::dicom;
    if (b.size() >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                          (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
        return Kind::tiff;
    // A data set without preamble and meta header: it starts with a group
    // 0002 or 0008 element, little endian with an explicit VR or a length,
    // or big endian with an explicit VR (the only big-endian syntax).
    if (b.size() >= 8 && (b[0] == 0x02 || b[0] == 0x08) && b[1] == 0 && b[3] == 0 &&
        ((std::isupper(b[4]) && std::isupper(b[5])) || b[7] == 0))
        return Kind::dicom;
    if (b.size() >= 8 && b[0] == 0 && (b[1] == 0x02 || b[1] == 0x08) && b[2] == 0 && std::isupper(b[4]) &&
        std::isupper(b[5]))
        return Kind::dicom;
    return Kind::other;
}

}  // namespace

Stack read(const std::string &path, const ReadOptions &opt) {
    OpenFile f(path);
    // Bytes beyond the largest stack plus headers are not an image we take;
    // a stream such as /dev/zero is refused after its first bytes.
    const uint64_t cap = opt.max_stack_bytes + (uint64_t(1) << 20);
    f.read_until(132, cap);
    const Kind k = sniff(f.data);
    if (k == Kind::tiff || k == Kind::dicom) {
        if (!f.regular)
            fail(path, std::string(k == Kind::tiff ? "TIFF" : "DICOM") + " is read from regular files only");
        return k == Kind::tiff ? read_tiff(path, opt) : read_dicom(path, opt);
    }
    // Neither PNG nor PGM either: refused from these first bytes (decode()
    // names what it is not) instead of reading the rest of a stream.
    if (f.data.size() >= 2 && f.data[0] != 0x89 && f.data[0] != 'P') decode(f.data, path, opt);
    f.read_until(SIZE_MAX, cap);
    return decode(f.data, path, opt);
}

void write(const std::string &path, const Stack &s, Format f, const WriteOptions &opt) {
    const std::string why = write_problem(s, f);
    if (!why.empty()) throw Error(quoted(path) + ": " + why);
    switch (f) {
        case Format::pgm:
        case Format::png: {
            const std::vector<uint8_t> bytes = f == Format::pgm ? encode_pgm(s) : encode_png(s);
            write_atomically(
                path, [&](int fd, const std::string &) { write_all(fd, bytes.data(), bytes.size(), path); });
            return;
        }
        case Format::tiff:
            write_atomically(path, [&](int, const std::string &tmp) { write_tiff(tmp, s, path); });
            return;
        case Format::dicom:
            write_atomically(path, [&](int, const std::string &tmp) { write_dicom(tmp, s, opt, path); });
            return;
    }
}

}  // namespace calvane::io
