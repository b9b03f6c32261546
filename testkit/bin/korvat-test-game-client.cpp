// korvat-test-game-client: the game's loopback client as a program. It reads the run's token
// from the user folder, connects to the command channel (port P) or the relay (P+1), sends the
// token frame unless told otherwise, runs its script and prints a transcript of every frame it
// received, one line each ("7/3 2 bytes 1900"), and "closed" when the launcher closed.
//
//   korvat-test-game-client --port P [--relay] [--user-folder DIR] [--token TEXT] [STEP]...
//
// Steps, in order:
//   token             the token frame (the first step unless the script starts with a token step)
//   token-wrong       a token of 64 wrong digits
//   token-short       the token less its last digit
//   token-trickle:MS  the token frame one byte every MS milliseconds
//   no-token          send no token frame at all
//   send:C/S[:HEX]    a frame of category C, sub-code S and the body in hex
//   join:PORT:HOST    a join request (7/4)
//   oversized         a frame length of 1048577
//   silent:MS         send nothing for MS milliseconds (reads go on)
//   read:N            read N frames (10 s each at most)
//   wait-close        read until the launcher closes the connection
//   reconnect         close and connect again, with the token frame
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/std_streams.h"
#include "testkit/game_client.h"

namespace {

namespace cw = testkit::client_wire;

std::vector<std::uint8_t> FromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void Print(const testkit::ClientFrame& f) { std::printf("%s %s\n", f.describe().c_str(), Hex(f.body).c_str()); }

int Usage(const char* problem) {
    std::fprintf(stderr, "korvat-test-game-client: %s\n", problem);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    platform::UseBinaryStandardStreams();  // the tests compare the lines byte for byte
    int port = 0;
    bool relay = false;
    std::string user_folder, token;
    std::vector<std::string> script;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") port = std::atoi(value().c_str());
        else if (a == "--relay") relay = true;
        else if (a == "--user-folder") user_folder = value();
        else if (a == "--token") token = value();
        else script.push_back(a);
    }
    if (port < 1 || port > 65534) return Usage("--port needs the command channel's port");
    if (token.empty() && !user_folder.empty()) token = cw::ReadTokenFile(user_folder);
    const bool starts_with_token_step =
        !script.empty() && (script.front().rfind("token", 0) == 0 || script.front() == "no-token");
    if (!starts_with_token_step) script.insert(script.begin(), "token");

    const auto channel = static_cast<std::uint16_t>(relay ? port + 1 : port);
    testkit::LoopbackClient client;
    if (!client.Connect(channel)) return Usage("could not connect");
    std::size_t printed = 0;
    auto flush = [&] {
        for (; printed < client.received().size(); ++printed) Print(client.received()[printed]);
        std::fflush(stdout);
    };
    for (const std::string& step : script) {
        const auto colon = step.find(':');
        const std::string name = step.substr(0, colon);
        const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
        if (name == "token") client.SendToken(token);
        else if (name == "token-wrong") client.SendToken(std::string(64, token.empty() || token[0] != 'f' ? 'f' : '0'));
        else if (name == "token-short") client.SendToken(token.substr(0, token.empty() ? 0 : token.size() - 1));
        else if (name == "token-trickle") client.Trickle(cw::Frame(7, 17, cw::Text(token)), std::atoi(arg.c_str()));
        else if (name == "no-token") {
        } else if (name == "send") {
            const auto slash = arg.find('/');
            const auto body_at = arg.find(':');
            if (slash == std::string::npos) return Usage("send needs C/S");
            const int c = std::atoi(arg.substr(0, slash).c_str());
            const int s = std::atoi(arg.substr(slash + 1, body_at - slash - 1).c_str());
            const auto body = body_at == std::string::npos ? std::vector<std::uint8_t>{} : FromHex(arg.substr(body_at + 1));
            client.Send(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(s), body);
        } else if (name == "join") {
            const auto sep = arg.find(':');
            auto body = cw::U16(static_cast<std::uint16_t>(std::atoi(arg.substr(0, sep).c_str())));
            const std::string host = sep == std::string::npos ? "" : arg.substr(sep + 1);
            body.insert(body.end(), host.begin(), host.end());
            client.Send(7, 4, body);
        } else if (name == "oversized") {
            client.SendRaw(cw::U32(1048577));
        } else if (name == "silent") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
        } else if (name == "read") {
            testkit::ClientFrame f;
            for (int n = std::atoi(arg.c_str()); n > 0 && client.Read(f); --n) {
            }
        } else if (name == "wait-close") {
            const bool closed = client.WaitClosed(30000);
            flush();
            if (closed) std::printf("closed\n");
        } else if (name == "reconnect") {
            flush();
            if (!client.Connect(channel)) return Usage("could not connect again");
            client.SendToken(token);
        } else {
            return Usage(("unknown step " + step).c_str());
        }
        flush();
    }
    return 0;
}
