// Builds and reads SIDs, entries and access-control lists as raw bytes in
// the Windows layout, independently of the layer under test, so the tests
// state fixtures and check results in readable form ("S-1-5-32-545").
#ifndef TARVIX_TEST_ACL_BYTES_HPP
#define TARVIX_TEST_ACL_BYTES_HPP

#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace acltest {

using Bytes = std::vector<std::uint8_t>;

// Splits the text at '-' and checks the leading "S", so "S-1-5-32-545" gives the fields 1, 5, 32,
// 545. Byte 0 is the first field and byte 1 is the subauthority count, here 2. A non-numeric field
// makes std::stoull throw.
inline Bytes sid(const std::string &text) {
    // S-1-<authority>-<sub>-<sub>...
    std::istringstream in(text);
    std::string part;
    std::vector<std::uint64_t> fields;
    std::getline(in, part, '-');
    if (part != "S") throw std::invalid_argument(text);
    while (std::getline(in, part, '-')) fields.push_back(std::stoull(part));
    // The revision and the authority must be present, and the revision must be 1. "S-1" alone or
    // "S-2-5" throws.
    if (fields.size() < 2 || fields[0] != 1) throw std::invalid_argument(text);
    Bytes out{1, static_cast<std::uint8_t>(fields.size() - 2)};
    // The authority takes six bytes, most significant first. Authority 5 becomes 0,0,0,0,0,5, and
    // bits above 48 are dropped.
    for (int i = 5; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(fields[1] >> (8 * i)));
    // Each subauthority takes four bytes, least significant first. 545 becomes 33,2,0,0, so the
    // Users SID is 8 + 2*4 = 16 bytes.
    for (std::size_t k = 2; k < fields.size(); ++k)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(fields[k] >> (8 * i)));
    return out;
}

// Reads back what sid() writes. A buffer too short for the header, or for the count at byte 1,
// gives a marker string rather than a throw, so parse_acl can still report the entry.
inline std::string sid_text(const std::uint8_t *p, std::size_t available) {
    // The first test runs before p[1] is read, so a buffer under 8 bytes is never indexed past its
    // end.
    if (available < 8 || available < 8u + 4u * p[1]) return "<truncated sid>";
    std::uint64_t authority = 0;
    for (int i = 2; i < 8; ++i) authority = (authority << 8) | p[i];
    std::string out = "S-" + std::to_string(p[0]) + "-" + std::to_string(authority);
    for (unsigned k = 0; k < p[1]; ++k) {
        std::uint32_t sub;
        // memcpy reads the subauthority in host byte order, as put and get do.
        std::memcpy(&sub, p + 8 + 4 * k, 4);
        out += "-" + std::to_string(sub);
    }
    return out;
}

// An entry whose SID follows its mask (access-allowed, access-denied).
struct Ace {
    std::uint8_t type;
    std::uint8_t flags;
    std::uint32_t mask;
    std::string sid;
    // The SID is compared as text. sid_text prints plain decimals, so a fixture matches only if it
    // is written the same way.
    bool operator==(const Ace &o) const {
        return type == o.type && flags == o.flags && mask == o.mask && sid == o.sid;
    }
};
// Lets gtest print entries in failures. The flags and the mask are shown in hex, and decimal is
// restored before the SID.
inline std::ostream &operator<<(std::ostream &os, const Ace &a) {
    return os << "{type " << int(a.type) << ", flags 0x" << std::hex << int(a.flags) << ", mask 0x" << a.mask
              << std::dec << ", " << a.sid << "}";
}

// Writes in host byte order. b must already hold at + sizeof(T) bytes.
template <class T>
void put(Bytes &b, std::size_t at, T v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}
template <class T>
T get(const Bytes &b, std::size_t at) {
    T v;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

// Lays out an 8-byte header (type, flags, 16-bit entry size, mask) and then the SID. Users gives 8
// + 16 = 24 bytes.
inline Bytes ace_bytes(const Ace &a) {
    const Bytes s = sid(a.sid);
    Bytes out(8);
    out[0] = a.type;
    out[1] = a.flags;
    put<std::uint16_t>(out, 2, static_cast<std::uint16_t>(8 + s.size()));
    put<std::uint32_t>(out, 4, a.mask);
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// A complete list of exactly the size its entries need, plus `slack` bytes.
inline Bytes acl_bytes(const std::vector<Ace> &aces, std::size_t slack = 0) {
    // The 8 header bytes are reserved first and filled in once the total size is known.
    Bytes out(8);
    for (const Ace &a : aces) {
        const Bytes e = ace_bytes(a);
        out.insert(out.end(), e.begin(), e.end());
    }
    // The slack is zero bytes after the last entry, and it is counted in AclSize.
    out.resize(out.size() + slack);
    out[0] = 2;
    // AclSize covers the header, the entries and the slack. Two Users entries give 8 + 24 + 24 =
    // 56.
    put<std::uint16_t>(out, 2, static_cast<std::uint16_t>(out.size()));
    put<std::uint16_t>(out, 4, static_cast<std::uint16_t>(aces.size()));
    return out;
}

struct ParsedAcl {
    unsigned revision = 0;
    unsigned size = 0;    // AclSize field
    unsigned in_use = 0;  // header and entries
    std::vector<Ace> aces;
    // Holds the size field stored in each entry, so tests can check it against the size its SID
    // needs.
    std::vector<unsigned> ace_sizes;
    bool tail_zero = true;  // bytes after the last entry are all zero
};

inline ParsedAcl parse_acl(const Bytes &b) {
    ParsedAcl acl;
    if (b.size() < 8) throw std::runtime_error("acl shorter than its header");
    acl.revision = b[0];
    acl.size = get<std::uint16_t>(b, 2);
    // The stored size must equal the whole buffer, so a list with extra or missing bytes is
    // rejected.
    if (acl.size != b.size()) throw std::runtime_error("AclSize differs from the stored bytes");
    const unsigned count = get<std::uint16_t>(b, 4);
    std::size_t at = 8;
    for (unsigned i = 0; i < count; ++i) {
        if (at + 8 > b.size()) throw std::runtime_error("entry beyond the list");
        const unsigned size = get<std::uint16_t>(b, at + 2);
        // A size under 8 cannot hold the entry header. It would also keep `at` from advancing.
        if (size < 8 || at + size > b.size()) throw std::runtime_error("bad entry size");
        acl.aces.push_back(
            {b[at], b[at + 1], get<std::uint32_t>(b, at + 4), sid_text(b.data() + at + 8, size - 8)});
        acl.ace_sizes.push_back(size);
        at += size;
    }
    acl.in_use = static_cast<unsigned>(at);
    // Bytes left after the counted entries are unused space, and they must all be zero.
    for (std::size_t i = at; i < b.size(); ++i) acl.tail_zero = acl.tail_zero && b[i] == 0;
    return acl;
}

}  // namespace acltest

#endif
