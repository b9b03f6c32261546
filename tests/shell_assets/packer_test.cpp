// The build-time packer's pieces on sets other than the shipped one: a table of the full set's
// size and shape, the content names, the script hashes, the page rewrite and brotli.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "asset_pack.h"
#include "assets/path_hash.h"
#include "oracles.h"

namespace {

// A set shaped like the full front end: the page, script, stylesheet, font, backdrop and flags.
std::vector<std::string> full_front_end_paths() {
    // Five named files and 259 generated flags make 264 paths. The loop below stops on the size of
    // the vector, not on i, so adding or removing a named path here changes the number of flags
    // and keeps the total.
    std::vector<std::string> paths = {"/index.html", "/assets/index-AqldU0EY.js", "/assets/index-CXwf3RjT.css",
                                      "/assets/fonts/GolosText-Variable.ttf", "/assets/server-backdrop-Bjr247ZR.jpg"};
    for (int i = 0; paths.size() < 264; ++i) {
        // Two letters count upwards in base 26, so each i below 676 gives its own code: 0 is "aa",
        // 27 is "bb", and the last one here, 258, is "jy". Distinct codes keep the paths distinct,
        // which build_table insists on.
        const std::string code = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
        paths.push_back("/assets/" + code + "-" + asset_pack::content_hash(code) + ".svg");
    }
    return paths;
}

// The ASSERT macros return from this helper alone, so after a failure the calling test still goes
// on to its next set.
void expect_each_path_in_its_own_slot(const std::vector<std::string>& paths) {
    const asset_pack::Table table = asset_pack::build_table(paths);
    ASSERT_EQ(table.slots.size(), paths.size());
    ASSERT_EQ(table.displacements.size(), assets::displacement_count(paths.size()));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The lookup is repeated with the key and displacements that the builder chose, through
        // the functions in path_hash.h, so builder and reader must agree on the hash and on the
        // slot formula.
        const std::size_t slot = assets::slot_of(assets::hash_path(paths[i], table.key), table.displacements.data(),
                                                 table.displacements.size(), paths.size());
        // With as many slots as paths, and each path's slot holding its own index, no two paths
        // can share a slot and none is left over.
        ASSERT_EQ(table.slots[slot], i) << paths[i];
    }
}

TEST(AssetPacker, every_set_size_gets_a_slot_for_each_path) {
    // The small sets hold the near misses: paths that differ only in case or in a closing slash
    // are separate entries.
    std::vector<std::vector<std::string>> sets = {{"/index.html"}, {"/a", "/b"}, {"/a", "/A", "/a/", "/b", "/c"},
                                                  full_front_end_paths()};
    std::vector<std::string> many;
    for (int i = 0; i < 1500; ++i) many.push_back("/assets/file-" + std::to_string(i) + ".svg");
    sets.push_back(many);
    for (const auto& paths : sets) {
        SCOPED_TRACE(paths.size());
        expect_each_path_in_its_own_slot(paths);
    }
    // One displacement pair serves up to five paths on average: 264 / 5 is 52.8, rounded up to 53.
    EXPECT_EQ(asset_pack::build_table(full_front_end_paths()).displacements.size(), 53u);
}

TEST(AssetPacker, refuses_an_empty_set_and_a_path_given_twice) {
    EXPECT_THROW(asset_pack::build_table({}), std::runtime_error);
    // Equal paths hash alike under every key, so no choice of key or displacements could part
    // them. The repeat stands apart from its twin, so comparing neighbours in the given order
    // would not find it.
    EXPECT_THROW(asset_pack::build_table({"/a", "/b", "/a"}), std::runtime_error);
}

// A key drawn from a clock or a random device would differ between the two builds and show here.
TEST(AssetPacker, the_same_set_gives_the_same_table) {
    const auto paths = full_front_end_paths();
    const asset_pack::Table a = asset_pack::build_table(paths), b = asset_pack::build_table(paths);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.slots, b.slots);
}

