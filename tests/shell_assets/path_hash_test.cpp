// The table's hash against a SipHash written here from the algorithm's description, which is
// itself held to the reference vectors of its authors, before either is trusted at 1-3 rounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assets/path_hash.h"

namespace {

// b must lie between 1 and 63: at 0 the right shift would be by 64, which is undefined. The rounds
// use 13, 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The result as two numbers; high stays zero in the 64-bit form.
struct Reference {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
};

// Plain SipHash-c-d; with `wide` the 128-bit form, else the 64-bit one (in `low`).
Reference reference_siphash(std::uint64_t k0, std::uint64_t k1, const std::string& m, int c, int d, bool wide) {
    // Each key half goes into two of the four state words: k0 into v0 and v2, k1 into v1 and v3.
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
    if (wide) v1 ^= 0xee;
    // Captures the state by reference and changes it in place, so the order of the calls is part
    // of the algorithm.
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    // The word enters v3 before the c rounds and v0 after them; swapping the two gives another
    // hash.
    auto absorb = [&](std::uint64_t word) {
        v3 ^= word;
        for (int i = 0; i < c; ++i) round();
        v0 ^= word;
    };
    // The length rounded down to a multiple of eight: 7 gives 0, 8 gives 8 and 15 gives 8. The
    // rest goes into the last word.
    const std::size_t whole = m.size() / 8 * 8;
    for (std::size_t at = 0; at < whole; at += 8) {
        std::uint64_t word = 0;
        // Bytes are joined from the highest down, which reads the word as little-endian on any
        // machine. Without the unsigned cast, a byte of 0x80 or more could be sign-extended over
        // the others.
        for (int i = 7; i >= 0; --i) word = (word << 8) | static_cast<unsigned char>(m[at + i]);
        absorb(word);
    }
    // The last word is absorbed even when no bytes are left over. Its top byte is the length
    // modulo 256 and the up to seven remaining bytes fill it from below: 8 bytes give one whole
    // word and then 0x08 << 56, while 15 bytes leave seven beneath 0x0f.
    std::uint64_t last = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
    for (std::size_t i = whole; i < m.size(); ++i) {
        last |= static_cast<std::uint64_t>(static_cast<unsigned char>(m[i])) << (8 * (i - whole));
    }
    absorb(last);
    v2 ^= wide ? 0xee : 0xff;
    for (int i = 0; i < d; ++i) round();
    Reference out;
    out.low = v0 ^ v1 ^ v2 ^ v3;
    if (wide) {
        // The high half continues from the state that gave the low half, so low has to be taken
        // first.
        v1 ^= 0xdd;
        for (int i = 0; i < d; ++i) round();
        out.high = v0 ^ v1 ^ v2 ^ v3;
    }
    return out;
}

// The message starts with a zero byte, so it is built by length and not from a C string. Values
// would repeat after 256 bytes.
std::string counting_message(std::size_t length) {
    std::string m;
    for (std::size_t i = 0; i < length; ++i) m.push_back(static_cast<char>(i));
    return m;
}

// Low half first and lowest byte first, the order in which the published outputs are written.
std::vector<unsigned char> le_bytes(std::uint64_t low, std::uint64_t high) {
    std::vector<unsigned char> out;
    for (std::uint64_t half : {low, high}) {
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(half >> (8 * i)));
    }
    return out;
}

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // the reference key 00 01 .. 0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

