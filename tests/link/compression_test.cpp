/*
 * Checks compressed bodies, which are a 32-bit raw size followed by a zstd frame, against the zstd
 * command-line tool in both directions. It then feeds DecompressBody sizes that break the cap or
 * disagree with the frame, and checks when ApplySendingRule chooses to compress. The tests write
 * their files to a temporary folder and need the zstd tool on the path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "link/compression.h"
#include "link/little_endian.h"
#include "support/temp_folder.h"

namespace {

// An empty result means the body decoded; the decoded bytes themselves are dropped.
std::string ErrorOf(std::span<const std::uint8_t> body, std::uint32_t cap) {
    try {
        Wire::DecompressBody(body, cap);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

std::vector<std::uint8_t> ReadAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::filesystem::path& p, std::span<const std::uint8_t> bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A zstd frame made by the zstd command-line tool, as an independent encoder.
std::vector<std::uint8_t> ToolCompress(const std::filesystem::path& folder, std::span<const std::uint8_t> raw) {
    // The file names are fixed, so a second call in the same folder replaces the first one's
    // files; -f lets the tool overwrite them. The single quotes keep spaces in the path intact but
    // not a quote character.
    WriteAll(folder / "raw", raw);
    std::string cmd = "zstd -q -f -3 --no-check '" + (folder / "raw").string() + "' -o '" + (folder / "raw.zst").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadAll(folder / "raw.zst");
}

// Puts any stated size before a frame, true or false, so that a test can make the two disagree.
std::vector<std::uint8_t> WithRawSize(std::uint32_t raw_size, std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> body(4 + frame.size());
    Wire::StoreU32(body.data(), raw_size);
    std::copy(frame.begin(), frame.end(), body.begin() + 4);
    return body;
}

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
    // The fixed seed gives the same bytes on every run, and bytes this random leave zstd nothing
    // to shrink.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

}  // namespace

TEST(BodyCompression, the_zstd_tool_reads_what_we_compress_and_we_read_what_it_compresses) {
    korvat_test::TempFolder folder;
    std::vector<std::uint8_t> raw;
    // The index runs from 0 to 6, so the literal's closing null is never taken.
    for (int i = 0; i < 20000; ++i) raw.push_back(static_cast<std::uint8_t>("korvat "[i % 7]));

    std::vector<std::uint8_t> ours;
    Wire::CompressBodyInto(raw, ours);
    ASSERT_FALSE(ours.empty());
    EXPECT_EQ(Wire::LoadU32(ours.data()), raw.size());
    // The tool knows only the zstd frame, so the four bytes of raw size are left out.
    WriteAll(folder.path() / "ours.zst", std::span(ours).subspan(4));
    std::string cmd = "zstd -q -d -f '" + (folder.path() / "ours.zst").string() + "' -o '" + (folder.path() / "ours").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadAll(folder.path() / "ours"), raw);

    auto theirs = WithRawSize(static_cast<std::uint32_t>(raw.size()), ToolCompress(folder.path(), raw));
    EXPECT_EQ(Wire::DecompressBody(theirs, 1048573), raw);
}

TEST(BodyCompression, raw_size_and_length_checks) {
    korvat_test::TempFolder folder;
    std::vector<std::uint8_t> raw(1000, 'a');
    auto frame = ToolCompress(folder.path(), raw);
    const std::uint32_t cap = 1000;
    // The first body has a size but no frame. Sizes 0 and 1001 fail on the cap of 1000, while 999
    // passes the cap and fails because the frame holds 1000 bytes. A size equal to the cap is
    // accepted, so the limit is inclusive.
    struct Case {
        std::vector<std::uint8_t> body;
        std::string error;
    } cases[] = {
        {{1, 0, 0, 0}, "compressed body too short"},
        {{}, "compressed body too short"},
        {WithRawSize(0, frame), "compressed body raw_size 0 outside the allowed cap of 1000"},
        {WithRawSize(cap + 1, frame), "compressed body raw_size 1001 outside the allowed cap of 1000"},
        {WithRawSize(999, frame), "corrupt compressed body (zstd decode failed or length mismatch)"},
        {WithRawSize(cap, frame), ""},
        {WithRawSize(cap, std::vector<std::uint8_t>{1, 2, 3, 4, 5}), "corrupt compressed body (zstd decode failed or length mismatch)"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.body, cap), c.error);
    // Decoding to fewer bytes than stated is refused too.
    auto bigger_cap = WithRawSize(1001, frame);
    // The cap of 2000 lets the stated 1001 through, so it is the frame's 1000 bytes that cause the
    // refusal.
    EXPECT_EQ(ErrorOf(bigger_cap, 2000), "corrupt compressed body (zstd decode failed or length mismatch)");
}

TEST(BodyCompression, sending_rule_compresses_only_profitable_bodies_over_400_bytes) {
    std::vector<std::uint8_t> out;
    // The result is 1 when `out` holds the compressed body and 0 when the raw one should be sent,
    // with `out` left empty. 400 bytes stay raw even though a run of one letter would shrink well.
    EXPECT_EQ(Wire::ApplySendingRule(std::vector<std::uint8_t>(400, 'x'), out), 0);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Wire::ApplySendingRule(std::vector<std::uint8_t>(401, 'x'), out), 1);
    EXPECT_FALSE(out.empty());
    EXPECT_LT(out.size(), 401u);
    EXPECT_EQ(Wire::DecompressBody(out, 4096), std::vector<std::uint8_t>(401, 'x'));
    // Long enough to be tried, but it doesn't get smaller. `out` still held the previous body, so
    // this also shows that it is cleared.
    EXPECT_EQ(Wire::ApplySendingRule(RandomBytes(401), out), 0);
    EXPECT_TRUE(out.empty());
    out.assign(8, 1);  // a buffer that held an earlier body
    EXPECT_FALSE(Wire::CompressBodyInto({}, out));
    EXPECT_TRUE(out.empty());
}
