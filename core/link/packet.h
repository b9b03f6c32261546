// One packet of the frame format that every stream channel carries, its id and the codec's error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace Wire {

// sub-code << 8 | category: 0x0B01 is category 1, sub-code 11.
using PacketId = std::uint16_t;

constexpr PacketId MakeId(std::uint8_t category, std::uint8_t sub_code) {
    return static_cast<PacketId>(static_cast<PacketId>(sub_code) << 8 | category);
}
constexpr std::uint8_t CategoryOf(PacketId id) { return static_cast<std::uint8_t>(id & 0xFF); }
constexpr std::uint8_t SubCodeOf(PacketId id) { return static_cast<std::uint8_t>(id >> 8); }

// Thrown by the frame parser and by every body reader and writer operation.
class PacketError : public std::runtime_error {
public:
    explicit PacketError(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr std::uint8_t kFlagCompressed = 0x01;

}  // namespace Wire

struct Packet {
    std::uint8_t category = 0;
    std::uint8_t sub_code = 0;
    std::uint8_t flags = 0;  // as received; 0 once the body is decompressed for its consumer
    std::vector<std::uint8_t> body;
    std::uint64_t arrival_us = 0;  // monotonic microseconds; 0 when not stamped

    Wire::PacketId Id() const { return Wire::MakeId(category, sub_code); }
    bool Is(Wire::PacketId id) const { return Id() == id; }
};
