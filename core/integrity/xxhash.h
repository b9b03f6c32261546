// The 64-bit xxHash (XXH64) of the game's integrity list, bit-exact with the published
// algorithm on every platform: lanes and tail words are read as little-endian integers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Integrity {

struct Xxh64State {
    std::uint64_t seed = 0;
    std::uint64_t lane[4] = {};
    std::uint64_t total = 0;
    unsigned char buffer[32] = {};
    std::uint32_t buffered = 0;  // 0 to 31 between calls

    explicit Xxh64State(std::uint64_t seed_value = 0);
};

void Xxh64Update(Xxh64State& state, const void* bytes, std::size_t length);
// Does not change the state, so a running digest can be read and fed further.
std::uint64_t Xxh64Digest(const Xxh64State& state);
std::uint64_t Xxh64(const void* bytes, std::size_t length, std::uint64_t seed);

// Checks three published digests; a check that fails must not report on file contents.
bool Xxh64SelfTest();

// 16 lower-case hex digits, leading zeros kept.
std::string Hex16(std::uint64_t value);

}  // namespace Integrity
