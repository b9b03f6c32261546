/*
 * Computes XXH64 in one call or piece by piece through a state, with the same digest for the same
 * bytes and seed. Input is consumed in 32-byte stripes across four lanes, which are then merged;
 * the total length is added and up to 31 leftover bytes are folded in before a last mixing. When
 * streaming, an incomplete stripe waits in the state's buffer, so it does not matter how the input
 * is cut. The arithmetic is unsigned and relies on wrapping modulo 2^64.
 */
#include "integrity/xxhash.h"

#include <bit>
#include <cstring>

namespace Integrity {
namespace {

// These multipliers are fixed by the algorithm; altering one changes the digests and breaks
// comparison with stored ones.
constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ULL;

// The count must lie between 1 and 63, because 0 would shift right by the full 64 bits, which is
// undefined.
inline std::uint64_t Rotl(std::uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

// Little-endian words on every platform: a plain load where the machine is little-endian,
// byte-wise assembly elsewhere.
inline std::uint64_t Read64(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t v;
        // Copied rather than read through a cast pointer, since the input may start at any
        // alignment.
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
               static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24 |
               static_cast<std::uint64_t>(p[4]) << 32 | static_cast<std::uint64_t>(p[5]) << 40 |
               static_cast<std::uint64_t>(p[6]) << 48 | static_cast<std::uint64_t>(p[7]) << 56;
    }
}
inline std::uint32_t Read32(const unsigned char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        // Each byte is widened before its shift; left as an int, a high top byte would run into
        // the sign bit.
        return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
               static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
}

inline std::uint64_t Round(std::uint64_t acc, std::uint64_t input) {
    acc += input * kPrime2;
    acc = Rotl(acc, 31);
    return acc * kPrime1;
}

inline std::uint64_t MergeRound(std::uint64_t acc, std::uint64_t lane) {
    acc ^= Round(0, lane);
    return acc * kPrime1 + kPrime4;
}

// Consumes whole stripes from `p` with the lanes in registers; returns the bytes consumed.
inline std::size_t ConsumeStripes(std::uint64_t lane[4], const unsigned char* p, std::size_t length) {
    std::uint64_t v1 = lane[0], v2 = lane[1], v3 = lane[2], v4 = lane[3];
    const unsigned char* const start = p;
    // Clearing the low five bits rounds down to whole stripes: 70 bytes give a limit of 64 and
    // leave 6 to the caller, while fewer than 32 give none.
    const unsigned char* const limit = p + (length & ~static_cast<std::size_t>(31));
    while (p < limit) {
        v1 = Round(v1, Read64(p));
        v2 = Round(v2, Read64(p + 8));
        v3 = Round(v3, Read64(p + 16));
        v4 = Round(v4, Read64(p + 24));
        p += 32;
    }
    lane[0] = v1, lane[1] = v2, lane[2] = v3, lane[3] = v4;
    return static_cast<std::size_t>(p - start);
}

// Folds in the tail by the largest unit that fits, in an order the digest depends on: 15 bytes go
// as one 8-byte word, one 4-byte word and three single bytes.
std::uint64_t Finish(std::uint64_t h, const unsigned char* p, std::size_t left) {
    while (left >= 8) {
        h ^= Round(0, Read64(p));
        h = Rotl(h, 27) * kPrime1 + kPrime4;
        p += 8;
        left -= 8;
    }
    if (left >= 4) {
        h ^= static_cast<std::uint64_t>(Read32(p)) * kPrime1;
        h = Rotl(h, 23) * kPrime2 + kPrime3;
        p += 4;
        left -= 4;
    }
    while (left > 0) {
        h ^= static_cast<std::uint64_t>(*p) * kPrime5;
        h = Rotl(h, 11) * kPrime1;
        ++p;
        --left;
    }
    // The shifts carry high bits down and the multiplications carry low bits up, so late input
    // bytes affect the whole result.
    h ^= h >> 33;
    h *= kPrime2;
    h ^= h >> 29;
    h *= kPrime3;
    h ^= h >> 32;
    return h;
}

std::uint64_t MergedLanes(const std::uint64_t lane[4]) {
    std::uint64_t h = Rotl(lane[0], 1) + Rotl(lane[1], 7) + Rotl(lane[2], 12) + Rotl(lane[3], 18);
    for (int i = 0; i < 4; ++i) h = MergeRound(h, lane[i]);
    return h;
}

}  // namespace

Xxh64State::Xxh64State(std::uint64_t seed_value) : seed(seed_value) {
    lane[0] = seed_value + kPrime1 + kPrime2;
    lane[1] = seed_value + kPrime2;
    lane[2] = seed_value;
    lane[3] = seed_value - kPrime1;
}

void Xxh64Update(Xxh64State& state, const void* bytes, std::size_t length) {
    // Leaving early also keeps a null pointer with zero length away from memcpy.
    if (length == 0) return;
    auto* p = static_cast<const unsigned char*>(bytes);
    state.total += length;
    // Short of a full stripe the bytes are only stored: 10 held plus 20 new stay buffered, whereas
    // 10 plus 22 make a stripe and go on.
    if (state.buffered + length < 32) {
        std::memcpy(state.buffer + state.buffered, p, length);
        state.buffered += static_cast<std::uint32_t>(length);
        return;
    }
    if (state.buffered > 0) {
        // The sum is at least 32 here, so the input is sure to hold this many bytes. With 10
        // buffered and 50 given, 22 complete the stripe and 28 remain.
        const std::size_t fill = 32 - state.buffered;
        std::memcpy(state.buffer + state.buffered, p, fill);
        ConsumeStripes(state.lane, state.buffer, 32);
        p += fill;
        length -= fill;
        state.buffered = 0;
    }
    // Whole stripes are hashed straight from the caller's memory; only the remainder is copied,
    // into a buffer that is empty by now.
    const std::size_t used = ConsumeStripes(state.lane, p, length);
    p += used;
    length -= used;
    if (length > 0) std::memcpy(state.buffer, p, length);
    state.buffered = static_cast<std::uint32_t>(length);
}

std::uint64_t Xxh64Digest(const Xxh64State& state) {
    // Decided by the total, not by the buffer, which is empty after exactly 32 bytes although the
    // lanes hold data. Below 32 bytes the lanes were never fed, so the seed alone starts the hash.
    std::uint64_t h = state.total >= 32 ? MergedLanes(state.lane) : state.seed + kPrime5;
    h += state.total;
    return Finish(h, state.buffer, state.buffered);
}

std::uint64_t Xxh64(const void* bytes, std::size_t length, std::uint64_t seed) {
    auto* p = static_cast<const unsigned char*>(bytes);
    std::uint64_t h;
    std::size_t used = 0;
    if (length >= 32) {
        // Only the seeded lanes of this state are used; the tail is read directly from the input.
        Xxh64State state(seed);
        used = ConsumeStripes(state.lane, p, length);
        h = MergedLanes(state.lane);
    } else {
        h = seed + kPrime5;
    }
    h += static_cast<std::uint64_t>(length);
    return Finish(h, p + used, length - used);
}

bool Xxh64SelfTest() {
    struct Case {
        const char* input;
        const char* digest;
    };
    // The published XXH64 digests for seed 0.
    static const Case kCases[] = {
        {"", "ef46db3751d8e999"},
        {"a", "d24ec4f1a98c6e5b"},
        {"abc", "44bc2cf5ad770999"},
    };
    for (const Case& c : kCases) {
        // Compared as text, so the hex formatting is tested along with the hash.
        if (Hex16(Xxh64(c.input, std::strlen(c.input), 0)) != c.digest) return false;
    }
    return true;
}

std::string Hex16(std::uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right, lowest four bits last in the text: 0x1f becomes fourteen zeros
    // followed by "1f".
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return out;
}

}  // namespace Integrity
