// Launcher.cfg's one reader: what the core and the shell both take, and what both refuse.
#include <gtest/gtest.h>

#include <string>

#include "common/launcher_cfg.h"

namespace {

TEST(LauncherCfgReader, takes_comments_between_tokens_and_refuses_a_cut_comment_or_bytes_that_are_not_utf8) {
    struct {
        const char* name;
        std::string text;
        bool readable;
    } rows[] = {
        {"the default file", "{\n    \"Port\": 4444,\n    \"CacheDirectory\": \"./cache\"\n}", true},
        {"both kinds of comment", "// settings\n{\"Port\": /* the game's */ 4444}\n", true},
        {"a comment's text inside a string", R"({"Name": "a // b /* c"})", true},
        {"a byte-order mark", "\xef\xbb\xbf{\"Port\": 4444}", true},
        {"a block comment that never ends", "{\"Port\": 4444} /* cut off", false},
        {"a comment glued between two tokens", "{\"Port\": 44/**/44}", false},
        {"a byte that is not UTF-8 in a comment", "{\"Port\": 4444} // \xc3", false},
        {"a byte that is not UTF-8 in a string", "{\"Name\": \"\xff\"}", false},
        {"a second value", "{} {}", false},
        {"a NUL byte in a comment", std::string("{} // \0", 7), false},
        {"nesting of 511 levels", "{\"a\": " + std::string(510, '[') + std::string(510, ']') + "}", true},
        {"nesting of 513 levels", "{\"a\": " + std::string(512, '[') + std::string(512, ']') + "}", false},
    };
    // A refusal shows as a discarded value, which is what callers must test before using the
    // result. Only readability is compared here, not the values read.
    for (const auto& row : rows)
        EXPECT_EQ(!common::read_launcher_cfg(row.text).is_discarded(), row.readable) << row.name;
}

}  // namespace
