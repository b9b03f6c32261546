// Reference manifests: frames made by the zstd tool with and without a stated content size,
// every parse error, and the cache named by the manifest's id.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "integrity/digest.h"
#include "integrity/manifest.h"
#include "platform/file.h"
#include "platform/process.h"
#include "support/command_output.h"
#include "support/sanitized_build.h"
#include "support/temp_folder.h"

using namespace Integrity;

namespace {

// Compresses with the zstd tool; `stream` hides the size, so the frame does not state it.
std::string Zstd(const std::string& text, bool stream = false, int level = 3) {
    korvat_test::TempFolder tmp;
    const auto in = tmp.path() / "m.json";
    std::ofstream(in, std::ios::binary) << text;
    const std::string q = korvat_test::ShellQuote(in.string());
    return korvat_test::CommandOutput(stream ? "cat " + q + " | zstd -q -c -" + std::to_string(level)
                                             : "zstd -q -c -" + std::to_string(level) + " " + q);
}

const char kGood[] = R"({"format":2,"game":"BeamNG.drive","build":3712,"generated":"x",
  "root":[["/lua/a.lua",3,"AB"],["art/b.dds","big"]],"root_complete":true,
  "archives":{"\\content\\z.zip":[["a.txt",1.9,"0x1A"]],"a.zip":[]},"volatile":["*.log",7]})";

std::string ParseError(const std::string& json) {
    Manifest m;
    std::string error;
    EXPECT_FALSE(ParseManifest(Zstd(json), m, error)) << json;
    return error;
}

}  // namespace

TEST(Manifest, frames_with_and_without_a_stated_size_give_the_same_record) {
    for (bool stream : {false, true}) {
        const std::string bytes = Zstd(kGood, stream);
        Manifest m;
        std::string error;
        ASSERT_TRUE(ParseManifest(bytes, m, error)) << error;
        korvat_test::TempFolder tmp;
        std::ofstream(tmp.path() / "m.zst", std::ios::binary) << bytes;
        EXPECT_EQ(m.id, korvat_test::CommandOutput("sha256sum " + korvat_test::ShellQuote((tmp.path() / "m.zst").string())).substr(0, 64));
        EXPECT_EQ(m.format, 2);
        EXPECT_EQ(m.game, "BeamNG.drive");
        EXPECT_EQ(m.build, 3712u);
        ASSERT_EQ(m.root.size(), 2u);
        EXPECT_EQ(m.root[0].hash, "ab");
        EXPECT_EQ(m.root[1].size, -1);
        EXPECT_TRUE(m.root_complete);
        ASSERT_EQ(m.archives.size(), 2u);
        // In byte order as written: '\\' sorts before 'a'.
        EXPECT_EQ(m.archives[0].first, "content/z.zip");
        EXPECT_EQ(m.archives[1].first, "a.zip");
        EXPECT_EQ(m.archives[0].second[0].size, 1u);
        EXPECT_EQ(m.archives[0].second[0].crc32, 0x1Au);
        EXPECT_EQ(m.volatile_globs, std::vector<std::string>{"*.log"});
    }
}

TEST(Manifest, the_same_json_compressed_twice_differently_has_two_ids) {
    Manifest a, b;
    std::string error;
    ASSERT_TRUE(ParseManifest(Zstd(kGood, false, 1), a, error));
    ASSERT_TRUE(ParseManifest(Zstd(kGood, false, 19), b, error));
    EXPECT_NE(a.id, b.id);
}

TEST(Manifest, decompression_failures_name_their_cause) {
    const std::string framed = Zstd(std::string(100000, 'x') + kGood);
    const std::string streamed = Zstd(std::string(100000, 'x') + kGood, true);
    std::string out, error;
    EXPECT_FALSE(DecompressManifest("", out, error));
    EXPECT_EQ(error, "the manifest is empty");
    EXPECT_FALSE(DecompressManifest("{\"format\":2}", out, error));
    EXPECT_EQ(error, "the manifest is not a zstd frame");
    EXPECT_FALSE(DecompressManifest(streamed.substr(0, streamed.size() - 5), out, error));
    EXPECT_EQ(error, "the manifest's zstd frame is truncated");
    EXPECT_FALSE(DecompressManifest(framed.substr(0, framed.size() - 5), out, error));
    EXPECT_TRUE(error.starts_with("the manifest failed to decompress: ")) << error;
    EXPECT_NE(error, "the manifest failed to decompress: length mismatch");
}

