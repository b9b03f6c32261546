// The connection layer: certificate and name checks, TLS versions, connect failures, the
// certificate files, and a stop that reaches a fetch waiting for data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <future>
#include <thread>

#include <openssl/x509_vfy.h>

#include "common/openssl_holders.h"
#include "content/http_client.h"
#include "content/https_transport.h"
#include "platform/census.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "base/end.h"
#include "support/command_output.h"
#include "support/silent_name_server.h"
#include "support/temp_folder.h"
#include "support/test_ca_trust.h"
#include "support/web_servers.h"

namespace {

using testkit::WebAnswer;
using testkit::WebRequest;
using testsupport::Transport;

// Answer for the tests that look at the connection and not at the content; it ignores the request.
WebAnswer Ok(const WebRequest&) { return WebAnswer::Status(200, "ok"); }

// Runs one fetch and hands back only its success and error text; the response is dropped. Just the
// I/O time-out is set here, so a test that needs another connect time-out or a stop callback
// builds its own Request.
bool Get(const std::string& url, std::string& error, int io_timeout_ms = 5000) {
    Http::Request request;
    request.url = url;
    request.io_timeout_ms = io_timeout_ms;
    Http::Response response;
    return Http::Fetch(request, response, error);
}

// Builds the whole expected message, so that the tests compare the full text and a change of
// wording in the client shows up. The reason is OpenSSL's own text for the verification result,
// such as "hostname mismatch".
std::string CertificateError(const std::string& host, const std::string& reason) {
    return "the certificate of " + host + " could not be verified (" + reason +
           "); a cacert.pem beside Korv-Launcher.exe adds roots";
}

TEST(HttpsTransport, a_leaf_of_the_trusted_ca_is_accepted_by_name_and_by_address) {
    auto server = testsupport::StartWebServer(Transport::Tls, Ok);
    std::string error;
    EXPECT_TRUE(Get(server->Url("/", "localhost"), error)) << error;
    EXPECT_TRUE(Get(server->Url("/", "127.0.0.1"), error)) << error;
    // The requests are listed in the order they came in, so index 0 belongs to the fetch by name
    // and index 1 to the one by address.
    const auto seen = server->Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].server_name, "localhost");  // a name is indicated
    EXPECT_EQ(seen[1].server_name, "");           // an address literal is not
}

