/*
 * Runs Permit::AuthorizeJoin and Permit::AuthorizeLocal against the fixture's directory server and
 * checks the reply, the requests sent and the cache file left behind. A join compares the host
 * permit with the TLS fingerprint, refreshes a stored sign-in, fetches and caches a player permit,
 * gets a ticket if none was given, and signs a proof with the installation key. Tests provoke
 * failures through refusals set on server_, an unreachable URL or a rewritten cache file. The
 * session that AuthorizeLocal needs and the captured log lines outlive a single test, so SetUp
 * resets both.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "directory/authorize.h"
#include "directory/base64url.h"
#include "directory/client.h"
#include "directory/guest.h"
#include "directory/installation_key.h"
#include "directory/permit_cache.h"
#include "directory/permit_token.h"
#include "directory_fixture.h"
#include "base/ui_state.h"
#include "platform/file.h"

using dirtest::OnlineTest;
using nlohmann::json;


namespace {

const std::string kHostId = "5f0c2a9e-6d3b-4e61-9a7c-0b1d2e3f4a5b";  // 36 bytes
// 64 hex digits, the length of 32 bytes. The same value goes into the host permit and into
// AuthorizeJoin's fingerprint argument, so the default challenge matches.
const std::string kFingerprint(64, 'c');
// 64 lowercase hex digits. The malformed-nonce test breaks this form by dropping a digit or by
// using uppercase.
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
// Appends a copy of the text under the lock, so a stored line doesn't depend on the caller's
// buffer and other threads may log meanwhile.
void CaptureLine(const char* text) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(text);
}

class AuthorizeTest : public OnlineTest {
protected:
    void SetUp() override {
        OnlineTest::SetUp();
        {
            // The lock ends with this block, before the sinks are set: CaptureLine takes the same
            // non-recursive mutex, so a line logged on this thread while it was held would
            // deadlock.
            std::lock_guard<std::mutex> lock(g_lines_mutex);
            g_lines.clear();
        }
        Core::SetSinks(CaptureLine, CaptureLine);
        // Drops the session an earlier test's join may have left; AuthorizeLocal would otherwise
        // succeed where a test expects it to be refused.
        Permit::ForgetSession();
    }
    void TearDown() override {
        Core::SetSinks(nullptr, nullptr);
        // One test turns guest mode on; resetting it here keeps later sign-ins from being treated
        // as guests.
        Directory::SetGuest(false);
        OnlineTest::TearDown();
    }
    // Mints a host permit on each call. A test that checks a signed message must keep the returned
    // challenge, because the message contains that exact permit string.
    json Challenge(const std::string& fingerprint = kFingerprint, const std::string& nonce = kNonce) const {
        return {{"host_permit", minter_.HostPermit(kHostId, fingerprint)}, {"nonce", nonce}};
    }
    // Returns the exception's text, or "" when nothing was thrown, so comparing with "" asserts
    // success.
    std::string ErrorOf(const std::function<void()>& f) {
        try {
            f();
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    // The guest and the account entry of a host are separate files, and the flag picks one. EXPECT
    // is used because ASSERT can't be used in a function that returns a value; text that isn't
    // JSON makes the parse throw and so fails the test.
    json CacheFile(bool guest) {
        std::string text;
        EXPECT_TRUE(platform::ReadWholeFile(Permit::CachePath(kHostId, guest), text));
        return json::parse(text);
    }
    // Changes last_seen alone and keeps the permit and binding, so the entry stays usable apart
    // from its age.
    void AgeCacheFile(bool guest, std::int64_t last_seen) {
        json cache = CacheFile(guest);
        cache["last_seen"] = last_seen;
        ASSERT_EQ(platform::WriteFileAtomically(Permit::CachePath(kHostId, guest), cache.dump()), 0);
    }
    // Returns a copy taken under the lock, so the caller can loop over it while more lines arrive.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        return g_lines;
    }
};

// The installation's public key, derived here by OpenSSL through the test kit.
std::string PublicRaw() { return testkit::Ed25519Key::FromSeed(Permit::InstallationKey()).public_raw; }

}  // namespace

TEST_F(AuthorizeTest, a_signed_in_join_refreshes_fetches_a_permit_and_a_ticket_and_signs_the_proof) {
    std::string first_token = SignIn(17, "Racer");
    json challenge = Challenge();
    json reply = Permit::AuthorizeJoin(challenge, "", kFingerprint, false);

    // The refresh rotated the stored token.
    EXPECT_NE(Stored(Directory::kRefreshTokenEntry), first_token);
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 1u);
    // The permit is the service's, for this account and this installation's key.
    ASSERT_EQ(server_->IssuedPermits().size(), 1u);
    const std::string permit = reply.at("permit");
    EXPECT_EQ(permit, server_->IssuedPermits()[0]);
    auto permit_request = server_->Requests(testkit::kPermitsPath).at(0);
    // Compared as parsed JSON, so the order of members in the request body doesn't matter.
    EXPECT_EQ(json::parse(permit_request.body),
              json({{"host_id", kHostId}, {"public_key", testkit::Base64UrlEncode(PublicRaw())}}));
    // The bearer token must be the one handed out by the refresh above, which shows that the
    // refresh came before the permit request.
    EXPECT_EQ(permit_request.Header("Authorization"), "Bearer " + server_->LastAccessToken());
    // No ticket was given, the permit is fresh: one was asked for and sent.
    ASSERT_EQ(server_->Count(testkit::kTicketsPath), 1u);
    // rfind with position 0 matches only at the start, so this checks the "tkt-" prefix.
    EXPECT_EQ(reply.at("ticket").get<std::string>().rfind("tkt-", 0), 0u);
    // The proof verifies with the installation's public key over the exact message.
    const std::string message = "korvat:join:v1\n" + kNonce + "\n" + challenge["host_permit"].get<std::string>() + "\n" + permit;
    const std::string proof = reply.at("proof");
    // An Ed25519 signature is 64 bytes, or 512 bits. At 6 bits a character, base64url without
    // padding needs 86 characters.
    EXPECT_EQ(proof.size(), 86u);
    EXPECT_TRUE(testkit::Ed25519Verify(PublicRaw(), message, testkit::Base64UrlDecode(proof)));
    // Index 1 is right after the opening brace. nlohmann::json sorts object keys, and permit,
    // proof, ticket is already alphabetical order.
    EXPECT_EQ(reply.dump().find("\"permit\""), 1u);  // members in the order permit, proof, ticket
    // The cache now holds the permit for the account.
    json cache = CacheFile(false);
    EXPECT_EQ(cache.at("permit"), permit);
    // The account number 17 given to SignIn is stored as a string; a guest entry holds "guest" in
    // the same member.
    EXPECT_EQ(cache.at("account_binding"), "17");
    EXPECT_TRUE(cache.at("last_seen").is_number_integer());
}

// A permit vouches for this installation: its cache is owner-only, as the credentials are, and
// a file or folder an older build left readable to all is narrowed at the next write.
TEST_F(AuthorizeTest, the_permit_cache_is_owner_only_and_narrows_what_an_older_build_left_open) {
    // Nobody signs in here, so the joins write the guest entry.
    const auto file = Permit::CachePath(kHostId, true);
    auto mode = [](const std::filesystem::path& p) {
        unsigned bits = 0;
        EXPECT_EQ(platform::GetFileMode(p, bits), 0) << p;
        return bits;
    };
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.parent_path()), 0700u);

    // Opens the file and folder to other users by hand. The second join rewrites the entry and has
    // to narrow both again, not just the file.
    ASSERT_EQ(platform::SetFileMode(file, 0644), 0);
    ASSERT_EQ(platform::SetFileMode(file.parent_path(), 0755), 0);
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(file.parent_path()), 0700u);
}

TEST_F(AuthorizeTest, a_given_ticket_is_sent_and_none_is_asked_for) {
    json reply = Permit::AuthorizeJoin(Challenge(), "given-ticket", kFingerprint, false);
    EXPECT_EQ(reply.at("ticket"), "given-ticket");
    EXPECT_EQ(server_->Count(testkit::kTicketsPath), 0u);
    EXPECT_EQ(server_->Count(testkit::kRefreshPath), 0u);  // not signed in: a guest permit
    json cache = CacheFile(true);
    EXPECT_EQ(cache.at("account_binding"), "guest");
}

TEST_F(AuthorizeTest, a_host_permit_bound_to_another_certificate_is_refused_before_any_request) {
    SignIn();
    std::string other = kFingerprint;
    // Only the last of the 64 digits differs, so a comparison that stopped early would let this
    // through.
    other.back() = 'd';
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(other), "", kFingerprint, false); }),
              "Korvat authorization does not match the server TLS certificate");
    // Here the host permit is fine but the connection has no fingerprint; an empty one must be
    // refused too, not taken as nothing to compare.
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "", "", false); }),
              "Korvat authorization does not match the server TLS certificate");
    // Even the token refresh must not have been sent, although an account is signed in.
    EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(AuthorizeTest, the_directory_out_of_reach_falls_back_to_the_cached_permit_and_renews_it) {
    SignIn();
    json first = Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false);
    // Both joins can fall within one second, so the entry is set 5000 s back to make the renewal
    // of last_seen visible as a strict increase.
    std::int64_t old = Permit::Now() - 5000;
    AgeCacheFile(false, old);
    std::string account_before = Stored(Directory::kAccountIdEntry);
    ApplySettings(UnreachableUrl());
    json reply = Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false);
    EXPECT_EQ(reply.at("permit"), first.at("permit"));
    EXPECT_EQ(reply.at("ticket"), "");  // a cached permit never asks for a ticket
    EXPECT_GT(CacheFile(false).at("last_seen").get<std::int64_t>(), old);
    // Failing to reach the directory must not sign the account out.
    EXPECT_EQ(Stored(Directory::kAccountIdEntry), account_before);
}

TEST_F(AuthorizeTest, a_refused_permit_turns_the_cache_entry_into_a_revoked_one) {
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);  // a guest entry exists
    // The player sees the detail sentence, with decision_id appended as the reference.
    server_->Refuse(testkit::kPermitsPath, 403, {{"code", "banned"}, {"detail", "You are banned."}, {"decision_id", "D-1"}});
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "You are banned. (reference D-1)");
    json cache = CacheFile(true);
    EXPECT_EQ(cache.at("revoked"), true);
    EXPECT_FALSE(cache.contains("permit"));
    // With the directory out of reach only the cache could help, and the revoked entry must not
    // bring the earlier permit back.
    ApplySettings(UnreachableUrl());
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "No cached Korvat authorization for this account and server; reconnect when the backend is available");
}

TEST_F(AuthorizeTest, server_faults_revoke_or_fall_back_by_their_code) {
    // Built from the settings so that the expected sentence follows the configured status page
    // host.
    const std::string updates = "Updates: " + Directory::ProductionSettings().status_page_host;
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    const std::string cached = CacheFile(true).at("permit");
    // All three refusals use status 503. The code decides: "unavailable" or no code falls back to
    // the cached permit, while "maintenance" revokes it.
    server_->Refuse(testkit::kPermitsPath, 503, {{"code", "unavailable"}});
    EXPECT_EQ(Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false).at("permit"), cached);
    server_->Refuse(testkit::kPermitsPath, 503, json::object());
    EXPECT_EQ(Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false).at("permit"), cached);
    server_->Refuse(testkit::kPermitsPath, 503, {{"code", "maintenance"}});
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "Maintenance is in progress. The work is taking longer than planned. " + updates);
    EXPECT_EQ(CacheFile(true).at("revoked"), true);
}

TEST_F(AuthorizeTest, unusable_cache_files_leave_no_fall_back) {
    const std::string none =
        "No cached Korvat authorization for this account and server; reconnect when the backend is available";
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    // A valid entry to build the cases from, so that each row differs from a usable file in the
    // one respect it names.
    const json good = CacheFile(true);
    const auto path = Permit::CachePath(kHostId, true);
    ApplySettings(UnreachableUrl());
    struct {
        const char* name;
        std::string content;
        // An empty string means that the join must succeed. The oversized row puts 16385 spaces
        // before valid JSON; leading spaces are legal there, so its size is the only reason to
        // refuse it.
        std::string expected;
    } cases[] = {
        {"30 s ahead is accepted", json({{"permit", good["permit"]}, {"account_binding", "guest"}, {"last_seen", Permit::Now() + 30}}).dump(), ""},
        // A few seconds beyond the allowance, so the second boundaries that pass during the fetch
        // attempt cannot bring it back inside.
        {"33 s ahead", json({{"permit", good["permit"]}, {"account_binding", "guest"}, {"last_seen", Permit::Now() + 33}}).dump(), none},
        {"not JSON", "{oops", none},
        {"too large", std::string(16385, ' ') + good.dump(), none},
        {"another binding", json({{"permit", good["permit"]}, {"account_binding", "17"}, {"last_seen", 1}}).dump(), none},
        {"revoked", json({{"revoked", true}, {"last_seen", 1}}).dump(), none},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(platform::WriteFileAtomically(path, c.content), 0);
        EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }), c.expected) << c.name;
    }
    // A missing file must give the same sentence as an unusable one.
    std::filesystem::remove(path);
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }), none);
}

TEST_F(AuthorizeTest, a_cached_permit_of_another_installation_is_refused) {
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    json cache = CacheFile(true);
    // The same permit, reissued for another key.
    json claims = minter_.PlayerClaims(kHostId, testkit::Ed25519Key::Generate().public_b64, "guest:0123456789abcdef",
                                       true, testkit::UnixNow());
    // Signed by the trusted minter for the right host, with the binding left alone, so only the
    // public key inside the permit gives a reason to refuse it.
    cache["permit"] = minter_.Sign(claims);
    ASSERT_EQ(platform::WriteFileAtomically(Permit::CachePath(kHostId, true), cache.dump()), 0);
    ApplySettings(UnreachableUrl());
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "Cached Korvat authorization belongs to another installation");
}

TEST_F(AuthorizeTest, a_fresh_permit_for_another_identity_is_revoked) {
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    server_->permit_host_override = "ffffffff-ffff-ffff-ffff-ffffffffffff";
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "Korvat authorization identity mismatch");
    // A permit that names the wrong host replaces the earlier good entry with a revoked one,
    // unlike one whose signature fails, which leaves the cache alone.
    EXPECT_EQ(CacheFile(true).at("revoked"), true);
}

TEST_F(AuthorizeTest, a_fresh_permit_that_does_not_verify_leaves_the_cache_as_it_was) {
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    const json before = CacheFile(true);
    testkit::PermitMinter stranger;
    // Copying kid and issuer makes the forged permit look like the service's own, leaving the
    // signature as the thing that must fail.
    stranger.kid = minter_.kid;
    stranger.issuer = minter_.issuer;
    std::string forged = stranger.Sign(stranger.PlayerClaims(kHostId, testkit::Base64UrlEncode(PublicRaw()),
                                                             "guest:0123456789abcdef", true, testkit::UnixNow()));
    server_->Queue(testkit::kPermitsPath, testkit::WebAnswer::Status(200, json({{"permit", forged}}).dump()));
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "authorization signature not trusted");
    // The whole entry is compared, so last_seen must not have been renewed either.
    EXPECT_EQ(CacheFile(true), before);
}

TEST_F(AuthorizeTest, a_cache_that_cannot_be_written_does_not_fail_the_join) {
    // A plain file where the cache folder should be makes every cache write fail.
    std::filesystem::create_directories(launcher_folder() / "cache");
    ASSERT_EQ(platform::WriteFileAtomically(launcher_folder() / "cache" / "permits", "x"), 0);
    json reply = Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    EXPECT_EQ(reply.at("permit"), server_->IssuedPermits().at(0));
    bool warned = false;
    // Both fragments must be in the same line, so an unrelated warning doesn't count.
    for (const auto& line : Lines()) warned |= line.find("Warn") != std::string::npos && line.find("offline use") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST_F(AuthorizeTest, a_refused_ticket_after_a_fresh_permit_revokes_the_entry) {
    SignIn();
    // The permit request succeeds here and only the ticket is refused, yet the entry must still
    // end up revoked.
    server_->Refuse(testkit::kTicketsPath, 403, {{"code", "account_required"}, {"detail", "Members only."}});
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false); }), "Members only. Sign in to join it.");
    EXPECT_EQ(CacheFile(false).at("revoked"), true);
    // An unavailable ticket service is no refusal: the join goes through with the fresh permit and
    // an empty ticket.
    server_->Refuse(testkit::kTicketsPath, 503, {{"code", "unavailable"}});
    EXPECT_EQ(Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false).at("ticket"), "");
}

TEST_F(AuthorizeTest, an_account_join_while_signed_out_asks_for_a_sign_in_before_any_request) {
    // The last argument demands an account, so the join can't carry on as a guest.
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "", kFingerprint, true); }), "Sign in to Korvat again");
    // In guest mode a stored sign-in doesn't count, so the same error is expected after SignIn.
    Directory::SetGuest(true);
    SignIn();
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "", kFingerprint, true); }), "Sign in to Korvat again");
    EXPECT_EQ(server_->Requests().size(), 0u);
}

TEST_F(AuthorizeTest, an_ended_sign_in_revokes_the_entry_with_its_sentence) {
    std::string token = SignIn();
    Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false);
    ASSERT_TRUE(CacheFile(false).contains("permit"));
    server_->Refuse(testkit::kRefreshPath, 401, {{"code", "session_revoked"}, {"detail", "Signed out elsewhere."}});
    // Applying the same settings again makes the next join refresh its sign-in, which is where it
    // meets the refusal set above.
    Directory::Testing::ReplaceSettings(Directory::CurrentSettings());
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "t", kFingerprint, false); }),
              "the sign-in has ended (Signed out elsewhere.)");
    EXPECT_EQ(CacheFile(false).at("revoked"), true);
}

TEST_F(AuthorizeTest, a_malformed_nonce_fails_after_the_permit_and_the_ticket) {
    // The first nonce has 63 digits; the second has the right length but uppercase letters.
    for (std::string nonce : {kNonce.substr(1), std::string(64, 'A')}) {
        EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(kFingerprint, nonce), "", kFingerprint, false); }),
                  "invalid authorization proof");
    }
    // One request per nonce shows that the nonce is checked only when the proof is signed, after
    // the permit and ticket were fetched.
    EXPECT_EQ(server_->Count(testkit::kPermitsPath), 2u);
    EXPECT_EQ(server_->Count(testkit::kTicketsPath), 2u);
    // A challenge that isn't an object, or lacks host_permit, must throw; the text is left open.
    EXPECT_THROW(Permit::AuthorizeJoin(json::array(), "", kFingerprint, false), std::exception);
    EXPECT_THROW(Permit::AuthorizeJoin(json({{"nonce", kNonce}}), "", kFingerprint, false), std::exception);
}

TEST_F(AuthorizeTest, the_game_gets_a_local_proof_only_after_an_authorized_join) {
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeLocal(kNonce); }), "No authorized Korvat game session");
    json challenge = Challenge();
    json join = Permit::AuthorizeJoin(challenge, "t", kFingerprint, false);
    // Differs from kNonce, so the proof can't simply be the one made for the join.
    const std::string game_nonce(64, '7');
    json local = Permit::AuthorizeLocal(game_nonce);
    EXPECT_EQ(local.at("host_permit"), challenge.at("host_permit"));
    EXPECT_EQ(local.at("player_permit"), join.at("permit"));
    EXPECT_EQ(local.at("nonce"), game_nonce);
    // The "korvat:local:v1" prefix differs from the join's, so a proof made for one purpose
    // doesn't verify for the other.
    const std::string message = "korvat:local:v1\n" + game_nonce + "\n" + challenge["host_permit"].get<std::string>() +
                                "\n" + join["permit"].get<std::string>();
    EXPECT_TRUE(testkit::Ed25519Verify(PublicRaw(), message, testkit::Base64UrlDecode(local.at("proof"))));
    // Ed25519 uses no randomness when signing: the same key and message give the same signature.
    EXPECT_EQ(Permit::AuthorizeLocal(game_nonce).at("proof"), local.at("proof"));  // deterministic
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeLocal("bad"); }), "invalid authorization proof");
    Permit::ForgetSession();
    EXPECT_EQ(ErrorOf([&] { Permit::AuthorizeLocal(game_nonce); }), "No authorized Korvat game session");
}

TEST_F(AuthorizeTest, no_secret_reaches_a_log_line_a_state_message_or_an_error_text) {
    std::string first_token = SignIn();
    json join = Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false);
    // Collects errors from three paths: a bad local nonce, a ticket refused with an unfamiliar
    // code, and a directory out of reach.
    std::vector<std::string> errors;
    errors.push_back(ErrorOf([&] { Permit::AuthorizeLocal("bad"); }));
    server_->Refuse(testkit::kTicketsPath, 403, {{"code", "nope"}});
    Directory::Testing::ReplaceSettings(Directory::CurrentSettings());
    errors.push_back(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false); }));
    ApplySettings(UnreachableUrl());
    errors.push_back(ErrorOf([&] { Permit::AuthorizeJoin(Challenge(), "", kFingerprint, false); }));
    UiState::SetDisconnected(errors.back());

    std::string key = Permit::InstallationKey();
    // The refresh token is read again because joins rotate it, so both the first and the current
    // one are searched for. The installation key is included raw and as base64url.
    const std::vector<std::string> secrets = {
        first_token, Stored(Directory::kRefreshTokenEntry), server_->LastAccessToken(),
        join.at("ticket").get<std::string>(), join.at("proof").get<std::string>(),
        Permit::EncodeBase64Url(key), key};
    std::vector<std::string> texts = Lines();
    texts.insert(texts.end(), errors.begin(), errors.end());
    // Without any captured line the search below would pass without having checked the log.
    ASSERT_FALSE(Lines().empty());
    for (const auto& text : texts)
        for (const auto& secret : secrets) {
            // Every text contains the empty string, so an empty secret would be reported as a leak
            // everywhere; stopping here shows the real cause.
            ASSERT_FALSE(secret.empty());
            EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
}
