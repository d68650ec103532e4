/*
 * Builds and checks the header that precedes a cached device binary. cache_header lays the fixed
 * fields out little-endian through put, appends the identity text and seals everything so far with
 * a checksum. cache_binary reads the same fields back through get and accepts the file only when
 * magic, version, lengths, header checksum, identity, optional source checksum and binary checksum
 * all agree; it then reports where the binary starts.
 */
#include "clcache.h"

#include <cstring>

namespace calvane::opencl {

namespace {

constexpr unsigned char kMagic[8] = {'C', 'A', 'L', 'V', 'C', 'L', 'P', 0};

// Appends the low `bytes` bytes of v, least significant first: put(h, 0x0102, 4) appends 02 01 00
// 00.
void put(std::vector<unsigned char> &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

uint64_t get(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    // Reads from the last byte down so p[0] ends up least significant, undoing put.
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

uint64_t checksum64(const void *data, size_t n) {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

std::vector<unsigned char> cache_header(const std::string &identity, uint64_t source_sum,
                                        const unsigned char *binary, size_t binary_len) {
    std::vector<unsigned char> h(kMagic, kMagic + sizeof kMagic);
    put(h, kCacheFormat, 4);
    put(h, identity.size(), 4);
    put(h, binary_len, 8);
    put(h, checksum64(binary, binary_len), 8);
    put(h, source_sum, 8);
    h.insert(h.end(), identity.begin(), identity.end());
    // The header checksum covers every byte before it, identity included.
    put(h, checksum64(h.data(), h.size()), 8);
    return h;
}

bool cache_binary(const unsigned char *file, size_t file_len, const std::string &identity,
                  const uint64_t *source_sum, size_t *offset, size_t *length) {
    // A file shorter than the fixed 48 bytes cannot hold even an empty identity.
    if (!file || file_len < kCacheFixedBytes || std::memcmp(file, kMagic, sizeof kMagic) != 0) return false;
    if (get(file + 8, 4) != kCacheFormat) return false;
    const uint64_t n = get(file + 12, 4);
    // Bounding n by file_len - 48 keeps the checksum read below inside the file: for file_len 100
    // and n 10, head is 50 and the checksum sits at bytes 50 .. 57.
    if (n > kCacheMaxIdentity || n > file_len - kCacheFixedBytes) return false;
    const size_t head = size_t(n) + 40;
    if (get(file + head, 8) != checksum64(file, head)) return false;
    // The header is ours and intact; now the file must be what it describes.
    const uint64_t len = get(file + 16, 8);
    // The binary must fill the rest exactly: with file_len 100 and n 10, len must be 42.
    if (len != file_len - kCacheFixedBytes - n || len == 0) return false;
    if (n != identity.size() || std::memcmp(file + 40, identity.data(), size_t(n)) != 0) return false;
    // A null source_sum skips only this check.
    if (source_sum && get(file + 32, 8) != *source_sum) return false;
    const unsigned char *bin = file + head + 8;
    if (get(file + 24, 8) != checksum64(bin, size_t(len))) return false;
    *offset = head + 8;
    *length = size_t(len);
    return true;
}

}  // namespace calvane::opencl
