/*
 * Connects the link to a game server double over TLS and checks how the server's certificate
 * fingerprint is held against the one remembered in the known-servers file or given in the
 * options. A test prepares that file or option, connects through the fixture, then reads back the
 * UI state, the log lines and the exact bytes of the file. Entries are keyed by address and port,
 * so an earlier pin applies only when it is written under the port of the server being connected
 * to. The last test leaves the link out and compares the fingerprint text with the openssl tool's
 * output.
 */
#include <fstream>
#include <sstream>

#include "base/fingerprint.h"
#include "link/tls_session.h"
#include "link_fixture.h"
#include "base/options.h"
#include "base/session_state.h"
#include "base/ui_state.h"

using namespace link_test;

namespace {

// Binary mode keeps line ends as they are, so callers compare byte for byte. A file that cannot be
// opened gives an empty string, just like an empty file.
std::string ReadText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file. The folders come first because a stream does not create them, and the
// temporary stream closes at the end of its statement, so the text is in place before the link
// starts.
void WriteText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The exact text expected of a file with one member: four spaces of indent and no line end after
// the closing brace.
std::string Indented(const std::string& key, const std::string& fp) {
    return "{\n    \"" + key + "\": \"" + fp + "\"\n}";
}

class Pinning : public LinkTest {
protected:
    // One connection that comes up and is left at once by the launcher.
    bool ConnectOnce(testkit::GameServer& server) {
        InstallHooks(&EndSessionByLauncher);
        // A test may connect twice, so what an earlier connection left in the shared state is
        // cleared before the link starts.
        Session::CurrentState().terminate = false;
        Session::CurrentState().ending_logged = false;
        // The result below is read from the UI state. Without this reset, a ConnectFailed from an
        // earlier connection could be taken for this one's.
        UiState::Set(UiState::Idle, "");
        StartLink(server.port());
        EXPECT_TRUE(JoinLink());
        std::uint8_t code = 0;
        StateDetail(code);
        // Any state other than ConnectFailed counts as having come up, including the one that the
        // ended session leaves.
        return code != UiState::ConnectFailed;
    }
    std::string Key(const testkit::GameServer& server) const { return "127.0.0.1:" + std::to_string(server.port()); }
};

}  // namespace

TEST_F(Pinning, first_seen_certificate_is_trusted_written_and_then_matched_as_pinned) {
    testkit::GameServer server({ca_.Issue()});
    ASSERT_TRUE(ConnectOnce(server));
    EXPECT_TRUE(Logged("first connection to " + Key(server) + ", trusting its certificate (TOFU)"));
    EXPECT_TRUE(Logged("pinned fingerprint " + Tls::FormatFingerprint(server.fingerprint())));
    EXPECT_TRUE(Logged("(nothing to compare it with yet)"));
    // The file holds the fingerprint as the double returns it, while the log shows the form made
    // by FormatFingerprint.
    EXPECT_EQ(ReadText(KnownServers()), Indented(Key(server), server.fingerprint()));

    ASSERT_TRUE(ConnectOnce(server));
    EXPECT_TRUE(Logged(" - comparing against the pinned one"));
    EXPECT_TRUE(Logged("TLS established with " + Key(server) + ", fingerprint matches the pinned pin"));
    // Nothing is left behind beside the file.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(KnownServers().parent_path())) entries += !e.is_directory();
    // The one entry is the known-servers file itself; a temporary file left over from writing it
    // would make two.
    EXPECT_EQ(entries, 1);
}

TEST_F(Pinning, a_given_fingerprint_adds_its_member_and_leaves_an_equal_member_unwritten) {
    testkit::GameServer server({ca_.Issue()});
    // A member for some other server, which has to survive when this server's member is added.
    WriteText(KnownServers(), "{\"other:1\": \"" + std::string(64, 'a') + "\"}");
    // Given in display form here and in plain form in the next test, so both spellings must be
    // understood.
    Core::CurrentOptions().server_fingerprint = Tls::FormatFingerprint(server.fingerprint());
    ASSERT_TRUE(ConnectOnce(server));
    EXPECT_TRUE(Logged(" - comparing against the pre-seeded one"));
    EXPECT_TRUE(Logged("fingerprint matches the pre-seeded pin"));
    // The added member stands first, which fits an order by key: '1' sorts before 'o'.
    EXPECT_EQ(ReadText(KnownServers()), "{\n    \"" + Key(server) + "\": \"" + server.fingerprint() +
                                            "\",\n    \"other:1\": \"" + std::string(64, 'a') + "\"\n}");

    // Already equal: the file is not rewritten (a compact form stays compact).
    const std::string compact = "{\"" + Key(server) + "\":\"" + server.fingerprint() + "\"}";
    WriteText(KnownServers(), compact);
    ASSERT_TRUE(ConnectOnce(server));
    EXPECT_EQ(ReadText(KnownServers()), compact);
}