TEST(AssetPacker, content_hash_is_eight_letters_or_digits_that_follow_the_content) {
    // The two export lines differ only in their line ending, which must count as content. The
    // empty string also gets a full eight characters.
    const std::vector<std::string> contents = {"", "a", "b", "export {};\n", "export {};\r\n", std::string(100000, 'x')};
    std::set<std::string> seen;
    for (const std::string& content : contents) {
        const std::string hash = asset_pack::content_hash(content);
        ASSERT_EQ(hash.size(), 8u);
        for (char c : hash) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << hash;
        EXPECT_EQ(asset_pack::content_hash(content), hash);
        seen.insert(hash);
    }
    // A set drops repeats, so equal sizes mean that the six contents gave six different hashes.
    EXPECT_EQ(seen.size(), contents.size());
}

TEST(AssetPacker, script_hash_source_is_base64_of_sha256sum) {
    // A fixed seed makes the same bytes on every run, so a failure can be repeated. The cast below
    // keeps the low eight bits of each number.
    std::mt19937 random(7);
    std::string noise(70000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    for (const std::string& script : {std::string(), std::string("export {};\n"), noise}) {
        EXPECT_EQ(asset_pack::script_hash_source(script), asset_oracles::sha256_hash_source(script));
    }
}

TEST(AssetPacker, inline_scripts_are_the_script_elements_without_src) {
    // The body is taken as a C string, which would end at a NUL; the bodies below have none. Each
    // call runs the outside tools while the table is being built.
    auto hash = [](const char* body) { return asset_oracles::sha256_hash_source(body); };
    struct Row {
        const char* html;
        std::vector<std::string> want;
    };
    // Tag and attribute names match in any case, and only whole names count: data-src is not src,
    // and scripts is not script. An empty element still yields the hash of no bytes, an unclosed
    // one yields nothing, and several hashes come in page order.
    const std::vector<Row> rows = {
        {"<p>no scripts</p>", {}},
        {R"(<script type="module" src="/assets/index-X.js"></script>)", {}},
        {R"(<script SRC='/a.js'></script>)", {}},
        {"<script>alert(1)</script>", {hash("alert(1)")}},
        {"<SCRIPT type=\"module\">x\n</Script>", {hash("x\n")}},
        {R"(<script data-src="/a.js">y</script>)", {hash("y")}},
        {"<scripts>not a script</scripts>", {}},
        {"<script></script><p>-</p><script>b</script>", {hash(""), hash("b")}},
        {"<script>unterminated", {}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(asset_pack::inline_script_hashes(row.html), row.want) << row.html;
    }
}

TEST(AssetPacker, a_reference_is_rewritten_only_when_the_page_names_it_once_whole) {
    // The page holds the text /bridge.js twice, but the second is the start of /bridge.js.map.
    // Only the quoted whole value is a match, so this counts as one reference.
    const std::string page = R"(<script src="/bridge.js"></script><a href="/bridge.js.map">)";
    EXPECT_EQ(asset_pack::replace_reference(page, "/bridge.js", "/assets/index-ABCDEFGH.js"),
              R"(<script src="/assets/index-ABCDEFGH.js"></script><a href="/bridge.js.map">)");
    // No match, two matches and an unquoted value each throw, so a build cannot go on with a page
    // that still names the old file.
    EXPECT_THROW(asset_pack::replace_reference(page, "/index.css", "/x.css"), std::runtime_error);
    EXPECT_THROW(asset_pack::replace_reference(page + page, "/bridge.js", "/x.js"), std::runtime_error);
    EXPECT_THROW(asset_pack::replace_reference("<script src=/bridge.js>", "/bridge.js", "/x.js"), std::runtime_error);
}

TEST(AssetPacker, compress_makes_one_stream_that_the_brotli_tool_decodes) {
    std::mt19937 random(11);
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string text;
    while (text.size() < 100000) text += "body { font-family: \"Golos Text\", system-ui, sans-serif; }\n";
    // Empty input must still give a stream that decodes to nothing. Random bytes hardly compress,
    // so the size bound below is applied only to the repeated text.
    for (const std::string& plain : {std::string(), text, noise}) {
        const std::string stream = asset_pack::compress(plain);
        EXPECT_EQ(asset_oracles::brotli_decoded(stream), plain);
        if (plain == text) {
            EXPECT_LT(stream.size(), plain.size() / 10);
        }
    }
}

}  // namespace
