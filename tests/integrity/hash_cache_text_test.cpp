// The streaming reader of the hash cache: only exact [size, time, digest] triples vouch for a
// file; a text that is no cache is refused with a reason.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "integrity/hash_cache_text.h"
#include "platform/file.h"
#include "support/temp_folder.h"

using namespace Integrity;

TEST(HashCacheText, only_exact_triples_are_usable_and_other_members_are_stepped_over) {
    // The "files" inside "extra" is a decoy: only the one at the top level counts, so "/x" must
    // not turn up. The other entries each break the triple in one way, by length, type, range or
    // nesting.
    const std::string text = R"({"extra":{"files":{"/x":[1,2,"d"]}},"buildinfo":"b","files":{
        "/good":[10,-5,"00000000000000aa"], "/fraction":[10.7,3,"d"], "/two":[1,2], "/four":[1,2,"d",4],
        "/text_size":["1",2,"d"], "/huge":[1e300,2,"d"], "/negative":[-1,2,"d"], "/nested":[[1],2,"d"],
        "/object":{"a":[1,2,"d"]}, "/scalar":7, "/dup":[1,1,"a"], "/dup":[2,2,"b"]}})";
    HashCacheText out;
    std::string error;
    ASSERT_TRUE(ReadHashCacheText(text, out, error)) << error;
    EXPECT_EQ(out.build, "b");
    EXPECT_TRUE(out.has_files);
    EXPECT_EQ(out.files.count("/x"), 0u);
    const auto& good = out.files.at("/good");
    EXPECT_TRUE(good.usable);
    EXPECT_EQ(good.size, 10);
    EXPECT_EQ(good.write_time, -5);
    EXPECT_EQ(good.digest, "00000000000000aa");
    // A fraction does not spoil an entry; it is cut off, so 10.7 is read as 10.
    EXPECT_TRUE(out.files.at("/fraction").usable);
    EXPECT_EQ(out.files.at("/fraction").size, 10);
    for (const char* bad : {"/two", "/four", "/text_size", "/huge", "/negative", "/nested", "/object", "/scalar"}) {
        // Unusable entries are still in the map, marked as such, and at() would throw if one were
        // missing. One bad entry does not make the whole text fail.
        EXPECT_FALSE(out.files.at(bad).usable) << bad;
    }
    // When a name comes twice the later entry replaces the earlier.
    EXPECT_EQ(out.files.at("/dup").digest, "b");
}

