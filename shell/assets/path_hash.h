// The hash of the embedded asset table, shared by the build-time packer (which chooses the key
// and the displacements) and the lookup at run time, so that the two can never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace assets {

// A 128-bit SipHash result. `low` is the first eight output bytes read as a little-endian
// number, `high` the last eight: the reference implementation's byte order.
struct Sip128 {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// SipHash-c-d with a 128-bit output under the key (k0, k1) (k0 is the key's first eight bytes,
// little-endian). Computed by OpenSSL's SipHash MAC; throws std::runtime_error only when OpenSSL
// cannot provide it at all.
Sip128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, unsigned c_rounds,
                  unsigned d_rounds);

// What the table needs of a path's hash: g picks the displacement pair, f1 and f2 place the path.
struct PathHash {
    std::uint32_t g = 0;
    std::uint32_t f1 = 0;
    std::uint32_t f2 = 0;
};

// SipHash-1-3 of the path's bytes under the keys 0 and `key`: g is bits 32-63 of the low half,
// f1 its bits 0-31, f2 bits 0-31 of the high half.
PathHash hash_path(std::string_view path, std::uint64_t key);

struct Displacement {
    std::uint32_t d1 = 0;
    std::uint32_t d2 = 0;
};

// One displacement pair for every five entries, rounded up (53 for 264), at least one.
std::size_t displacement_count(std::size_t entries);

// The slot of a hashed path: (d2 + f1 * d1 + f2) modulo 2^32, then modulo the entry count, with
// the pair at index g modulo the pair count.
std::size_t slot_of(const PathHash& hash, const Displacement* displacements, std::size_t pair_count,
                    std::size_t entries);

}  // namespace assets
