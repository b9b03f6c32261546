// The asset table built into the shell: every path in its own slot, nothing else found, every
// body decodes as the brotli tool decodes it and equals its source, and the page's policy names
// the served script's hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "assets/asset_table.h"
#include "assets/assets.h"
#include "oracles.h"

namespace {

// Ends with a slash, so that file names can be appended directly.
const std::string kFront = std::string(KORVAT_SOURCE_DIR) + "/app/front/";

// Returns the decoded body of a path. A path that is not in the table is recorded as a failure and
// gives an empty text, so the null entry is not dereferenced and the test goes on.
std::string served(std::string_view path) {
    const assets::Asset* asset = assets::lookup(path);
    EXPECT_NE(asset, nullptr) << path;
    return asset == nullptr ? std::string() : assets::decompress(*asset);
}

// The hashed names that the served page gives its module script and its stylesheet.
struct PageNames {
    std::string script;
    std::string style;
};

// Reads the names out of the page instead of fixing them here, since the eight characters after
// "index-" are not known to the tests. The match results point into the page's text, so that text
// is kept in a variable and the names are copied out before it goes. A name that is not found
// comes back empty, after a recorded failure.
PageNames page_names() {
    const std::string page = served("/index.html");
    std::smatch script, style;
    EXPECT_TRUE(std::regex_search(page, script,
                                  std::regex(R"re(<script type="module" src="(/assets/index-[0-9A-Za-z]{8}\.js)"></script>)re")));
    EXPECT_TRUE(std::regex_search(page, style,
                                  std::regex(R"re(<link rel="stylesheet" href="(/assets/index-[0-9A-Za-z]{8}\.css)" />)re")));
    return {script.empty() ? "" : script[1].str(), style.empty() ? "" : style[1].str()};
}

// Hashes the path with the table's own key and lets the displacements turn the hash into an index
// into entries(). Any text gets a slot, also one that is not in the table, so a slot alone does
// not prove that the path is served.
std::size_t slot_for(std::string_view path) {
    return assets::slot_of(assets::hash_path(path, assets::table::kHashKey), assets::table::kDisplacements,
                           assets::table::kDisplacementCount, assets::table::kEntryCount);
}

TEST(EmbeddedAssets, every_path_is_found_in_its_own_slot) {
    const auto all = assets::entries();
    ASSERT_EQ(all.size(), 4u);
    std::set<std::string_view> paths;
    for (std::size_t slot = 0; slot < all.size(); ++slot) {
        SCOPED_TRACE(std::string(all[slot].path));
        EXPECT_EQ(slot_for(all[slot].path), slot);
        // Compares addresses, not contents: lookup must hand out the table's own entry.
        EXPECT_EQ(assets::lookup(all[slot].path), &all[slot]);
        paths.insert(all[slot].path);
    }
    const PageNames names = page_names();
    // Comparing sets also rules out duplicates: with four entries and one path held twice, the set
    // would have only three members.
    EXPECT_EQ(paths, (std::set<std::string_view>{"/index.html", names.script, names.style,
                                                  "/assets/fonts/GolosText-Variable.ttf"}));
}

TEST(EmbeddedAssets, paths_outside_the_set_are_not_found_though_their_slot_holds_an_entry) {
    // The name with a zero byte is built with its length, 12, so that the byte stays part of it. A
    // comparison that stopped at the zero would take it for "/index.html".
    std::vector<std::string> misses = {
        "", "/", "index.html", "/index.htm", "/index.html/", "//index.html", "/index.html?x=1",
        std::string("/index.html\0", 12), "/assets/index.js", "/assets/fonts/", "/assets/fonts/GolosText-Variable.ttf ",
    };
    // Each served path in other letter cases, and with a character more or less.
    for (const assets::Asset& asset : assets::entries()) {
        // The case functions are given unsigned char because a negative value would be undefined
        // for them.
        std::string upper(asset.path), lower(asset.path), swapped(asset.path);
        std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        std::transform(swapped.begin(), swapped.end(), swapped.begin(), [](unsigned char c) {
            return std::isupper(c) ? std::tolower(c) : std::toupper(c);
        });
        for (const std::string& variant : {upper, lower, swapped}) {
            // A variant can equal the path itself and would then be found. The lower-case form of
            // "/index.html" is one such and is skipped, while "/INDEX.HTML" is kept.
            if (variant != asset.path) misses.push_back(variant);
        }
        misses.push_back(std::string(asset.path) + "x");
        misses.push_back(std::string(asset.path.substr(0, asset.path.size() - 1)));
    }
    // Guards against a list that came out too short to mean anything. There are eleven fixed
    // names, and each of the four entries adds at least its upper-case, swapped, longer and
    // shorter form, so at least 27 are expected.
    ASSERT_GT(misses.size(), 20u);
    for (const std::string& path : misses) {
        SCOPED_TRACE(path);
        // The table is full, so the slot that the hash picks always holds some other path: only
        // the comparison can refuse it.
        EXPECT_FALSE(assets::entries()[slot_for(path)].path.empty());
        EXPECT_EQ(assets::lookup(path), nullptr);
        if (path != "/") {  // serve answers "/" with the page
            EXPECT_FALSE(assets::serve(path).has_value());
        }
    }
}

TEST(EmbeddedAssets, every_body_decodes_as_the_brotli_tool_decodes_it_and_equals_its_source) {
    const PageNames names = page_names();
    const std::string page_source = asset_oracles::read_source(kFront + "index.html");
    std::string page_expected = page_source;
    // The 12 is the length of the quoted name, ten characters and two quotes, and holds for both
    // names. If the source page no longer contains one of them, find gives npos and replace
    // throws, so the test fails instead of comparing with a wrong page.
    page_expected.replace(page_expected.find("\"/bridge.js\""), 12, "\"" + names.script + "\"");
    page_expected.replace(page_expected.find("\"/index.css\""), 12, "\"" + names.style + "\"");
    // Keyed by served path. The script, the stylesheet and the font must equal their sources byte
    // for byte; the page may differ only in the two names replaced above.
    const std::map<std::string, std::string> sources = {
        {"/index.html", page_expected},
        {names.script, asset_oracles::read_source(kFront + "bridge.js")},
        {names.style, asset_oracles::read_source(kFront + "index.css")},
        {"/assets/fonts/GolosText-Variable.ttf", asset_oracles::read_source(KORVAT_FRONT_FONT)},
    };
    for (const assets::Asset& asset : assets::entries()) {
        SCOPED_TRACE(std::string(asset.path));
        const std::string plain = assets::decompress(asset);
        const std::string_view stream(reinterpret_cast<const char*>(asset.compressed.data()), asset.compressed.size());
        EXPECT_EQ(plain.size(), asset.plain_size);
        // The size and the tool's output are checked apart from the source, so a failure shows
        // whether the decoding or the embedded content is wrong.
        EXPECT_EQ(plain, asset_oracles::brotli_decoded(stream));
        // Stops the test here for an entry without a source, before at would throw on it.
        ASSERT_TRUE(sources.contains(std::string(asset.path)));
        EXPECT_EQ(plain, sources.at(std::string(asset.path)));
    }
}

TEST(EmbeddedAssets, the_page_names_the_hashed_script_and_stylesheet_and_holds_only_the_app_division) {
    const std::string page = served("/index.html");
    // The last part runs from the opening to the closing body tag, white space included, so
    // nothing else can stand in the body.
    for (const char* part : {"<html lang=\"en\">", "<meta charset=\"utf-8\" />",
                             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
                             "<meta name=\"color-scheme\" content=\"dark\" />", "<title>Korvat</title>",
                             "<body>\n    <div id=\"app\"></div>\n  </body>"}) {
        EXPECT_NE(page.find(part), std::string::npos) << part;
    }
    const PageNames names = page_names();
    EXPECT_NE(assets::lookup(names.script), nullptr);
    EXPECT_NE(assets::lookup(names.style), nullptr);
    // The hashed names have a dash after "index", so these searches find only a source name that
    // was left in the page.
    EXPECT_EQ(page.find("bridge.js"), std::string::npos);
    EXPECT_EQ(page.find("index.css"), std::string::npos);
    // The stylesheet declares the font face from the served font and makes it the body's first.
    const std::string style = served(names.style);
    EXPECT_TRUE(std::regex_search(style, std::regex(R"re(@font-face \{\s*font-family: "Golos Text";\s*src: url\("/assets/fonts/GolosText-Variable\.ttf"\))re")));
    EXPECT_TRUE(std::regex_search(style, std::regex(R"re(body \{\s*font-family: "Golos Text",)re")));
}

TEST(EmbeddedAssets, script_hash_is_sha256sum_of_the_served_script_and_the_policy_carries_it) {
    const std::string hash(assets::script_hash());
    // Taken over the decoded script, because a browser hashes the text it receives and not the
    // compressed stream.
    EXPECT_EQ(hash, asset_oracles::sha256_hash_source(served(page_names().script)));
    // The page has no inline script, so the served script's hash is its only script source.
    EXPECT_TRUE(assets::inline_script_hashes("/index.html").empty());
    EXPECT_EQ(assets::script_sources("/index.html"), std::vector<std::string_view>{hash});
    // The policy is compared as one whole text, so a changed, added or reordered source fails. The
    // run of spaces before "ws:" is part of that text, though a browser reads it as a single
    // separator.
    EXPECT_EQ(assets::content_security_policy(),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self' 'unsafe-inline'; img-src 'self' asset: http://asset.localhost https: data: "
                  "http://127.0.0.1:* http://localhost:*; connect-src ipc: http://ipc.localhost http://127.0.0.1:*    "
                  "ws://127.0.0.1:5174; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
}

TEST(EmbeddedAssets, serve_answers_bytes_and_media_type_and_the_root_is_the_page) {
    // The table has no entry for "/": lookup does not find it, and it is serve that maps it to the
    // page.
    const auto root = assets::serve("/");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->bytes, served("/index.html"));
    EXPECT_EQ(root->mime, "text/html");
    const PageNames names = page_names();
    struct Row {
        std::string path;
        std::string_view mime;
    };
    for (const Row& row : {Row{names.script, "text/javascript"}, Row{names.style, "text/css"},
                           Row{"/assets/fonts/GolosText-Variable.ttf", "font/ttf"}}) {
        const auto answer = assets::serve(row.path);
        ASSERT_TRUE(answer.has_value()) << row.path;
        EXPECT_EQ(answer->mime, row.mime);
        EXPECT_EQ(answer->bytes, served(row.path));
    }
}

TEST(EmbeddedAssets, a_stream_that_does_not_decode_to_its_recorded_size_is_refused) {
    const assets::Asset& page = *assets::lookup("/index.html");
    struct Row {
        const char* what;
        assets::Asset asset;
    };
    // Each row is a view of the real page's stream with one thing changed, so the table itself
    // stays as it is. One byte either way shows that the recorded size must match exactly. In the
    // last row the size is right but only the first half of the stream is there, and decompress
    // must throw instead of returning the part it could decode.
    const Row rows[] = {
        {"recorded one byte short", {page.path, page.compressed, page.plain_size - 1}},
        {"recorded one byte long", {page.path, page.compressed, page.plain_size + 1}},
        {"stream cut short", {page.path, page.compressed.first(page.compressed.size() / 2), page.plain_size}},
    };
    for (const Row& row : rows) {
        EXPECT_THROW(assets::decompress(row.asset), std::runtime_error) << row.what;
    }
}

}  // namespace
