// Body fields: little-endian integers, str16 (u16 length + UTF-8 bytes), str16 lists (u16 count
// + items) and one tail field of raw bytes that ends the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/packet.h"

namespace Wire {

inline constexpr std::size_t kMaxStr16Bytes = 65535;
inline constexpr std::size_t kMaxStr16ListItems = 65535;

// A read cursor over a body it does not own. A read that needs more bytes than remain throws
// PacketError "packet body truncated" and leaves the cursor where it was.
class PacketReader {
public:
    PacketReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit PacketReader(std::span<const std::uint8_t> body) : PacketReader(body.data(), body.size()) {}

    std::uint8_t ReadU8();
    std::uint16_t ReadU16();
    std::uint32_t ReadU32();
    std::uint64_t ReadU64();
    // The bytes from the cursor to the end (possibly none); never fails.
    std::span<const std::uint8_t> ReadRest();
    std::size_t Remaining() const { return size_ - cursor_; }

private:
    const std::uint8_t* Take(std::size_t n);

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t cursor_ = 0;
};

// A growing body. Once the tail field is written every further write throws
// PacketError "append after tail field".
class PacketWriter {
public:
    void WriteU8(std::uint8_t v);
    void WriteU16(std::uint16_t v);
    void WriteU32(std::uint32_t v);
    void WriteU64(std::uint64_t v);
    void WriteStr16(const std::string& text);
    // More than 65535 items would wrap the u16 count: refused with PacketError.
    void WriteStr16List(const std::vector<std::string>& items);
    void WriteTail(std::span<const std::uint8_t> bytes);
    void WriteTail(const std::string& text);
    std::span<const std::uint8_t> Body() const { return bytes_; }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::uint8_t* Grow(std::size_t n);

    std::vector<std::uint8_t> bytes_;
    bool tail_written_ = false;
};

}  // namespace Wire