TEST(SipHashReference, the_written_reference_meets_the_authors_vectors) {
    // 128-bit outputs of SipHash-2-4 for the messages 00 01 .. n-1, n = 0..5, as published.
    const std::vector<std::vector<unsigned char>> wide = {
        {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93},
        {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45},
        {0x81, 0x77, 0x22, 0x8d, 0xa4, 0xa4, 0x5d, 0xc7, 0xfc, 0xa3, 0x8b, 0xde, 0xf6, 0x0a, 0xff, 0xe4},
        {0x9c, 0x70, 0xb6, 0x0c, 0x52, 0x67, 0xa9, 0x4e, 0x5f, 0x33, 0xb6, 0xb0, 0x29, 0x85, 0xed, 0x51},
        {0xf8, 0x81, 0x64, 0xc1, 0x2d, 0x9c, 0x8f, 0xaf, 0x7d, 0x0f, 0x6e, 0x7c, 0x7b, 0xcd, 0x55, 0x79},
        {0x13, 0x68, 0x87, 0x59, 0x80, 0x77, 0x6f, 0x88, 0x54, 0x52, 0x7a, 0x07, 0x69, 0x0e, 0x96, 0x27},
    };
    for (std::size_t n = 0; n < wide.size(); ++n) {
        SCOPED_TRACE(n);
        const Reference r = reference_siphash(kK0, kK1, counting_message(n), 2, 4, true);
        EXPECT_EQ(le_bytes(r.low, r.high), wide[n]);
    }
    // The paper's 64-bit examples: the empty message and the 15 bytes 00 .. 0e (a whole block).
    EXPECT_EQ(reference_siphash(kK0, kK1, "", 2, 4, false).low, 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(reference_siphash(kK0, kK1, counting_message(15), 2, 4, false).low, 0xa129ca6149be45e5ULL);
}

// Only the 2-4 form is tied to published outputs above. The 1-3 form relies on the same reference
// code with other round counts, which is why both pairs run over the same rows.
TEST(SipHashReference, openssl_mac_gives_the_reference_at_both_round_counts) {
    struct Row {
        std::uint64_t k0, k1;
        std::string message;
    };
    // The lengths sit on the block edges: 0 is the length word alone, 7 just fills the last word,
    // 8 needs a second word, and 63 is seven whole words and a full last one. The rows with k0 of
    // zero have the key shape that hash_path uses.
    const std::vector<Row> rows = {
        {kK0, kK1, ""},
        {kK0, kK1, counting_message(7)},
        {kK0, kK1, counting_message(8)},
        {kK0, kK1, counting_message(63)},
        {0, 0x0123456789abcdefULL, "/index.html"},
        {0, 0xffffffffffffffffULL, "/assets/fonts/GolosText-Variable.ttf"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message.size());
        for (auto [c, d] : {std::pair{2, 4}, std::pair{1, 3}}) {
            const Reference want = reference_siphash(row.k0, row.k1, row.message, c, d, true);
            const assets::Sip128 got = assets::siphash128(row.k0, row.k1, row.message, c, d);
            EXPECT_EQ(got.low, want.low) << c << "-" << d;
            EXPECT_EQ(got.high, want.high) << c << "-" << d;
        }
    }
}

TEST(PathHash, is_siphash_1_3_under_zero_and_the_key_cut_into_g_f1_f2) {
    for (std::uint64_t key : {0ULL, 1ULL, 0x9e3779b97f4a7c15ULL}) {
        for (const std::string path : {"/index.html", "/INDEX.HTML", ""}) {
            // The table key is the second key half and the first is zero. Of the 128 bits, g is
            // the upper half of low, f1 its lower half and f2 the lower half of high; the top 32
            // bits go unused.
            const Reference r = reference_siphash(0, key, path, 1, 3, true);
            const assets::PathHash h = assets::hash_path(path, key);
            EXPECT_EQ(h.g, static_cast<std::uint32_t>(r.low >> 32));
            EXPECT_EQ(h.f1, static_cast<std::uint32_t>(r.low));
            EXPECT_EQ(h.f2, static_cast<std::uint32_t>(r.high));
        }
    }
}

TEST(PathHash, slot_wraps_at_two_to_the_32_before_the_entry_count) {
    // g modulo the number of pairs picks a pair. Its first number multiplies f1, its second is
    // added, then f2, all in 32 bits, and the sum modulo the entry count is the slot.
    const assets::Displacement pairs[] = {{0, 0}, {0xffffffffu, 7}, {3, 0xfffffffeu}};
    struct Row {
        assets::PathHash hash;
        std::size_t entries;
        std::size_t slot;
    };
    // Each wrapping row's answer without the wrap would be another slot (23, 143 and 3).
    const Row rows[] = {
        {{0, 10, 5}, 264, 5},   // pair 0 (0, 0): f2 alone
        {{1, 2, 10}, 264, 15},  // pair 1: 7 + 2 * (2^32 - 1) + 10 wraps to 15
        {{4, 1, 1}, 264, 7},    // g 4 is pair 1 of 3: 7 + (2^32 - 1) + 1 wraps to 7
        {{2, 1, 1}, 5, 2},      // pair 2: (2^32 - 2) + 3 + 1 wraps to 2
    };
    for (const Row& row : rows) {
        EXPECT_EQ(assets::slot_of(row.hash, pairs, 3, row.entries), row.slot);
    }
    // The count is the entries divided by five, rounded up: 265 fits exactly in 53, one more needs
    // 54, and 4 still get one.
    EXPECT_EQ(assets::displacement_count(264), 53u);
    EXPECT_EQ(assets::displacement_count(265), 53u);
    EXPECT_EQ(assets::displacement_count(266), 54u);
    EXPECT_EQ(assets::displacement_count(4), 1u);
}

}  // namespace
