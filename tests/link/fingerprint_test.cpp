/*
 * Checks that ParseFingerprint brings the accepted spellings of a 64-digit hex fingerprint to one
 * lower-case form, and that FormatFingerprint turns that form into the one shown to people.
 * Parsing reports a bad input as an empty string.
 */
#include <gtest/gtest.h>

#include "base/fingerprint.h"

namespace {
const std::string kLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
}

TEST(Fingerprint, every_accepted_form_parses_to_the_same_digits_and_the_rest_to_nothing) {
    const std::string upper_pairs = "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF";
    std::string spaced, tabbed;
    // One form ends in a separator and the other begins with one, so both edges are covered along
    // with the gaps between pairs.
    for (std::size_t i = 0; i < kLower.size(); i += 2) {
        spaced += kLower.substr(i, 2) + " ";
        tabbed += "\t" + kLower.substr(i, 2);
    }
    struct Case {
        std::string text;
        std::string parsed;
    } cases[] = {
        {kLower, kLower},
        {upper_pairs, kLower},
        {spaced, kLower},
        {tabbed, kLower},
        {" : " + kLower + " :\t", kLower},
        {kLower.substr(1), ""},             // 63 digits
        {kLower + "0", ""},                 // 65 digits
        {"g" + kLower.substr(1), ""},       // a 'g' anywhere
        {kLower.substr(0, 63) + "g", ""},
        {kLower.substr(0, 32) + "-" + kLower.substr(32), ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Tls::ParseFingerprint(c.text), c.parsed) << c.text;
}

TEST(Fingerprint, display_form_is_upper_case_pairs_joined_by_colons) {
    const std::string shown = Tls::FormatFingerprint(kLower);
    // 32 pairs take 64 digits and 31 colons, 95 characters; the last four pairs take 11, so they
    // start at 84.
    EXPECT_EQ(shown.size(), 95u);
    EXPECT_EQ(shown.substr(0, 12), "01:23:45:67:");
    EXPECT_EQ(shown.substr(84), "89:AB:CD:EF");
    EXPECT_EQ(Tls::ParseFingerprint(shown), kLower);
    EXPECT_EQ(Tls::FormatFingerprint(""), "");
    // Formatting doesn't insist on 64 digits: a single pair comes out without a colon.
    EXPECT_EQ(Tls::FormatFingerprint("ab"), "AB");
}