TEST(HttpsTransport, a_certificate_from_an_unknown_ca_is_refused) {
    testsupport::TrustedTestCa();
    testkit::TestCa stranger("Unknown Root");
    const auto leaf = stranger.IssueLocalhost();
    auto server = testsupport::StartTlsServer(leaf.cert, leaf.key, Ok);
    std::string error;
    EXPECT_FALSE(Get(server->Url("/", "localhost"), error));
    EXPECT_EQ(error, CertificateError("localhost", "unable to get local issuer certificate"));
    // No request arrived, so the refusal came before anything of the HTTP exchange reached the
    // server.
    EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(HttpsTransport, a_certificate_for_another_name_or_address_is_refused) {
    // The trusted CA signs this leaf, so the chain itself holds and only the comparison with the
    // host can fail. The two fetches show that a name and an address fail with different reasons.
    const auto leaf = testsupport::TrustedTestCa().IssueWrongName();
    auto server = testsupport::StartTlsServer(leaf.cert, leaf.key, Ok);
    std::string error;
    EXPECT_FALSE(Get(server->Url("/", "localhost"), error));
    EXPECT_EQ(error, CertificateError("localhost", "hostname mismatch"));
    EXPECT_FALSE(Get(server->Url("/", "127.0.0.1"), error));
    EXPECT_EQ(error, CertificateError("127.0.0.1", "IP address mismatch"));
    EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(HttpsTransport, a_name_only_leaf_does_not_pass_for_its_address) {
    testkit::LeafOptions options;
    // With the address list emptied the leaf still names localhost. The same server then passes by
    // name and fails by address, which shows that an address needs an entry of its own in the
    // certificate.
    options.ip_addresses = {};
    const auto leaf = testsupport::TrustedTestCa().Issue(options);
    auto server = testsupport::StartTlsServer(leaf.cert, leaf.key, Ok);
    std::string error;
    EXPECT_TRUE(Get(server->Url("/", "localhost"), error)) << error;
    EXPECT_FALSE(Get(server->Url("/", "127.0.0.1"), error));
    EXPECT_EQ(error, CertificateError("127.0.0.1", "IP address mismatch"));
}

TEST(HttpsTransport, an_expired_certificate_is_refused) {
    testkit::LeafOptions options;
    // Both limits are days relative to now: the validity began ten days ago and ended one day ago,
    // so only the date is wrong with this leaf.
    options.valid_from_days = -10;
    options.valid_to_days = -1;
    const auto leaf = testsupport::TrustedTestCa().Issue(options);
    auto server = testsupport::StartTlsServer(leaf.cert, leaf.key, Ok);
    std::string error;
    EXPECT_FALSE(Get(server->Url("/", "localhost"), error));
    EXPECT_EQ(error, CertificateError("localhost", "certificate has expired"));
}

TEST(HttpsTransport, tls_1_2_is_accepted_and_tls_1_1_refused) {
    const auto leaf = testsupport::TrustedTestCa().IssueLocalhost();
    // These are the protocol numbers of TLS 1.2 (0x0303) and TLS 1.1 (0x0302).
    for (const int version : {0x0303, 0x0302}) {
        testkit::WebServerOptions options;
        options.tls = true;
        options.cert_pem = leaf.cert;
        options.key_pem = leaf.key;
        // Equal lower and upper limits pin the server to one version, so the handshake cannot
        // settle on another one.
        options.tls_min_version = version;
        options.tls_max_version = version;
        testkit::WebServer server(Ok, options);
        std::string error;
        const bool ok = Get(server.Url("/"), error);
        if (version == 0x0303) {
            EXPECT_TRUE(ok) << error;
        } else {
            EXPECT_FALSE(ok);
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The rest of the message is the reason for the failed handshake and is left
            // open.
            EXPECT_EQ(error.rfind("TLS handshake with 127.0.0.1 failed: ", 0), 0u) << error;
        }
    }
}

TEST(HttpsTransport, a_peer_that_never_answers_the_handshake_times_out) {
    auto plain = testsupport::StartWebServer(Transport::Plain, Ok);  // never sees a whole head
    std::string error;
    // The time-out of 1500 ms appears as "1 s" in the message because the seconds are cut down,
    // not rounded.
    EXPECT_FALSE(Get("https://127.0.0.1:" + std::to_string(plain->port()) + "/", error, 1500));
    EXPECT_EQ(error, "TLS handshake with 127.0.0.1 failed: no answer within 1 s");
}

// A peer on loopback that takes one connection and then sends the bytes of an answer's head one
// at a time, each well within the I/O time-out, until it is told to stop.
class TricklingPeer {
public:
    // The thread starts last, when the socket already listens and the port is known. A client may
    // therefore connect as soon as the constructor returns; its connection waits in the queue
    // until the thread accepts it.
    TricklingPeer() : listener_(platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream)) {
        platform::SocketAddress local;
        // Port 0 lets the system pick a free port, which has to be read back from the bound
        // socket.
        if (!platform::Bind(listener_, platform::LoopbackV4(0)) || !platform::Listen(listener_, 4) ||
            !platform::LocalAddress(listener_, local))
            throw std::runtime_error("no listener");
        port_ = local.port();
        thread_ = std::thread([this] {
            // The wait is limited to 20 s, so the thread ends, and the destructor's join returns,
            // even if no client ever connects.
            if (platform::PollOne(listener_, platform::kPollIn, 20000) <= 0) return;
            const auto peer = platform::Accept(listener_, nullptr);
            // The head has no closing blank line, so it would stay incomplete even if it were sent
            // in full. Its 60027 bytes at 100 ms each would take about 6000 s.
            const std::string head = "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(60000, 'a');
            for (std::size_t i = 0; i < head.size() && !stop_; ++i) {
                // A byte that cannot be sent, for instance because the client has closed its end,
                // finishes the loop before the text runs out.
                if (platform::Send(peer, head.data() + i, 1) != 1) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            platform::CloseSocket(peer);
        });
    }
    // The order matters: the thread uses the listener until it is joined, so the socket is closed
    // only afterwards. Destroying a thread that is still joinable would terminate the program. The
    // stop flag is looked at before each byte, but not while the thread waits for a client.
    ~TricklingPeer() {
        Stop();
        thread_.join();
        platform::CloseSocket(listener_);
    }
    std::uint16_t port() const { return port_; }
    // May be called more than once: the test calls it, and the destructor does so again.
    void Stop() { stop_ = true; }

private:
    platform::SocketHandle listener_;
    std::uint16_t port_ = 0;
    // Written by the test's thread and read by the sending one, hence atomic. It is declared
    // before the thread, so it is initialised when the thread starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(HttpsTransport, a_head_that_trickles_in_is_bounded_as_a_whole_by_the_io_time_out) {
    TricklingPeer peer;
    std::string error;
    // The fetch runs on a thread of its own so that the test can limit its wait. The error text is
    // shared by reference and may be read only once the fetch has ended.
    auto fetch = std::async(std::launch::async, [&] {
        return Get("http://127.0.0.1:" + std::to_string(peer.port()) + "/", error, 1000);
    });
    // The trickle goes on for well over an hour; each of its waits is a tenth of the time-out.
    const bool ended = fetch.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // This has to come before the assertion. If the fetch were still running, leaving the test
    // would block in the future's destructor; stopping the peer closes the connection and lets the
    // fetch end.
    peer.Stop();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(fetch.get());
    EXPECT_EQ(error, "no answer from 127.0.0.1:" + std::to_string(peer.port()) + " within 1 s");
}

TEST(HttpsTransport, a_refused_connection_names_the_winsock_error) {
    const auto probe = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    ASSERT_TRUE(platform::Bind(probe, platform::LoopbackV4(0)));
    platform::SocketAddress local;
    platform::LocalAddress(probe, local);
    // Bound and never listening, it refuses the connect; kept bound, the port cannot be handed
    // to another test's listener in the meantime.
    std::string error;
    EXPECT_FALSE(Get("http://127.0.0.1:" + std::to_string(local.port()) + "/", error));
    platform::CloseSocket(probe);
    // 10061 is Winsock's number for a refused connection.
    EXPECT_EQ(error, "could not connect to 127.0.0.1:" + std::to_string(local.port()) + " (error 10061)");
}

// Every way out of a connection closes its socket: the addresses of a name that refuse the
// connect one after the other, a handshake that fails, and an exchange that is done. A socket
// left open keeps the count above where it was (and the server's end of it open too).
TEST(HttpsTransport, no_socket_of_a_connection_stays_open_on_any_way_out) {
    testsupport::TrustedTestCa();
    testkit::TestCa stranger("Unknown Root");
    const auto leaf = stranger.IssueLocalhost();
    auto untrusted = testsupport::StartTlsServer(leaf.cert, leaf.key, Ok);
    auto trusted = testsupport::StartWebServer(Transport::Tls, Ok);
    const auto probe = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    ASSERT_TRUE(platform::Bind(probe, platform::LoopbackV4(0)));
    platform::SocketAddress local;
    platform::LocalAddress(probe, local);
    const std::string refused = "http://localhost:" + std::to_string(local.port()) + "/";
    // One row for each way out. The flag says whether the fetch should succeed, so a row cannot
    // pass by leaving at another point than the one it names without changing that result.
    const struct {
        std::string name, url;
        bool fetched;
    } rows[] = {
        {"every address refuses", refused, false},
        {"the handshake fails", untrusted->Url("/", "localhost"), false},
        {"the exchange is done", trusted->Url("/", "localhost"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Counted anew for each row, with both servers and the probe already open, so that only
        // descriptors opened by the fetch can make a difference.
        const int before = platform::OpenFileCount();
        ASSERT_GE(before, 0);
        std::string error;
        EXPECT_EQ(Get(row.url, error), row.fetched) << error;
        // The server's end of the connection lives in this process too and may be closed a little
        // after the fetch returns. The count therefore gets up to 5 s to fall back before it is
        // compared.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (platform::OpenFileCount() > before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(platform::OpenFileCount(), before);
    }
    platform::CloseSocket(probe);
}

TEST(HttpsTransport, an_unknown_host_cannot_be_resolved) {
    std::string error;
    // The top-level domain "invalid" is reserved and never assigned, so the lookup fails whatever
    // network the test runs on.
    EXPECT_FALSE(Get("https://no-such-host.invalid/", error));
    EXPECT_EQ(error, "could not resolve no-such-host.invalid");
}

TEST(HttpsTransport, an_unusable_url_is_named) {
    std::string error;
    EXPECT_FALSE(Get("ftp://127.0.0.1/", error));
    EXPECT_EQ(error, "not a usable URL: ftp://127.0.0.1/");
}

// A stop must reach a fetch that waits, wherever it waits.
class Stop : public ::testing::TestWithParam<Transport> {};

TEST_P(Stop, a_stop_request_ends_a_fetch_that_waits_for_data) {
    struct Row {
        const char* where;
        // A function and not a finished answer, so that the handler makes a fresh one for each
        // request.
        std::function<WebAnswer()> answer;
    };
    // Each row leaves the client in a different read: for the first byte of the head, for the
    // other six of nine body bytes, and for the other seven of a nine-byte chunk.
    const Row rows[] = {
        {"before the answer", [] { return WebAnswer().Then(WebAnswer::Ending::Stall); }},
        {"in the body", [] { return WebAnswer::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", WebAnswer::Ending::Stall); }},
        {"in a chunk", [] { return WebAnswer::Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nab", WebAnswer::Ending::Stall); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.where);
        auto server = testsupport::StartWebServer(GetParam(), [&](const WebRequest&) { return row.answer(); });
        std::atomic<bool> stop{false};
        Http::Request request;
        request.url = server->Url("/");
        // The fetch calls this while the other thread sets the flag, so the flag is atomic and
        // lives outside both.
        request.should_stop = [&] { return stop.load(); };
        // A request seen by the server proves that the fetch is past connecting and sending. The
        // further 50 ms give it time to settle into its wait for data before the stop comes.
        std::thread stopper([&] {
            while (server->RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            stop = true;
        });
        Http::Response response;
        std::string error;
        EXPECT_FALSE(Http::Fetch(request, response, error));
        // The thread holds references to the flag and the server of this round, so it must be
        // joined before the round ends.
        stopper.join();
        EXPECT_EQ(error, "the request to 127.0.0.1:" + std::to_string(server->port()) + " was stopped");
    }
}

// No stop callback is set here; the fetch has to notice the end of the run by itself.
TEST_P(Stop, the_end_of_the_run_ends_a_fetch_that_waits_for_data) {
    auto server = testsupport::StartWebServer(GetParam(), [](const WebRequest&) { return WebAnswer().Then(WebAnswer::Ending::Stall); });
    Http::Request request;
    request.url = server->Url("/");
    std::thread ender([&] {
        while (server->RequestCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Core::End(130, "session stopped by user");
    });
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Http::Fetch(request, response, error));
    ender.join();
    // The end state outlives this test, and left set it would stop later fetches in the same
    // process. It is reset only after the join, because End() on the other thread could otherwise
    // set it again.
    Core::ResetEndState();
    EXPECT_EQ(error, "the request to 127.0.0.1:" + std::to_string(server->port()) + " was stopped");
}

TEST(Stop, a_stop_reaches_a_tls_handshake_that_waits) {
    // A plain server reads the client's TLS greeting as an unfinished request head and sends
    // nothing back, which keeps the handshake waiting. Since no request is ever complete, the
    // stopper below watches the connection count instead.
    auto plain = testsupport::StartWebServer(Transport::Plain, Ok);
    std::atomic<bool> stop{false};
    Http::Request request;
    request.url = "https://127.0.0.1:" + std::to_string(plain->port()) + "/";
    request.should_stop = [&] { return stop.load(); };
    std::thread stopper([&] {
        while (plain->ConnectionCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop = true;
    });
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Http::Fetch(request, response, error));
    stopper.join();
    EXPECT_EQ(error, "the request to 127.0.0.1:" + std::to_string(plain->port()) + " was stopped");
}

TEST(Stop, a_stop_leaves_a_name_lookup_that_gets_no_answer) {
    korvat_test::SilentNameServer silent;
    std::atomic<bool> stop{false};
    Http::Request request;
    request.url = "https://silent-server.example:8443/";
    request.should_stop = [&] { return stop.load(); };
    std::string error;
    // The response is local to the thread, while the error text is shared and read only after
    // get() has returned.
    auto fetch = std::async(std::launch::async, [&] {
        Http::Response response;
        return Http::Fetch(request, response, error);
    });
    // The stop is set only after the query has reached the name server, so it meets a lookup in
    // progress and not a fetch that has yet to begin.
    ASSERT_TRUE(silent.WaitForQuery(10000));
    stop = true;
    // The resolver itself would wait a minute for its answer.
    ASSERT_EQ(fetch.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(fetch.get());
    EXPECT_EQ(error, "the request to silent-server.example:8443 was stopped");
}

// Runs each TEST_P of Stop once over plain TCP and once over TLS. These form the suite
// "Over/Stop", apart from the plain TEST cases named Stop, which run once.
INSTANTIATE_TEST_SUITE_P(Over, Stop, ::testing::Values(Transport::Plain, Transport::Tls),
                         [](const auto& param_info) { return testsupport::TransportName(param_info.param); });

// ---- certificate files

class PemFiles : public ::testing::Test {
protected:
    // The number of objects in the store is how these tests see what AddPemFile did. The list
    // still belongs to the store and must not be freed.
    int Count() const { return sk_X509_OBJECT_num(X509_STORE_get0_objects(store_.get())); }
    std::filesystem::path Write(const std::string& text) {
        const auto path = folder_ / "cacert.pem";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the path is handed out. Binary mode keeps the line ends as given.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    korvat_test::TempFolder temp_;
    // Refers into the member above, which must therefore be declared, and so constructed, first.
    const std::filesystem::path& folder_ = temp_.path();
    common::X509StorePtr store_{X509_STORE_new()};
};

TEST_F(PemFiles, a_missing_file_adds_nothing_and_is_no_error) {
    Http::AddPemFile(store_.get(), folder_ / "cacert.pem");
    EXPECT_EQ(Count(), 0);
}

TEST_F(PemFiles, certificates_up_to_a_damaged_block_are_added_and_other_blocks_passed_over) {
    testkit::TestCa a("A"), b("B"), c("C"), d("D");
    std::string damaged = c.cert_pem();
    // An asterisk is no Base64 character, so the block keeps its begin and end lines but cannot be
    // decoded.
    damaged[damaged.size() / 2] = '*';
    const std::string key_block = a.IssueLocalhost().key;
    // In file order: A is added, the private key is passed over, B is added, and reading ends at
    // the damaged block. D is valid but comes after it, hence two.
    Http::AddPemFile(store_.get(), Write(a.cert_pem() + key_block + b.cert_pem() + damaged + d.cert_pem()));
    EXPECT_EQ(Count(), 2);
}

TEST_F(PemFiles, a_folder_named_like_the_file_adds_nothing) {
    // The path exists but cannot be read as a file, so a check for mere existence would not be
    // enough.
    std::filesystem::create_directories(folder_ / "cacert.pem");
    Http::AddPemFile(store_.get(), folder_ / "cacert.pem");
    EXPECT_EQ(Count(), 0);
}

TEST(HttpsTransport, io_error_texts_give_whole_seconds) {
    Http::Url url;
    ASSERT_TRUE(Http::ParseUrl("https://example.com:8443/x", url));
    // The flag chooses the text: with true the time-out is given and the phrase goes unused, with
    // false it is the other way round. Milliseconds are cut to whole seconds, so 1500 gives 1 and
    // 999 gives 0.
    EXPECT_EQ(Http::IoErrorText(url, 1500, true, "before it answered"), "no answer from example.com:8443 within 1 s");
    EXPECT_EQ(Http::IoErrorText(url, 999, true, "x"), "no answer from example.com:8443 within 0 s");
    EXPECT_EQ(Http::IoErrorText(url, 1500, false, "in the middle of the answer"),
              "the connection to example.com:8443 broke in the middle of the answer");
}

}  // namespace

namespace {

TEST(HttpsTransport, a_listener_that_never_completes_the_connect_times_out_in_whole_seconds) {
    // A full accept queue makes the system drop further connection requests unanswered.
    const auto listener = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    ASSERT_TRUE(platform::Bind(listener, platform::LoopbackV4(0)));
    ASSERT_TRUE(platform::Listen(listener, 0));
    platform::SocketAddress local;
    platform::LocalAddress(listener, local);
    std::vector<platform::SocketHandle> fillers;
    for (int i = 0; i < 4; ++i) {
        const auto s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        // Without this, a connect that the full queue leaves unanswered would block the test
        // itself. The results of the connects are ignored, as some are meant to stay pending.
        platform::SetNonBlocking(s, true);
        platform::Connect(s, local);
        // The sockets stay open until the fetch is over; closing them earlier could free room in
        // the queue and let its connect through.
        fillers.push_back(s);
    }
    Http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(local.port()) + "/";
    // This limit is separate from the I/O time-out, and its 1500 ms show up as "1 s" in the
    // message.
    request.connect_timeout_ms = 1500;
    Http::Response response;
    std::string error;
    EXPECT_FALSE(Http::Fetch(request, response, error));
    EXPECT_EQ(error, "could not connect to 127.0.0.1:" + std::to_string(local.port()) + " (no answer within 1 s)");
    for (const auto s : fillers) platform::CloseSocket(s);
    platform::CloseSocket(listener);
}

}  // namespace

namespace {

TEST(HttpsTransport, an_ipv6_literal_sends_no_server_name_and_needs_that_address_in_the_certificate) {
    testkit::LeafOptions with_v6;
    with_v6.ip_addresses = {"::1"};
    testkit::LeafOptions without_v6;
    // Both leaves come from the trusted CA, so the "::1" entry decides the outcome. The address of
    // the options tells the two rounds apart further down.
    for (const auto* options : {&with_v6, &without_v6}) {
        const auto leaf = testsupport::TrustedTestCa().Issue(*options);
        testkit::WebServerOptions server_options;
        server_options.tls = true;
        server_options.cert_pem = leaf.cert;
        server_options.key_pem = leaf.key;
        server_options.listen_address = "::1";
        std::unique_ptr<testkit::WebServer> server;
        // Starting the server throws where "::1" cannot be used. The test is then skipped, since
        // such a machine says nothing about the client.
        try {
            server = std::make_unique<testkit::WebServer>(Ok, server_options);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
        }
        std::string error;
        const bool ok = Get(server->Url("/"), error);
        if (options == &with_v6) {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(server->Requests().at(0).server_name, "");
            // The Host header puts the brackets back around the address, without which its colons
            // could not be told from the one before the port.
            EXPECT_EQ(server->Requests().at(0).Header("Host"), "[::1]:" + std::to_string(server->port()));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, CertificateError("::1", "IP address mismatch"));
        }
    }
}

}  // namespace

// ---- the "cacert.pem" beside the executable, seen by a copy of this program in a folder of
// its own (the trust is read once per process, so a process of its own is needed).

namespace {

TEST(HttpsTransportChild, fetches_the_url_named_in_its_environment) {
    // Without the variable the test skips itself, so an ordinary run of the whole suite makes no
    // fetch here.
    const char* url = std::getenv("KORVAT_CHILD_FETCH_URL");
    if (!url) GTEST_SKIP() << "only run as the child of the test beside it";
    std::string error;
    const bool ok = Get(url, error);
    // The outcome is printed and not asserted, because the parent expects success in one run and a
    // certain error in the other. The fixed prefix lets it find the line among the test
    // framework's output.
    std::printf("CHILD-RESULT %s\n", ok ? "ok" : error.c_str());
}

TEST(HttpsTransport, a_root_in_the_cacert_pem_beside_the_executable_is_trusted_and_without_it_refused) {
    testkit::TestCa beside("Beside The Executable");
    const auto leaf = beside.IssueLocalhost();
    // The server runs in this process, and the child reaches it over loopback.
    auto server = testsupport::StartTlsServer(leaf.cert, leaf.key, Ok);

    korvat_test::TempFolder temp;
    const auto bin = temp.path() / "bin";
    const auto work = temp.path() / "work";  // the child's current folder, without a cacert.pem
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(work);
    const auto program = bin / "tests_copy";
    // The copy makes "beside the executable" a folder that the test controls, so the folder of the
    // real program stays untouched.
    std::filesystem::copy_file(platform::ExecutablePath(), program);
    ASSERT_TRUE(beside.WriteCertificate(bin / "cacert.pem"));

    const auto run = [&] {
        // The child starts in the work folder, so a cacert.pem that it finds can only come from
        // the folder of the program. The URL is set for this one command and leaves the parent's
        // environment alone.
        return korvat_test::CommandOutput(
            "cd " + korvat_test::ShellQuote(work.string()) + " && KORVAT_CHILD_FETCH_URL=" +
            korvat_test::ShellQuote(server->Url("/", "localhost")) + " " + korvat_test::ShellQuote(program.string()) +
            " --gtest_filter=HttpsTransportChild.* 2>&1");
    };
    EXPECT_NE(run().find("CHILD-RESULT ok\n"), std::string::npos);
    // The file is all that changes between the two runs. Each run is a new process and reads its
    // trust afresh, so the refusal below shows that the first success rested on this file.
    std::filesystem::remove(bin / "cacert.pem");
    EXPECT_NE(run().find("CHILD-RESULT " + CertificateError("localhost", "unable to get local issuer certificate")),
              std::string::npos);
}

}  // namespace