TEST_F(Pinning, a_given_fingerprint_wins_over_a_different_remembered_one_and_replaces_it) {
    testkit::GameServer server({ca_.Issue()});
    // A well-formed pin that differs from the server's. It would refuse the connection if the
    // given fingerprint did not take precedence.
    WriteText(KnownServers(), Indented(Key(server), std::string(64, 'b')));
    Core::CurrentOptions().server_fingerprint = server.fingerprint();
    ASSERT_TRUE(ConnectOnce(server));
    EXPECT_EQ(ReadText(KnownServers()), Indented(Key(server), server.fingerprint()));
}

// The options refuse such a value already; one that reaches the link by another way still
// never turns into trust on first use.
TEST_F(Pinning, a_given_fingerprint_that_cannot_be_read_refuses_the_server_instead_of_trusting_it) {
    testkit::GameServer server({ca_.Issue()});
    Core::CurrentOptions().server_fingerprint = "not a fingerprint";
    EXPECT_FALSE(ConnectOnce(server));
    EXPECT_FALSE(Logged("trusting its certificate (TOFU)"));
    // A refused server must leave no pin, or the next connection would find one to match.
    EXPECT_FALSE(std::filesystem::exists(KnownServers()));
}

TEST_F(Pinning, a_changed_certificate_is_refused_with_the_mismatch_report) {
    testkit::GameServer first({ca_.Issue()});
    testkit::GameServer changed({ca_.Issue()});  // another key, so another fingerprint
    ASSERT_NE(first.fingerprint(), changed.fingerprint());
    const std::string key = Key(changed);
    // The first server is never connected to. Its fingerprint stored under the second one's key
    // stands for one address whose certificate has changed.
    WriteText(KnownServers(), Indented(key, first.fingerprint()));

    EXPECT_FALSE(ConnectOnce(changed));
    std::uint8_t code = 0;
    const std::string detail = StateDetail(code);
    EXPECT_EQ(code, UiState::ConnectFailed);
    // The word in brackets names the pin's source: "remembered" for the file, "given" for the
    // option used further down.
    EXPECT_EQ(detail, "server certificate fingerprint mismatch (remembered; " + key + "; expected " +
                          first.fingerprint() + ", received " + changed.fingerprint() + ")");
    ASSERT_EQ(delivered_.notices.size(), 1u);
    EXPECT_EQ(delivered_.notices[0], detail);
    const char* order[] = {
        "SERVER CERTIFICATE MISMATCH for ",
        "expected (pinned): ",
        "received:              ",
        "This can mean the server regenerated its certificate - or that the connection is being intercepted.",
        "If you trust the new fingerprint, remove the '",
        "TLS: fingerprint MISMATCH - refusing to continue",
    };
    int at = 0;
    for (const char* text : order) {
        // Each search starts from the previous hit, so the report's lines have to come in this
        // order and not merely exist.
        at = LineIndex(text, at);
        EXPECT_GE(at, 0) << text;
    }
    EXPECT_TRUE(Logged("received:              " + Tls::FormatFingerprint(changed.fingerprint())));
    EXPECT_TRUE(Logged(KnownServers().string() + " or pass --server-fp with the new value."));
    // The pin stays as it was.
    EXPECT_EQ(ReadText(KnownServers()), Indented(key, first.fingerprint()));

    // File and option now hold the same wrong pin; the reason must name the option, since it is
    // consulted first.
    Core::CurrentOptions().server_fingerprint = first.fingerprint();
    EXPECT_FALSE(ConnectOnce(changed));
    // Searching backwards from position 0 can match only at the start, so this checks a prefix and
    // leaves the rest open.
    EXPECT_EQ(StateDetail(code).rfind("server certificate fingerprint mismatch (given; " + key + "; ", 0), 0u);
}

TEST_F(Pinning, a_server_capped_at_tls_1_2_is_refused) {
    testkit::GameServerOptions options{ca_.Issue()};
    options.tls12_only = true;
    testkit::GameServer server(options);
    EXPECT_FALSE(ConnectOnce(server));
    std::uint8_t code = 0;
    // Only the prefix is compared, because the text after it is the failure's own detail.
    EXPECT_EQ(StateDetail(code).rfind("TLS handshake failed: ", 0), 0u);
    EXPECT_TRUE(Logged("TLS setup failed: TLS handshake failed: "));
    EXPECT_FALSE(std::filesystem::exists(KnownServers()));
}

