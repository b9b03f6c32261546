/*
 * Checks two pure functions of the asset library against tables of rows: one adds script sources
 * to a content security policy, the other picks a MIME type from a path. Each row is a separate
 * call with no shared state, so rows can be added in any order, and a failure prints the policy or
 * path it came from.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assets/assets.h"

namespace {

TEST(ScriptSources, are_appended_to_the_script_src_directive_wherever_it_stands) {
    struct Row {
        std::string policy;
        std::vector<std::string_view> sources;
        std::string want;
    };
    // Sources go in right after the last one present, before any spaces that precede the
    // semicolon, and the rest of the text keeps its case and spacing. An empty list of sources
    // changes nothing.
    const std::vector<Row> rows = {
        {"default-src 'self'; script-src 'self'; img-src https:", {"'sha256-A'"},
         "default-src 'self'; script-src 'self' 'sha256-A'; img-src https:"},
        {"script-src 'self'", {"'sha256-A'", "'sha256-B'"}, "script-src 'self' 'sha256-A' 'sha256-B'"},
        {"default-src 'self';  Script-Src  'self'  ; object-src 'none'", {"'sha256-A'"},
         "default-src 'self';  Script-Src  'self' 'sha256-A'  ; object-src 'none'"},
        // Directives whose names only begin alike are not script-src.
        {"script-src-elem 'self'; script-src 'none'", {"'sha256-A'"}, "script-src-elem 'self'; script-src 'none' 'sha256-A'"},
        // Without the directive, one of the sources alone is added at the end.
        {"default-src 'self'", {"'sha256-A'"}, "default-src 'self'; script-src 'sha256-A'"},
        {"default-src 'self'; ", {"'sha256-A'"}, "default-src 'self'; script-src 'sha256-A'"},
        {"", {"'sha256-A'"}, "script-src 'sha256-A'"},
        {"script-src 'self'", {}, "script-src 'self'"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(assets::with_script_sources(row.policy, row.sources), row.want) << row.policy;
    }
}

TEST(MimeType, follows_the_extension_of_the_last_path_segment) {
    // The match is case-sensitive. A dot that opens the last segment starts no extension, and one
    // in a folder name is not looked at; both fall back to the general binary type.
    const std::pair<const char*, const char*> rows[] = {
        {"/index.html", "text/html"},
        {"/assets/index-AqldU0EY.js", "text/javascript"},
        {"/assets/index-CXwf3RjT.css", "text/css"},
        {"/assets/fonts/GolosText-Variable.ttf", "font/ttf"},
        {"/assets/de-Ab12Cd34.svg", "image/svg+xml"},
        {"/assets/server-backdrop-Bjr247ZR.jpg", "image/jpeg"},
        {"/assets/.js", "application/octet-stream"},
        {"/a.js/readme", "application/octet-stream"},
        {"/INDEX.HTML", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [path, mime] : rows) EXPECT_EQ(assets::mime_type(path), mime) << path;
}

}  // namespace