TEST(HashCacheText, text_that_is_no_cache_is_refused_with_a_reason) {
    // These cover a root that is not an object, a build that is not a string and a text that
    // breaks off. Each has to give a reason as well as the refusal.
    for (const char* text : {"[1]", "{\"buildinfo\":7}", "{\"buildinfo\":[]}", "{\"files\":", "7"}) {
        HashCacheText out;
        std::string error;
        EXPECT_FALSE(ReadHashCacheText(text, out, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    HashCacheText out;
    std::string error;
    // A "files" of the wrong type is milder than a wrong "buildinfo": the text is accepted, but it
    // counts as having no file table.
    EXPECT_TRUE(ReadHashCacheText(R"({"buildinfo":"b","files":[]})", out, error));
    EXPECT_FALSE(out.has_files);
}

TEST(HashCacheText, the_saved_cache_is_compact_json_in_name_order_with_utf8_kept) {
    korvat_test::TempFolder tmp;
    // The names need care in writing: two-byte UTF-8 letters, quotes and a backslash. The map has
    // no order of its own, so the name order in the file has to come from the saving.
    std::unordered_map<std::string, CachedDigest> files = {
        {"/ui/\xc3\xa9t\xc3\xa9.js", {true, 5, 133000000000000000, "00000000000000aa"}},
        {"/a \"quoted\"\\name", {true, 0, -1, "00000000000000bb"}},
        {"/Z", {true, 7, 0, "00000000000000cc"}},
    };
    SaveHashCache(tmp.path(), files, "build \xe2\x9c\x93");
    std::string text;
    ASSERT_TRUE(platform::ReadWholeFile(HashCachePath(tmp.path()), text));
    // The JSON library keeps object members sorted by name, so its dump is the expected text byte
    // for byte. By byte value "/Z" comes first, then "/a", then "/ui".
    nlohmann::json table = nlohmann::json::object();
    for (const auto& [name, c] : files) table[name] = {c.size, c.write_time, c.digest};
    EXPECT_EQ(text, nlohmann::json({{"buildinfo", "build \xe2\x9c\x93"}, {"files", table}}).dump());
    HashCache loaded = LoadHashCache(tmp.path(), "build \xe2\x9c\x93");
    EXPECT_TRUE(loaded.loaded);
    // Reading back finds the entry by its unescaped name together with the same size, time and
    // digest, so the escaping survives the round trip.
    EXPECT_NE(loaded.Match("/a \"quoted\"\\name", 0, -1, "00000000000000bb"), nullptr);

    // The byte 0xff can't occur in UTF-8, and one such name among good ones stops the whole save.
    files.emplace("/bad\xff", CachedDigest{true, 1, 1, "00000000000000dd"});  // not UTF-8: nothing is written
    // The file from the first save has to go, or its presence would hide whether the second save
    // wrote anything.
    std::filesystem::remove(HashCachePath(tmp.path()));
    SaveHashCache(tmp.path(), files, "b");
    EXPECT_FALSE(std::filesystem::exists(HashCachePath(tmp.path())));
}

// The saved shape is scanned by hand; every text near it, inside or outside that shape, must
// come out exactly as the general reader reads it (or be refused with its reason).
TEST(HashCacheText, the_scanner_of_the_saved_shape_reads_every_text_as_the_general_reader_does) {
    // The texts step out of the saved shape one point at a time: other blanks and member order,
    // repeated names, escapes, odd bytes, and numbers at the limits, such as 9223372036854775807,
    // the largest signed 64-bit value, and one of twenty digits that no 64-bit integer holds. The
    // rest are not valid JSON or not a cache, such as a leading zero, a trailing comma or a
    // missing brace.
    const char* const texts[] = {
        R"({"buildinfo":"b","files":{"/a":[10,133000000000000000,"00000000000000aa"],"/b":[0,-1,"d"]}})",
        " {\t\"files\" :\n{ \"/a\" : [ 1 , 2 , \"d\" ] } , \"buildinfo\" : \"b\" }\r\n",
        R"({"buildinfo":"b","files":{}})",
        R"({})",
        R"({"buildinfo":"b","files":{"/neg":[-1,2,"d"],"/negzero":[-0,-0,"d"],"/zero":[0,0,""]}})",
        R"({"buildinfo":"b","files":{"/dup":[1,1,"a"],"/dup":[2,2,"b"]}})",
        R"({"buildinfo":"a","buildinfo":"b","files":{"/x":[1,2,"d"]}})",
        R"({"buildinfo":"b","files":{"/x":[1,2,"d"]},"files":{"/y":[3,4,"e"]}})",
        R"({"buildinfo":"b","files":{"/x":[1,2,"d"]},"other":[1]})",
        R"({"buildinfo":"b","files":{"/esc\"aped\\":[1,2,"d\u0041"]}})",
        "{\"buildinfo\":\"b\",\"files\":{\"/\xc3\xa9t\xc3\xa9\":[1,2,\"d\"]}}",
        "{\"buildinfo\":\"b\",\"files\":{\"/bad\xff\":[1,2,\"d\"]}}",
        "{\"buildinfo\":\"b\",\"files\":{\"/del\x7f\":[1,2,\"d\"]}}",
        "{\"buildinfo\":\"b\",\"files\":{\"/tab\t\":[1,2,\"d\"]}}",
        "\xef\xbb\xbf{\"buildinfo\":\"b\",\"files\":{}}",
        R"({"buildinfo":"b","files":{"/frac":[1.5,2,"d"],"/exp":[1e3,2,"d"],"/big":[9223372036854775807,2,"d"]}})",
        R"({"buildinfo":"b","files":{"/huge":[99999999999999999999,2,"d"],"/long":[123456789012345678,2,"d"]}})",
        R"({"buildinfo":"b","files":{"/lead":[01,2,"d"]}})",
        R"({"buildinfo":"b","files":{"/short":[1,2],"/long":[1,2,"d",4],"/obj":{"a":1},"/null":null}})",
        R"({"buildinfo":"b","files":{"/x":[1,2,"d"]}} x)",
        R"({"buildinfo":"b","files":{"/x":[1,2,"d"],}})",
        R"({"buildinfo":"b","files":{"/x":[1,2,"d"]})",
        R"({"buildinfo":7,"files":{}})",
        R"([{"buildinfo":"b"}])",
        R"({"buildinfo":"b","files":{"/x":[-,2,"d"]}})",
    };
    for (const char* text : texts) {
        HashCacheText fast, general;
        std::string fast_error, general_error;
        const bool read = ReadHashCacheText(text, fast, fast_error);
        // Both readers must agree on acceptance before anything else is compared, so this one
        // stops the test.
        ASSERT_EQ(read, ReadHashCacheTextInGeneral(text, general, general_error)) << text;
        // The reasons must be equal word for word, so a caller can't tell which reader refused the
        // text. After a success this compares the two untouched or equal strings.
        EXPECT_EQ(fast_error, general_error) << text;
        // For a refused text only the verdict and the reason count; what either reader had
        // gathered by then is not compared.
        if (!read) continue;
        EXPECT_EQ(fast.build, general.build) << text;
        EXPECT_EQ(fast.has_files, general.has_files) << text;
        // Equal counts, together with finding each general path in the fast result below, prove
        // that the two hold the same names.
        ASSERT_EQ(fast.files.size(), general.files.size()) << text;
        for (const auto& [path, value] : general.files) {
            // Stops the test here if the name is missing, before at() would throw on it.
            ASSERT_EQ(fast.files.count(path), 1u) << text << " " << path;
            const CachedDigest& got = fast.files.at(path);
            EXPECT_EQ(got.usable, value.usable) << text << " " << path;
            EXPECT_EQ(got.size, value.size) << text << " " << path;
            EXPECT_EQ(got.write_time, value.write_time) << text << " " << path;
            EXPECT_EQ(got.digest, value.digest) << text << " " << path;
        }
    }
}
