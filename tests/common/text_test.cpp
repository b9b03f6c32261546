// The UTF-8 codec and the Unicode trim that both halves use.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "common/utf8.h"

namespace {

// A result of -1 marks an invalid sequence, and the count consumed tells where decoding resumes.
// In E2 82 "a" the first two bytes could still begin a character, so both go and the "a" survives.
// After E0 the byte 80 can never follow, so only the lead is taken.
TEST(Utf8, an_invalid_sequence_is_consumed_as_its_maximal_valid_prefix) {
    struct {
        const char* name;
        std::string text;
        long code_point;
        std::size_t consumed;
    } rows[] = {
        {"ASCII", "a", 'a', 1},
        {"two bytes", "\xc3\xa9", 0xe9, 2},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1f600, 4},
        {"stray continuation", "\x80" "a", -1, 1},
        {"overlong lead", "\xc0\xaf", -1, 1},
        {"cut three-byte sequence", "\xe2\x82" "a", -1, 2},
        {"cut at the end", "\xf0\x9f\x98", -1, 3},
        {"overlong three bytes", "\xe0\x80\x80", -1, 1},
        {"surrogate", "\xed\xa0\x80", -1, 1},
        {"above U+10FFFF", "\xf4\x90\x80\x80", -1, 1},
        {"lead above F4", "\xf5\x80\x80\x80", -1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The position is both input and output, so each row has to start again from zero.
        std::size_t at = 0;
        EXPECT_EQ(common::decode_utf8(row.text, at), row.code_point);
        EXPECT_EQ(at, row.consumed);
        // Each row's text begins with the sequence under test, so it is valid as a whole only if
        // that sequence decodes and reaches the end. The row cut at the end consumes all 3 bytes
        // yet is invalid, hence both conditions.
        EXPECT_EQ(common::is_valid_utf8(row.text), row.code_point >= 0 && row.consumed == row.text.size());
    }
    // One U+FFFD replaces each invalid sequence, not each byte: E2 82 becomes one mark and the
    // lone 80 another. The literals are split because a following "b" would be read as another hex
    // digit of the escape.
    EXPECT_EQ(common::sanitize_utf8("a\xe2\x82" "b\x80"), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(Utf8, utf16_is_strict_about_unpaired_surrogates_unless_asked_to_be_lenient) {
    EXPECT_EQ(common::utf8_to_utf16("a\xf0\x9f\x98\x80"), (std::u16string{u'a', 0xd83d, 0xde00}));
    EXPECT_EQ(common::utf16_to_utf8(std::u16string{u'a', 0xd83d, 0xde00}), "a\xf0\x9f\x98\x80");
    EXPECT_FALSE(common::utf16_to_utf8(std::u16string{u'a', 0xd83d}).has_value());
    // The lenient form puts U+FFFD in place of the unpaired half and keeps what follows, where the
    // strict one returns no value.
    EXPECT_EQ(common::utf16_to_utf8_lenient(std::u16string{0xde00, u'a'}), "\xef\xbf\xbd" "a");
}

// Trimming has to step by whole code points. U+3000 is E3 80 80, so a trim that worked on single
// bytes would wrongly eat the stray 80 80 after "value".
TEST(UnicodeTrim, takes_white_code_points_off_both_ends_and_nothing_else) {
    struct {
        const char* name;
        std::string text;
        std::string trimmed;
    } rows[] = {
        {"ASCII blanks", " \t value \r\n", "value"},
        {"no-break space U+00A0", "\xc2\xa0value\xc2\xa0", "value"},
        {"em space U+2003", "\xe2\x80\x83value\xe2\x80\x83", "value"},
        {"ideographic space U+3000", "\xe3\x80\x80value\xe3\x80\x80", "value"},
        {"next line U+0085 and line separator U+2028", "\xc2\x85value\xe2\x80\xa8", "value"},
        {"white inside stays", "\xe3\x80\x80two\xc2\xa0words ", "two\xc2\xa0words"},
        {"white alone", "\xe2\x80\x83 \xe3\x80\x80", ""},
        {"zero-width space U+200B is no white space", "\xe2\x80\x8bvalue", "\xe2\x80\x8bvalue"},
        {"a cut sequence at the end is no white space", "value\xe3\x80", "value\xe3\x80"},
        {"a continuation byte of U+3000 alone is no white space", "value\x80\x80", "value\x80\x80"},
    };
    for (const auto& row : rows) EXPECT_EQ(common::trim_unicode_white(row.text), row.trimmed) << row.name;
}

TEST(UnicodeText, counts_code_points_and_compares_ascii_letters_without_case) {
    // The limit counts code points, not bytes: two of them take three bytes here.
    EXPECT_EQ(common::first_code_points("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
    EXPECT_EQ(common::first_code_points("ab", 5), "ab");
    EXPECT_TRUE(common::equals_ignore_ascii_case("Launcher.CFG", "launcher.cfg"));
    // These two letters differ only by the bit 0x20 in their last byte, just as ASCII cases do, so
    // folding by that bit alone would wrongly match them.
    EXPECT_FALSE(common::equals_ignore_ascii_case("\xc3\x89", "\xc3\xa9"));
    EXPECT_FALSE(common::equals_ignore_ascii_case("ab", "abc"));
    EXPECT_EQ(common::to_lower_ascii("AbC\xc3\x89"), "abc\xc3\x89");
    // 0x9f is the last of the upper control range, and 0xa0, the no-break space, lies just past
    // it.
    EXPECT_TRUE(common::is_unicode_control(0x9f));
    EXPECT_FALSE(common::is_unicode_control(0xa0));
}

}  // namespace
