// The program cache file "OpenCLcalvane.bin": a header of ours, then the
// device binary the runtime returned. The runtime's binary loaders trust what
// they are given (a truncated or altered binary can abort or crash the
// process inside them), so a cache is handed to the runtime only after every
// field of the header has been checked against the file, the device and the
// kernel source.
//
// Layout, integers little-endian:
//   0   8  magic "CALVCLP\0"
//   8   4  format version (kCacheFormat)
//   12  4  N, bytes of the identity text
//   16  8  binary length
//   24  8  checksum of the binary
//   32  8  checksum of the kernel source the binary was built from
//   40  N  identity text: platform name and version, device name, vendor,
//          version and driver version
//   40+N 8 checksum of bytes 0 .. 40+N-1
//   48+N   the binary; the file ends with it.
// Checksums are 64-bit FNV-1a, which detects every change of a single byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace calvane::opencl {

constexpr uint32_t kCacheFormat = 1;
constexpr size_t kCacheFixedBytes = 48;             // header bytes besides the identity
constexpr size_t kCacheMaxIdentity = 4096;          // longer identities are refused
constexpr size_t kCacheMaxBytes = size_t(1) << 30;  // larger files are not read

uint64_t checksum64(const void *data, size_t n);

// The header for `binary` built for `identity` from a source of checksum
// `source_sum`; the cache file is this header followed by the binary.
std::vector<unsigned char> cache_header(const std::string &identity, uint64_t source_sum,
                                        const unsigned char *binary, size_t binary_len);

// Where the binary lies in `file` when `file` is a complete, unaltered cache
// written for `identity` and, when `source_sum` is given, for that kernel
// source. False otherwise (any length, checksum, version or identity that
// does not match).
bool cache_binary(const unsigned char *file, size_t file_len, const std::string &identity,
                  const uint64_t *source_sum, size_t *offset, size_t *length);

}  // namespace calvane::opencl