TEST_F(Pinning, server_name_is_sent_only_for_a_name_given_with_sni) {
    // A dash, an IP address and an empty value all send no name, while a single letter is enough
    // to count as one.
    struct Case {
        const char* sni;
        const char* event;
    } cases[] = {{"-", "no sni"}, {"10.0.0.1", "no sni"}, {"", "no sni"}, {"gameserver", "sni:gameserver"}, {"a", "sni:a"}};
    for (const auto& c : cases) {
        testkit::GameServer server({ca_.Issue()});
        std::filesystem::remove(KnownServers());  // a port given out again must not meet an earlier pin
        Core::CurrentOptions().sni = c.sni;
        ASSERT_TRUE(ConnectOnce(server)) << c.sni;
        // The server is stopped before its events are read, so the list is no longer growing while
        // it is searched.
        server.Stop();
        const auto events = server.Events();
        EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end()) << c.sni;
        EXPECT_TRUE(Logged(std::string(c.event) == "no sni" ? "TLS: ClientHello carries no SNI (default)"
                                                             : "TLS: ClientHello will name '" + std::string(c.sni) +
                                                                   "' (SNI, from --sni)"));
    }
    EXPECT_FALSE(Tls::SniIsSent("127.0.0.1"));
    // A digit at the end does not turn a host name into an address.
    EXPECT_TRUE(Tls::SniIsSent("host1"));
}

TEST_F(Pinning, a_file_without_an_object_gives_no_pin_and_becomes_an_object_with_one_member) {
    struct Case {
        const char* content;
        // Whether the old content is expected to be kept beside the file under the added ending
        // ".bad".
        bool kept_as_bad;
    } cases[] = {{"[1, 2]", true}, {"{\"KEY\": 42}", false}, {"{not json", true}};
    for (const auto& c : cases) {
        testkit::GameServer server({ca_.Issue()});
        std::string content = c.content;
        // The port is known only once the server runs, so the three letters KEY are swapped for
        // the real key here.
        if (auto at = content.find("KEY"); at != std::string::npos) content.replace(at, 3, Key(server));
        // The first case leaves a ".bad" file behind, which would fail the second case's check
        // that none exists.
        std::filesystem::remove(KnownServers().string() + ".bad");
        WriteText(KnownServers(), content);
        ASSERT_TRUE(ConnectOnce(server)) << c.content;
        // A member with the right key but a number as its value counts as no pin at all, so this
        // is still a first connection.
        EXPECT_TRUE(Logged("first connection to " + Key(server))) << c.content;
        EXPECT_EQ(ReadText(KnownServers()), Indented(Key(server), server.fingerprint())) << c.content;
        if (c.kept_as_bad) EXPECT_EQ(ReadText(KnownServers().string() + ".bad"), content);
        else EXPECT_FALSE(std::filesystem::exists(KnownServers().string() + ".bad"));
    }
}

TEST_F(Pinning, an_unwritable_cache_only_loses_the_pin) {
    testkit::GameServer server({ca_.Issue()});
    // With a plain file holding the folder's name, nothing can be created below it, so saving the
    // pin fails.
    WriteText(folder_.path() / "cache", "a file where the folder should be");
    // The connection must still come up; the failed save is only logged.
    ASSERT_TRUE(ConnectOnce(server));
    EXPECT_TRUE(Logged("Failed to persist the server fingerprint pin: "));
}

// Needs the openssl tool on the path and a shell that takes single quotes.
TEST(Fingerprint, the_openssl_tool_agrees_with_the_double_and_the_display_form) {
    korvat_test::TempFolder folder;
    testkit::TestCa ca;
    const auto leaf = ca.Issue();
    testkit::GameServer server({leaf});
    std::ofstream(folder.path() / "leaf.pem") << leaf.cert;
    const std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + (folder.path() / "leaf.pem").string() +
                            "' > '" + (folder.path() / "fp.txt").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string line = ReadText(folder.path() / "fp.txt");
    // Keeps what follows the '='. Without one, npos + 1 wraps to 0 and the whole line stays, so
    // the comparison below fails visibly.
    line = line.substr(line.find('=') + 1);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    EXPECT_EQ(Tls::ParseFingerprint(line), server.fingerprint());
    EXPECT_EQ(Tls::FormatFingerprint(server.fingerprint()), line);
}
