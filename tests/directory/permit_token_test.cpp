/*
 * Builds permits from JSON claims, signs them with a test key, and compares the error text of the
 * verifier with the text each case expects, where an empty text means accepted. Since the first
 * failing check decides the text, the tables pin the order of the checks as well as their limits.
 * Later tests cover the base64url codec, the clock, and raw Ed25519 keys and signatures whose form
 * alone must get them refused. Most tests pass a fixed time and their own signer table to the
 * verifier; the last one restores the production settings and uses the real clock.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "directory/base64url.h"
#include "directory/permit_token.h"
#include "directory/settings_testing.h"
#include "testkit/jws.h"

using nlohmann::json;

namespace {

// The verifier gets the time as an argument, so the limits can be tested to the second: with 1000
// as now, an iat of 1030 still passes and 1031 does not, while an exp of 1000 already counts as
// expired.
constexpr std::int64_t kNow = 1000;
// The length matters: a player permit naming a 35-byte host is refused.
const char* kHost = "0123456789abcdef0123456789abcdef0123";  // 36 bytes

// The signer table and the expected issuer both come from the one minter, so whatever it signs is
// trusted. A case then fails for the changed claim and not for the signature.
struct Fixture {
    testkit::PermitMinter minter;
    Permit::SignerTable signers() const { return {{minter.kid, minter.key.public_b64}}; }

    // Claims that verify unchanged as a host permit. The times are overwritten with 900 and 2000,
    // on both sides of kNow, so that a case can move one of them and leave the other valid.
    json Host() const {
        json c = minter.HostClaims(kHost, std::string(64, 'e'), kNow);
        c["iat"] = 900;
        c["exp"] = 2000;
        return c;
    }
    // Claims that verify unchanged as a player permit. The guest flag and the form of sub must
    // agree: "guest:" with 16 lower-case hex digits for a guest, a plain decimal number for an
    // account.
    json Player(bool guest) const {
        json c = minter.PlayerClaims(kHost, testkit::Base64UrlEncode(std::string(32, 'k')),
                                     guest ? "guest:0123456789abcdef" : "42", guest, kNow);
        c["iat"] = 900;
        c["exp"] = 2000;
        return c;
    }
    // "" when the token verifies, else the error text.
    std::string Check(const std::string& token, const char* audience) const {
        // Just Permit::Error is turned into text. An exception of another type leaves the helper
        // and fails the test, so a JSON library error that slips out of the verifier is noticed.
        try {
            Permit::Verify(token, audience, kNow, signers(), minter.issuer);
            return "";
        } catch (const Permit::Error& e) {
            return e.what();
        }
    }
};

// One altered permit. The change is applied before signing, so the signature fits the altered
// claims and the claim checks are what decides. The guest member has no effect when the audience
// is the host one.
struct ClaimCase {
    const char* name;
    const char* audience;
    bool guest;  // for player claims
    std::function<void(json&)> change;
    const char* expected;
};

}  // namespace

TEST(PermitVerify, each_claim_is_checked_one_by_one) {
    Fixture f;
    const char* H = Permit::kHostAudience;
    const char* P = Permit::kPlayerAudience;
    // Rows come in pairs around a limit where there is one: 72 h is 259200 s, so exp = 999 +
    // 259200 passes and one second more fails. An iat of 0 is refused for itself, as its lifetime
    // of 2000 s is short enough and exp is still ahead. Protocol 1.0 is refused although the JSON
    // library compares it equal to 1, so the number type counts too. An account of
    // 9223372036854775808 has the permitted 19 digits but exceeds int64, hence a different error
    // from the one for 20 digits.
    std::vector<ClaimCase> cases = {
        {"valid host", H, false, [](json&) {}, ""},
        {"valid account player", P, false, [](json&) {}, ""},
        {"valid guest player", P, true, [](json&) {}, ""},
        {"wrong issuer", H, false, [](json& c) { c["iss"] = "https://elsewhere"; }, "authorization scope mismatch"},
        {"issuer with trailing slash", H, false, [&](json& c) { c["iss"] = f.minter.issuer + "/"; },
         "authorization scope mismatch"},
        {"no issuer", H, false, [](json& c) { c.erase("iss"); }, "authorization scope mismatch"},
        {"player audience for host", H, false, [](json& c) { c["aud"] = "korvat-player-permit"; },
         "authorization scope mismatch"},
        {"protocol 2", H, false, [](json& c) { c["protocol"] = 2; }, "authorization scope mismatch"},
        {"protocol 1.0", H, false, [](json& c) { c["protocol"] = 1.0; }, "authorization scope mismatch"},
        {"no protocol", H, false, [](json& c) { c.erase("protocol"); }, "malformed authorization"},
        {"iss not a text", H, false, [](json& c) { c["iss"] = 5; }, "malformed authorization"},
        {"iat a text", H, false, [](json& c) { c["iat"] = "900"; }, "invalid authorization time"},
        {"exp a fraction", H, false, [](json& c) { c["exp"] = 2000.5; }, "invalid authorization time"},
        {"iat 30 s ahead", H, false, [](json& c) { c["iat"] = 1030; }, ""},
        {"iat 31 s ahead", H, false, [](json& c) { c["iat"] = 1031; }, "authorization expired or clock incorrect"},
        {"exp now", H, false, [](json& c) { c["exp"] = 1000; }, "authorization expired or clock incorrect"},
        {"iat 0", H, false, [](json& c) { c["iat"] = 0; }, "authorization expired or clock incorrect"},
        {"lifetime 72 h", H, false, [](json& c) { c["iat"] = 999; c["exp"] = 999 + 259200; }, ""},
        {"lifetime 72 h + 1 s", H, false, [](json& c) { c["iat"] = 999; c["exp"] = 999 + 259201; },
         "authorization expired or clock incorrect"},
        {"huge exp", H, false, [](json& c) { c["exp"] = 18446744073709551615ull; },
         "authorization expired or clock incorrect"},
        {"sub 128 bytes", H, false, [](json& c) { c["sub"] = std::string(128, 's'); }, ""},
        {"sub 129 bytes", H, false, [](json& c) { c["sub"] = std::string(129, 's'); }, "invalid authorization identity"},
        {"sub empty", H, false, [](json& c) { c["sub"] = ""; }, "invalid authorization identity"},
        {"sub missing", H, false, [](json& c) { c.erase("sub"); }, "invalid authorization identity"},
        {"tls upper case", H, false, [](json& c) { c["tls"] = std::string(64, 'E'); }, "invalid host authorization"},
        {"tls 63 digits", H, false, [](json& c) { c["tls"] = std::string(63, 'e'); }, "invalid host authorization"},
        {"gen 0", H, false, [](json& c) { c["gen"] = 0; }, "invalid host authorization"},
        {"gen a text", H, false, [](json& c) { c["gen"] = "1"; }, "invalid host generation"},
        {"name 96 bytes", P, false, [](json& c) { c["name"] = std::string(96, 'n'); }, ""},
        {"name 97 bytes", P, false, [](json& c) { c["name"] = std::string(97, 'n'); }, "invalid player authorization"},
        {"name empty", P, false, [](json& c) { c["name"] = ""; }, "invalid player authorization"},
        {"host 35 bytes", P, false, [](json& c) { c["host"] = std::string(35, 'h'); }, "invalid player authorization"},
        {"install upper case", P, false, [](json& c) { c["install"] = std::string(64, 'A'); },
         "invalid player authorization"},
        {"key 31 bytes", P, false, [](json& c) { c["key"] = testkit::Base64UrlEncode(std::string(31, 'k')); },
         "invalid player authorization"},
        {"key padded", P, false, [](json& c) { c["key"] = c["key"].get<std::string>() + "="; },
         "invalid authorization encoding"},
        {"key noncanonical", P, false,
         [](json& c) {
             // The last character of 32 bytes carries 4 bits and 2 zero bits; set a zero bit.
             static const std::string alphabet =
                 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
             std::string k = c["key"];
             // Setting the lowest bit picks the next character: 32 bytes of 'k' end in 's' (index
             // 44), which becomes 't' (45). A decoder that ignored the spare bits would give the
             // same 32 bytes for both, so one key would have two spellings.
             k.back() = alphabet[alphabet.find(k.back()) | 1];
             c["key"] = k;
         },
         "noncanonical authorization encoding"},
        {"guest a text", P, false, [](json& c) { c["guest"] = "true"; }, "malformed authorization"},
        {"guest upper hex", P, true, [](json& c) { c["sub"] = "guest:0123456789ABCDEF"; }, "invalid guest identity"},
        {"guest 15 digits", P, true, [](json& c) { c["sub"] = "guest:0123456789abcde"; }, "invalid guest identity"},
        {"account leading zero", P, false, [](json& c) { c["sub"] = "042"; }, "invalid account identity"},
        {"account zero", P, false, [](json& c) { c["sub"] = "0"; }, "invalid account identity"},
        {"account letter", P, false, [](json& c) { c["sub"] = "4a2"; }, "invalid account identity"},
        {"account 19 digits max", P, false, [](json& c) { c["sub"] = "9223372036854775807"; }, ""},
        {"account above int64", P, false, [](json& c) { c["sub"] = "9223372036854775808"; }, "malformed authorization"},
        {"account 20 digits", P, false, [](json& c) { c["sub"] = "12345678901234567890"; }, "invalid account identity"},
        {"guest permit with account sub", P, false, [](json& c) { c["guest"] = true; }, "invalid guest identity"},
    };
    for (const auto& c : cases) {
        // The claims are built anew for each row, so one change cannot reach the next. Making a
        // std::string of the audience compares the text; two char pointers would compare
        // addresses.
        json claims = std::string(c.audience) == H ? f.Host() : f.Player(c.guest);
        c.change(claims);
        EXPECT_EQ(f.Check(f.minter.Sign(claims), c.audience), c.expected) << c.name;
    }
}

TEST(PermitVerify, a_player_permit_checked_as_a_host_permit_is_out_of_scope) {
    Fixture f;
    // The permit is valid in itself and correctly signed; what differs is the audience the caller
    // asks for.
    EXPECT_EQ(f.Check(f.minter.Sign(f.Player(false)), Permit::kHostAudience), "authorization scope mismatch");
}

TEST(PermitVerify, verified_claims_are_returned_in_full) {
    Fixture f;
    Permit::Claims host = Permit::Verify(f.minter.Sign(f.Host()), Permit::kHostAudience, kNow, f.signers(), f.minter.issuer);
    EXPECT_EQ(host.sub, kHost);
    EXPECT_EQ(host.tls, std::string(64, 'e'));
    EXPECT_EQ(host.gen, 1);
    EXPECT_EQ(host.iat, 900);
    EXPECT_EQ(host.exp, 2000);
    // A host permit carries no player key, and the field stays empty instead of failing; the same
    // goes for tls in a player permit below.
    EXPECT_TRUE(host.key.empty());
    Permit::Claims player = Permit::Verify(f.minter.Sign(f.Player(true)), Permit::kPlayerAudience, kNow, f.signers(), f.minter.issuer);
    EXPECT_TRUE(player.guest);
    EXPECT_EQ(player.host, kHost);
    EXPECT_EQ(player.name, "Test Driver");
    EXPECT_EQ(player.install, std::string(64, 'a'));
    EXPECT_TRUE(player.tls.empty());
}

TEST(PermitVerify, header_signature_and_framing_are_checked_before_the_claims) {
    Fixture f;
    json claims = f.Host();
    std::string good = f.minter.Sign(claims);
    json lower_typ = f.minter.Header();
    lower_typ["typ"] = "jwt";
    json no_kid = f.minter.Header();
    no_kid.erase("kid");
    testkit::PermitMinter stranger;
    stranger.kid = f.minter.kid;  // same id, another key
    std::string padded = good;
    // The "=" goes in just before the first dot, at the end of the header part. It also breaks the
    // signature, so the expected encoding error shows that the strict decoding comes first.
    padded.insert(padded.find('.'), "=");
    // The rows follow a token through size, framing, header, signature and payload. 4096 bytes
    // pass the size check and fail for want of dots, while 4097 are refused by size. Rows with a
    // broken header or payload are signed over exactly that text, so the signature is not what
    // refuses them. An empty array is valid JSON but holds no claims, which ends as a scope
    // mismatch.
    struct {
        const char* name;
        std::string token;
        const char* expected;
    } cases[] = {
        {"good", good, ""},
        {"empty", "", "invalid authorization size"},
        {"4097 bytes", std::string(4097, 'a'), "invalid authorization size"},
        {"4096 bytes is examined", std::string(4096, 'a'), "invalid authorization format"},
        {"one dot", "abc.def", "invalid authorization format"},
        {"three dots", good + ".x", "invalid authorization format"},
        {"lower-case typ", f.minter.Sign(lower_typ, claims), "invalid authorization algorithm"},
        {"no kid", f.minter.Sign(no_kid, claims), "authorization signature not trusted"},
        {"other key", stranger.Sign(claims), "authorization signature not trusted"},
        {"padded header", padded, "invalid authorization encoding"},
        {"header not JSON", testkit::SignCompactJws(f.minter.key, "{nope", claims.dump()), "malformed authorization"},
        {"header an array", testkit::SignCompactJws(f.minter.key, "[1]", claims.dump()), "invalid authorization algorithm"},
        {"payload not JSON", testkit::SignCompactJws(f.minter.key, f.minter.Header().dump(), "not json"),
         "malformed authorization"},
        {"payload with trailing text", testkit::SignCompactJws(f.minter.key, f.minter.Header().dump(), claims.dump() + "x"),
         "malformed authorization"},
        {"payload an array", testkit::SignCompactJws(f.minter.key, f.minter.Header().dump(), "[]"),
         "authorization scope mismatch"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.Check(c.token, Permit::kHostAudience), c.expected) << c.name;
}

TEST(PermitVerify, a_payload_changed_after_signing_is_not_trusted) {
    Fixture f;
    std::string token = f.minter.Sign(f.Host());
    std::size_t first = token.find('.'), second = token.rfind('.');
    json changed = f.Host();
    changed["tls"] = std::string(64, 'f');
    // Keeps the header with its dot and the signature with its dot, and swaps the payload between
    // them. The new tls value is well formed, so the signature is the check that has to refuse it.
    std::string forged = token.substr(0, first + 1) + testkit::Base64UrlEncode(changed.dump()) + token.substr(second);
    EXPECT_EQ(f.Check(forged, Permit::kHostAudience), "authorization signature not trusted");
}

TEST(PermitVerify, an_unknown_audience_is_refused) {
    Fixture f;
    json claims = f.Host();
    // The claim and the caller's audience agree here, so a mere comparison of the two would pass;
    // the verifier must also know the audience.
    claims["aud"] = "korvat-other";
    EXPECT_EQ(f.Check(f.minter.Sign(claims), "korvat-other"), "invalid authorization audience");
}

TEST(Base64Url, decoding_is_strict_and_canonical) {
    // "AB" stands for 12 bits, of which 8 make the byte; the 4 left over are 0001 and must be
    // zero, so it is noncanonical. A length of 4n + 1 cannot come from whole bytes, which rules
    // out "A" and "AAAAA". 16385 is such a length as well, so 16388, a multiple of 4, is the row
    // that proves the size limit.
    struct {
        std::string input;
        const char* expected;  // hex of the bytes, or the error text
    } cases[] = {
        {"AA", "00"}, {"AAA", "0000"}, {"AAAA", "000000"}, {"_-8", "ffef"},
        {"", "invalid authorization encoding"}, {"A", "invalid authorization encoding"},
        {"AAAAA", "invalid authorization encoding"}, {"AA==", "invalid authorization encoding"},
        {"ab+c", "invalid authorization encoding"}, {"ab/c", "invalid authorization encoding"},
        {"ab c", "invalid authorization encoding"}, {"AB", "noncanonical authorization encoding"},
        {"AAB", "noncanonical authorization encoding"}, {std::string(16384, 'A'), "ok"},
        {std::string(16385, 'A'), "invalid authorization encoding"},
        {std::string(16388, 'A'), "invalid authorization encoding"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            std::string bytes = Permit::DecodeBase64Url(c.input);
            // A long result is reported as "ok" rather than as thousands of hex digits; an empty
            // string here means the hex is still to be written.
            got = c.input.size() > 100 ? "ok" : "";
            if (got.empty()) {
                static const char* hex = "0123456789abcdef";
                // The bytes must be read as unsigned: a signed 0xef would be negative and its
                // shift would index before the digits. As unsigned it gives 14 and 15, thus "ef".
                for (unsigned char b : bytes) {
                    got.push_back(hex[b >> 4]);
                    got.push_back(hex[b & 15]);
                }
            }
        } catch (const Permit::Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.input.substr(0, 20);
    }
}

TEST(Base64Url, encoding_drops_padding_and_round_trips_every_length) {
    EXPECT_EQ(Permit::EncodeBase64Url(""), "");
    // Six bits go into a character, so 32 bytes (256 bits) need 43 characters and 64 bytes (512
    // bits) need 86, without padding.
    EXPECT_EQ(Permit::EncodeBase64Url(std::string(32, '\x01')).size(), 43u);
    EXPECT_EQ(Permit::EncodeBase64Url(std::string(64, '\x01')).size(), 86u);
    EXPECT_EQ(Permit::EncodeBase64Url("\xfb\xef"), "--8");
    EXPECT_THROW(Permit::EncodeBase64Url(std::string(16385, 'x')), Permit::Error);
    std::string bytes;
    // The input grows by one byte a round, up to 69, which passes through each remainder of 3 many
    // times. Multiplying by 37 spreads the values and wraps past 255, so bytes above 127 occur
    // too.
    for (int n = 1; n < 70; ++n) {
        bytes.push_back(static_cast<char>(n * 37));
        std::string text = Permit::EncodeBase64Url(bytes);
        EXPECT_EQ(text, testkit::Base64UrlEncode(bytes));
        EXPECT_EQ(Permit::DecodeBase64Url(text), bytes);
    }
}

TEST(PermitClock, never_runs_behind_the_first_reading) {
    std::int64_t first = Permit::Now();
    EXPECT_GE(Permit::Now(), first);
    // The second clock is read after the first, and a second may tick over in between; hence the
    // allowance of 1.
    EXPECT_GE(first, testkit::UnixNow() - 1);
}

TEST(PermitVerify, tokens_signed_by_another_implementation_verify) {
    // Signed with Python's cryptography package by the RFC 8032 test key 1 (see the fuzz corpus).
    const Permit::SignerTable signers = {{"fuzz-signer-0001", "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo"}};
    // The content is passed on untrimmed, so a line end in a corpus file would become part of the
    // signature. A file that cannot be opened reads as an empty token, which the verifier refuses
    // with an exception.
    auto read = [](const char* name) {
        std::ifstream in(std::string(KORVAT_SOURCE_DIR) + "/fuzz/corpus/permit_token/" + name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(Permit::Verify(read("host_valid.txt"), Permit::kHostAudience, kNow, signers, "https://directory.test").tls,
              std::string(64, 'e'));
    EXPECT_TRUE(Permit::Verify(read("guest_valid.txt"), Permit::kPlayerAudience, kNow, signers, "https://directory.test").guest);
    EXPECT_EQ(Permit::Verify(read("player_valid.txt"), Permit::kPlayerAudience, kNow, signers, "https://directory.test").sub, "42");
}

namespace {

// Little-endian hex of 32 bytes, as the encodings are usually written.
std::string Bytes(const char* hex) {
    std::string out;
    // Takes two digits at a time, so "ec" becomes the byte 236 and "01" a single byte that callers
    // fill up to 32 with zeros. hex[i] is tested first, so the end of the text is not overrun; an
    // odd last digit is dropped.
    for (std::size_t i = 0; hex[i] && hex[i + 1]; i += 2)
        out.push_back(static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
    return out;
}

// R = the identity point, S = 0: the signature that a key of small order accepts for every
// message whose hash is a multiple of the key's order.
std::string IdentityForgery() { return Bytes("01") + std::string(31, '\0') + std::string(32, '\0'); }

}  // namespace

// Each row is a point of small order (or a non-canonical form of one). OpenSSL itself, asked
// directly, accepts the forgery for some of the messages under the canonical ones; the verifier
// must refuse it under every one.
TEST(PermitSignature, keys_of_small_order_are_refused_where_openssl_accepts_forgeries) {
    struct {
        const char* name;
        std::string key;
        // True demands that OpenSSL accepts at least one forgery, which proves that the refusal is
        // the verifier's own work. False demands nothing of OpenSSL.
        bool openssl_forgeable;
    } cases[] = {
        {"all zero (order 4)", std::string(32, '\0'), true},
        {"identity (order 1)", Bytes("01") + std::string(31, '\0'), true},
        {"order 2", Bytes("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), true},
        {"order 8", Bytes("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"), true},
        {"order 8, the other", Bytes("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"), true},
        {"order 8 with the sign bit", Bytes("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"), true},
        {"zero written as p", Bytes("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
        {"one written as p + 1", Bytes("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"), false},
    };
    const std::string forgery = IdentityForgery();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int accepted_by_openssl = 0;
        // With S = 0 and R the identity, the signature equation holds when the hash times the key
        // gives the identity. For a key of order 8 that is about one message in eight, so a single
        // message would prove little, while 64 should contain several. The messages are fixed, so
        // each run gives the same count.
        for (int i = 0; i < 64; ++i) {
            const std::string message = "header.payload-" + std::to_string(i);
            if (testkit::Ed25519Verify(c.key, message, forgery)) ++accepted_by_openssl;
            EXPECT_FALSE(Permit::VerifySignature(testkit::Base64UrlEncode(c.key), message,
                                                 testkit::Base64UrlEncode(forgery)))
                << message;
        }
        if (c.openssl_forgeable) {
            EXPECT_GT(accepted_by_openssl, 0);
        }
        EXPECT_FALSE(Permit::IsUsablePoint(c.key));
        // The signer table must leave such a key out of its count, too, not just refuse it when a
        // signature is checked.
        EXPECT_EQ(Permit::UsableSignerCount({{"k", testkit::Base64UrlEncode(c.key)}}), 0u);
    }
}

TEST(PermitSignature, only_canonical_signatures_with_a_usable_nonce_are_examined) {
    const auto key = testkit::Ed25519Key::Generate();
    const std::string message = "header.payload";
    const std::string good = testkit::Ed25519Sign(key.seed, message);
    // The rows below alter this signature, so they mean nothing unless it verifies; the assertion
    // ends the test if it does not.
    ASSERT_TRUE(Permit::VerifySignature(key.public_b64, message, testkit::Base64UrlEncode(good)));
    // The first 32 bytes of a signature are R, the last 32 are S.
    const std::string r = good.substr(0, 32);
    const std::string order = Bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    std::string order_less_one = order;
    // The number is little-endian, so byte 0 is the lowest: 0xed less one is 0xec, with no borrow.
    order_less_one[0] = static_cast<char>(0xec);
    // The canonical column concerns form alone: S = L - 1 is in range and passes, though it signs
    // nothing here. S must stay below the group order L because adding L to S leaves the signature
    // equation true, which would give one message a second signature. For the same reason of
    // single spelling R may not use y = p + 2, which stands for y = 2.
    struct {
        const char* name;
        std::string signature;
        bool canonical;
    } cases[] = {
        {"a real signature", good, true},
        {"S = L - 1", r + order_less_one, true},
        {"S = L", r + order, false},
        {"S = 2^256 - 1", r + std::string(32, '\xff'), false},
        {"R the identity", Bytes("01") + std::string(31, '\0') + good.substr(32), false},
        {"R all zero", std::string(32, '\0') + good.substr(32), false},
        {"R of order 8", Bytes("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a") + good.substr(32),
         false},
        {"R with y = p + 2",
         Bytes("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f") + good.substr(32), false},
        {"63 bytes", good.substr(1), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Permit::IsCanonicalSignature(c.signature), c.canonical) << c.name;
    EXPECT_TRUE(Permit::IsUsablePoint(key.public_raw));
}

// The shipped table, not a test signer: a server that forges R = identity, S = 0 host permits
// for its own certificate, under any key id, gets every one refused as not trusted.
TEST(PermitSignature, forged_host_permits_are_refused_under_the_production_settings) {
    // TrustedKeys and Issuer are read below, so settings replaced by an earlier test must be
    // undone first.
    Directory::Testing::RestoreProductionSettings();
    const Permit::SignerTable signers = Permit::TrustedKeys();
    EXPECT_EQ(Permit::UsableSignerCount(signers), 0u);
    // The ids of the table itself are added to two fixed ones, so that the lookup also finds
    // entries and the refusal does not rest on an unknown id.
    std::vector<std::string> kids = {"korvat-permit-01", ""};
    for (const auto& [kid, key] : signers) kids.push_back(kid);
    const std::int64_t now = Permit::Now();
    for (const auto& kid : kids) {
        for (int i = 0; i < 32; ++i) {
            const json header = {{"alg", "EdDSA"}, {"typ", "JWT"}, {"kid", kid}};
            // Apart from the signature, the claims are those of a current host permit, so neither
            // time nor scope should be the reason for a refusal. The number in sub changes the
            // signed text, and with it the hash, in each round.
            const json claims = {{"iss", Permit::Issuer()}, {"aud", Permit::kHostAudience},
                                 {"protocol", 1},           {"sub", "forged-host-" + std::to_string(i)},
                                 {"iat", now - 10},         {"exp", now + 600},
                                 {"gen", 1},                {"tls", std::string(64, 'a')}};
            const std::string token = testkit::Base64UrlEncode(header.dump()) + "." +
                                      testkit::Base64UrlEncode(claims.dump()) + "." +
                                      testkit::Base64UrlEncode(IdentityForgery());
            try {
                Permit::Verify(token, Permit::kHostAudience, now, signers, Permit::Issuer());
                // ADD_FAILURE records the trusted permit and lets the loops go on, so one run
                // lists each id and number affected; FAIL would leave the test at the first.
                ADD_FAILURE() << "forged permit " << i << " under \"" << kid << "\" was trusted";
            } catch (const Permit::Error& e) {
                // what() returns a char pointer, so the text has to be compared with STREQ;
                // EXPECT_EQ would compare addresses.
                EXPECT_STREQ(e.what(), "authorization signature not trusted");
            }
        }
    }
}
