/*
 * Pins the byte layout that PacketWriter produces and how PacketReader takes it apart again. The
 * writer's fields are checked against a byte list written by hand, and the reader is then run over
 * those same bytes, so an error made alike on both sides can't cancel out. The remaining tests
 * cover the limits of the 16-bit lengths, the rule that nothing follows a tail, and reads past the
 * end.
 */
#include <gtest/gtest.h>

#include <functional>

#include "link/body.h"

namespace {

// Gives the message of the PacketError that `f` throws, or an empty string when it returns
// normally. An exception of another type isn't caught and fails the test.
template <typename F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const Wire::PacketError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(PacketWriter, writes_little_endian_fields_str16_and_the_tail) {
    Wire::PacketWriter w;
    w.WriteU8(0xAB);
    w.WriteU16(0x1234);
    w.WriteU32(0x01020304);
    w.WriteU64(0x1122334455667788ull);
    w.WriteStr16("hi");
    // The list is a 16-bit count followed by items that each carry their own length: 2,0 then
    // 1,0,'a' then 0,0. The tail after it has no length, so only the end of the body bounds it.
    w.WriteStr16List({"a", ""});
    w.WriteTail(std::string("xyz"));
    std::vector<std::uint8_t> expected{0xAB, 0x34, 0x12, 0x04, 0x03, 0x02, 0x01, 0x88, 0x77, 0x66, 0x55, 0x44,
                                       0x33, 0x22, 0x11, 2,    0,    'h',  'i',  2,    0,    1,    0,    'a',
                                       0,    0,    'x',  'y',  'z'};
    auto body = w.Body();
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end()), expected);

    Wire::PacketReader r(body);
    EXPECT_EQ(r.ReadU8(), 0xAB);
    EXPECT_EQ(r.ReadU16(), 0x1234);
    EXPECT_EQ(r.ReadU32(), 0x01020304u);
    EXPECT_EQ(r.ReadU64(), 0x1122334455667788ull);
    // The four reads took 1 + 2 + 4 + 8 = 15 bytes.
    EXPECT_EQ(r.Remaining(), expected.size() - 15);
}

TEST(PacketWriter, str16_limits_hold_at_65535_bytes_and_65535_items) {
    Wire::PacketWriter w;
    w.WriteStr16(std::string(65535, 'x'));
    EXPECT_EQ(w.Body().size(), 65537u);
    EXPECT_EQ(w.Body()[0], 0xFF);
    EXPECT_EQ(w.Body()[1], 0xFF);
    EXPECT_EQ(ErrorOf([&] { w.WriteStr16(std::string(65536, 'x')); }), "str16 field exceeds 64 KB");

    Wire::PacketWriter list;
    EXPECT_EQ(ErrorOf([&] { list.WriteStr16List({"ok", std::string(65536, 'x')}); }), "str16 field exceeds 64 KB");
    // The first item was valid, yet neither it nor the count is left in the body: a refused list
    // adds nothing.
    EXPECT_EQ(list.Body().size(), 0u);
    list.WriteStr16List(std::vector<std::string>(65535, ""));
    EXPECT_EQ(list.Body().size(), 2u + 2u * 65535u);
    // A count of 65536 would wrap to 0 in 16 bits.
    Wire::PacketWriter wrapping;
    EXPECT_EQ(ErrorOf([&] { wrapping.WriteStr16List(std::vector<std::string>(65536, "")); }),
              "str16 list exceeds 65535 items");
    EXPECT_EQ(wrapping.Body().size(), 0u);
}

TEST(PacketWriter, an_empty_tail_still_ends_the_body) {
    Wire::PacketWriter w;
    w.WriteTail(std::span<const std::uint8_t>{});
    for (auto write : std::initializer_list<std::function<void()>>{
             [&] { w.WriteU8(1); }, [&] { w.WriteU16(1); }, [&] { w.WriteU32(1); }, [&] { w.WriteU64(1); },
             [&] { w.WriteStr16("a"); }, [&] { w.WriteStr16List({}); }, [&] { w.WriteTail(std::string("a")); }})
        EXPECT_EQ(ErrorOf(write), "append after tail field");
    EXPECT_EQ(w.Body().size(), 0u);
}

TEST(PacketReader, a_truncated_read_throws_and_leaves_the_cursor) {
    std::vector<std::uint8_t> body{1, 2, 3};
    Wire::PacketReader r(body);
    EXPECT_EQ(ErrorOf([&] { r.ReadU32(); }), "packet body truncated");
    EXPECT_EQ(r.Remaining(), 3u);
    EXPECT_EQ(ErrorOf([&] { r.ReadU64(); }), "packet body truncated");
    // The failed reads consumed nothing, so this one still starts at the first byte: 1 and 2 give
    // 0x0201, leaving one byte, too few for the next ReadU16.
    EXPECT_EQ(r.ReadU16(), 0x0201);
    EXPECT_EQ(ErrorOf([&] { r.ReadU16(); }), "packet body truncated");
    auto rest = r.ReadRest();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], 3);
    EXPECT_TRUE(r.ReadRest().empty());
    EXPECT_EQ(ErrorOf([&] { r.ReadU8(); }), "packet body truncated");

    Wire::PacketReader empty(nullptr, 0);
    EXPECT_TRUE(empty.ReadRest().empty());
    EXPECT_EQ(ErrorOf([&] { empty.ReadU8(); }), "packet body truncated");
}
