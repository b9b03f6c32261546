// The one base64 of both halves: each alphabet refuses every spelling but the canonical one.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace {

using common::Base64Alphabet;
using common::Base64Fault;

// Each row gives a text, its alphabet, the fault expected and the bytes expected. Noncanonical
// means the shape is right but the unused low bits are set: in "QR==" Q is 16 and R is 17, so the
// first eight bits give "A" and the four left over are 0001 instead of 0000. Wrong length, padding
// or characters count as invalid.
TEST(Base64, decoding_accepts_only_the_canonical_spelling_of_each_alphabet) {
    struct {
        const char* text;
        Base64Alphabet alphabet;
        Base64Fault fault;
        const char* bytes;
    } rows[] = {
        {"", Base64Alphabet::standard, Base64Fault::none, ""},
        {"QQ==", Base64Alphabet::standard, Base64Fault::none, "A"},
        {"QUI=", Base64Alphabet::standard, Base64Fault::none, "AB"},
        {"QUJD", Base64Alphabet::standard, Base64Fault::none, "ABC"},
        {"+/+/", Base64Alphabet::standard, Base64Fault::none, "\xfb\xff\xbf"},
        {"QR==", Base64Alphabet::standard, Base64Fault::noncanonical, ""},  // spare bits set
        {"QUJ=", Base64Alphabet::standard, Base64Fault::noncanonical, ""},
        {"QQ", Base64Alphabet::standard, Base64Fault::invalid, ""},  // padding left out
        {"QQ=A", Base64Alphabet::standard, Base64Fault::invalid, ""},  // padding inside
        {"Q===", Base64Alphabet::standard, Base64Fault::invalid, ""},
        {"====", Base64Alphabet::standard, Base64Fault::invalid, ""},
        {"-_-_", Base64Alphabet::standard, Base64Fault::invalid, ""},  // the other alphabet
        {"QU I", Base64Alphabet::standard, Base64Fault::invalid, ""},
        {"QQ", Base64Alphabet::url, Base64Fault::none, "A"},
        {"QUI", Base64Alphabet::url, Base64Fault::none, "AB"},
        {"-_-_", Base64Alphabet::url, Base64Fault::none, "\xfb\xff\xbf"},
        {"QR", Base64Alphabet::url, Base64Fault::noncanonical, ""},
        {"QQ==", Base64Alphabet::url, Base64Fault::invalid, ""},  // never padded
        {"QUJDR", Base64Alphabet::url, Base64Fault::invalid, ""},  // one character holds no byte
        {"+/+/", Base64Alphabet::url, Base64Fault::invalid, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const auto decoded = common::decode_base64_checked(row.text, row.alphabet);
        EXPECT_EQ(decoded.fault, row.fault);
        // Rows with a fault expect empty bytes, so a refused text must not hand back the part
        // decoded before the fault.
        EXPECT_EQ(decoded.bytes, row.bytes);
        // The plain decoder must agree with the checked one. The empty text is a success that
        // holds an empty value, so callers must test for a value and not for emptiness.
        EXPECT_EQ(common::decode_base64(row.text, row.alphabet).has_value(), row.fault == Base64Fault::none);
    }
}

TEST(Base64, every_length_and_byte_round_trips_in_both_alphabets) {
    std::string bytes;
    // The string grows by one byte a pass, so lengths 0 to 299 are encoded, and the empty one
    // comes first.
    for (int i = 0; i < 300; ++i) {
        for (auto alphabet : {Base64Alphabet::standard, Base64Alphabet::url}) {
            const std::string text = common::encode_base64(bytes, alphabet);
            // Standard text is padded to a multiple of four. Unpadded url text reaches one only
            // when the bytes divide by three: one byte gives 2 characters, two give 3, three give
            // 4.
            EXPECT_EQ(text.size() % 4 == 0, alphabet == Base64Alphabet::standard || bytes.size() % 3 == 0);
            const auto back = common::decode_base64(text, alphabet);
            ASSERT_TRUE(back.has_value()) << text;
            EXPECT_EQ(*back, bytes);
        }
        // Since 37 is odd, 256 passes in a row yield 256 different byte values, zero included, so
        // the longer strings hold every byte.
        bytes.push_back(static_cast<char>(i * 37 + 11));
    }
}

}  // namespace
