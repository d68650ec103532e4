// Writes through calvane_io's temporary file and gets a signal in the
// middle: `signal_helper PATH SIGNAL` (the tool's signal set-up, then
// SIGNAL raised while the temporary file is open and half written).
#include <csignal>
#include <cstdlib>
#include <string>

#include "calvane_io.hpp"
#include "internal.hpp"

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    calvane::io::remove_temporary_on_signals();
    const int sig = std::atoi(argv[2]);
    const std::string path = argv[1];
    calvane::io::detail::write_atomically(path, [&](int fd, const std::string &) {
        const uint8_t half[100] = {1};
        calvane::io::detail::write_all(fd, half, sizeof half, path);
        std::raise(sig);
    });
    return 0;
}