TEST(Manifest, a_tiny_frame_that_claims_512_mib_fails_without_that_much_memory) {
    // Built by hand, since no tool writes a frame that lies about its size: a four-byte content
    // size of 0x20000000, then one raw last block of 10 bytes.
    const std::string block = std::string("\x51\x00\x00", 3) + "0123456789";
    const std::string size = std::string("\x00\x00\x00\x20", 4);
    const std::string windowed = std::string("\x28\xB5\x2F\xFD\x80\x00", 6) + size + block;  // a 1 KiB window
    const std::string single = "\x28\xB5\x2F\xFD\xA0" + size + block;        // window = the claimed size
    std::string out, error;
    // The frame ends after 10 bytes; the decoder or our length check refuses it.
    EXPECT_FALSE(DecompressManifest(windowed, out, error));
    EXPECT_TRUE(error.starts_with("the manifest failed to decompress: ")) << error;
    EXPECT_TRUE(out.empty());
    // The decoder refuses a 512 MiB window itself, before allocating it.
    EXPECT_FALSE(DecompressManifest(single, out, error));
    EXPECT_TRUE(error.starts_with("the manifest failed to decompress: ")) << error;
    std::string above = windowed;
    above[9] = '\x21';  // 0x21000000 is above the cap
    EXPECT_FALSE(DecompressManifest(above, out, error));
    EXPECT_EQ(error, "the manifest claims to decompress to 553648128 bytes");
}

