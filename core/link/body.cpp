/*
 * Reads and builds packet bodies field by field. Fixed-size reads pass one bounds check in Take,
 * and writes get their room from Grow, which also refuses anything after the tail. Fields carry no
 * type marks, so a reader must ask for them in the order and widths they were written.
 */
#include "link/body.h"

#include <cstring>

#include "link/little_endian.h"

namespace Wire {

const std::uint8_t* PacketReader::Take(std::size_t n) {
    // Compared with what remains, because adding a large n to the cursor could wrap; the cursor
    // never passes the size, so the subtraction cannot.
    if (n > size_ - cursor_) throw PacketError("packet body truncated");
    const std::uint8_t* p = data_ + cursor_;
    cursor_ += n;
    return p;
}

std::uint8_t PacketReader::ReadU8() { return *Take(1); }
std::uint16_t PacketReader::ReadU16() { return LoadU16(Take(2)); }
std::uint32_t PacketReader::ReadU32() { return LoadU32(Take(4)); }
std::uint64_t PacketReader::ReadU64() { return LoadU64(Take(8)); }

std::span<const std::uint8_t> PacketReader::ReadRest() {
    // A view into the caller's bytes, usable only as long as they live.
    std::span<const std::uint8_t> rest(data_ + cursor_, size_ - cursor_);
    cursor_ = size_;
    return rest;
}

// The returned pointer holds only until the next growth, which may move the bytes, so callers fill
// it at once.
std::uint8_t* PacketWriter::Grow(std::size_t n) {
    if (tail_written_) throw PacketError("append after tail field");
    const std::size_t at = bytes_.size();
    bytes_.resize(at + n);
    return bytes_.data() + at;
}

void PacketWriter::WriteU8(std::uint8_t v) { *Grow(1) = v; }
void PacketWriter::WriteU16(std::uint16_t v) { StoreU16(Grow(2), v); }
void PacketWriter::WriteU32(std::uint32_t v) { StoreU32(Grow(4), v); }
void PacketWriter::WriteU64(std::uint64_t v) { StoreU64(Grow(8), v); }

void PacketWriter::WriteStr16(const std::string& text) {
    if (tail_written_) throw PacketError("append after tail field");
    if (text.size() > kMaxStr16Bytes) throw PacketError("str16 field exceeds 64 KB");
    // Length and text are claimed together, so one pointer serves both: "ab" becomes 02 00 61 62.
    std::uint8_t* p = Grow(2 + text.size());
    StoreU16(p, static_cast<std::uint16_t>(text.size()));
    if (!text.empty()) std::memcpy(p + 2, text.data(), text.size());
}

void PacketWriter::WriteStr16List(const std::vector<std::string>& items) {
    if (tail_written_) throw PacketError("append after tail field");
    if (items.size() > kMaxStr16ListItems) throw PacketError("str16 list exceeds 65535 items");
    // Checked before anything is appended, so a refused list leaves the body as it was.
    for (const auto& item : items)
        if (item.size() > kMaxStr16Bytes) throw PacketError("str16 field exceeds 64 KB");
    WriteU16(static_cast<std::uint16_t>(items.size()));
    for (const auto& item : items) WriteStr16(item);
}

void PacketWriter::WriteTail(std::span<const std::uint8_t> bytes) {
    std::uint8_t* p = Grow(bytes.size());
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    // Even an empty tail closes the body. No length is stored, which is why nothing may follow.
    tail_written_ = true;
}

void PacketWriter::WriteTail(const std::string& text) {
    WriteTail(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace Wire