// The same frames judged in a child process whose memory may grow by only 256 MiB: a decoder that
// allocated what the frame claims would fail there for want of memory instead of reaching the
// verdict it reaches with memory to spare.
TEST(ManifestDeathTest, a_frame_that_claims_512_mib_gets_its_verdict_within_256_mib_of_memory) {
#ifdef KORVAT_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string block = std::string("\x51\x00\x00", 3) + "0123456789";
    const std::string size = std::string("\x00\x00\x00\x20", 4);
    for (const std::string& frame : {std::string("\x28\xB5\x2F\xFD\x80\x00", 6) + size + block,
                                     "\x28\xB5\x2F\xFD\xA0" + size + block}) {
        std::string out, unbounded;
        ASSERT_FALSE(DecompressManifest(frame, out, unbounded));
        ASSERT_EQ(unbounded.find("not enough memory"), std::string::npos) << unbounded;
        EXPECT_EXIT(
            {
                if (!platform::LimitAddressSpaceGrowth(256ull << 20)) std::_Exit(3);
                std::string bounded_out;
                std::string bounded;
                const bool decoded = DecompressManifest(frame, bounded_out, bounded);
                std::_Exit(!decoded && bounded == unbounded ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << unbounded;
    }
#endif
}

TEST(Manifest, parse_errors_name_the_first_member_that_fails) {
    const struct {
        std::string json;
        std::string error;
    } rows[] = {
        {"[1,2]", "the manifest is not a JSON object"},
        {"{/*c*/\"format\":2}", "the manifest is not a JSON object"},
        {"{\"format\":", "the manifest is not a JSON object"},
        {R"({"format":2.0,"root":[]})", "the manifest is format 0, and this launcher only knows format 2 -- a Korvat update should follow"},
        {R"({"format":3})", "the manifest is format 3, and this launcher only knows format 2 -- a Korvat update should follow"},
        {R"({"format":2,"archives":{}})", "the manifest has no root array"},
        {R"({"format":2,"root":[["/a"]],"archives":{}})", "a root entry is not [path, size, hash]"},
        {R"({"format":2,"root":[["/a/../../x",1,""]],"archives":{}})", "a root entry path escapes the game directory: /a/../../x"},
        {R"({"format":2,"root":[["C:/x",1,""]],"archives":{}})", "a root entry path escapes the game directory: C:/x"},
        {R"({"format":2,"root":[["//srv/share/x",1,""]],"archives":{}})", "a root entry path escapes the game directory: //srv/share/x"},
        {R"({"format":2,"root":[["lua/aux.lua",1,""]],"archives":{}})", "a root entry path escapes the game directory: lua/aux.lua"},
        {R"({"format":2,"root":[["/a",1e300,""]],"archives":{}})", "a root entry of /a has a size that does not fit"},
        {R"({"format":2,"root":[["/a",-4,""]],"archives":{}})", "a root entry of /a has a negative size"},
        {R"({"format":2,"root":[],"build":1e300,"archives":{}})", "the manifest's build number does not fit"},
        {R"({"format":2,"root":[]})", "the manifest has no archives object"},
        {R"({"format":2,"root":[],"archives":{"../x.zip":[]}})", "an archive path escapes the game directory: ../x.zip"},
        {R"({"format":2,"root":[],"archives":{"x.zip":{}}})", "archive x.zip is not a list of entries"},
        {R"({"format":2,"root":[],"archives":{"x.zip":[["a","1",0]]}})", "an entry of x.zip is not [name, size, crc32]"},
        {R"({"format":2,"root":[],"archives":{"x.zip":[["a",-1,0]]}})", "an entry of x.zip has a negative size"},
        {R"({"format":2,"root":[],"archives":{"x.zip":[["a",1e300,0]]}})", "an entry of x.zip has a size that does not fit"},
        {R"({"format":2,"root":[],"archives":{"x.zip":[["a",1,"0x"]]}})", "an entry of x.zip has an unreadable crc32"},
        {R"({"format":2,"root":[],"archives":{"x.zip":[["a",1,4294967296]]}})", "an entry of x.zip has an unreadable crc32"},
        {R"({"format":2,"root":[],"archives":{},"volatile":"*.log"})", "the manifest's volatile list is not an array"},
    };
    for (const auto& r : rows) EXPECT_EQ(ParseError(r.json), r.error) << r.json;
}

TEST(Manifest, format_1_parses_and_a_leading_separator_does_not_escape) {
    Manifest m;
    std::string error;
    EXPECT_TRUE(ParseManifest(Zstd(R"({"format":1,"root":[["/lua/x.lua",1]],"archives":{}})"), m, error)) << error;
    EXPECT_EQ(m.format, 1);
}

TEST(ManifestCache, saved_bytes_load_back_and_a_changed_file_is_deleted_on_load) {
    korvat_test::TempFolder tmp;
    const std::string bytes = Zstd(kGood);
    const std::string id = Sha256HexOf(bytes);
    std::string upper = id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(SaveManifestCache(tmp.path(), upper, bytes));
    EXPECT_FALSE(SaveManifestCache(tmp.path(), std::string(64, '0'), bytes));
    ASSERT_TRUE(SaveManifestCache(tmp.path(), id, bytes));
    EXPECT_FALSE(std::filesystem::exists(ManifestCachePath(tmp.path(), id).string() + ".tmp"));
    std::string loaded;
    ASSERT_TRUE(LoadCachedManifest(tmp.path(), id, loaded));
    EXPECT_EQ(loaded, bytes);
    EXPECT_FALSE(LoadCachedManifest(tmp.path(), upper, loaded));

    std::ofstream(ManifestCachePath(tmp.path(), id), std::ios::binary | std::ios::app) << "x";
    EXPECT_FALSE(LoadCachedManifest(tmp.path(), id, loaded));
    EXPECT_TRUE(loaded.empty());
    EXPECT_FALSE(std::filesystem::exists(ManifestCachePath(tmp.path(), id)));
}
