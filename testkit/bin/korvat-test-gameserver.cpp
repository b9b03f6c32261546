// korvat-test-gameserver: the game server double on its own, for runs driven from the command
// line. It prints one JSON line with what a client needs, then serves until stdin closes or a
// line "quit" arrives, and lists the frames it received on stderr:
//
//   {"port": ..., "fingerprint": <64 hex digits>}
//
//   korvat-test-gameserver [--tls12] [--welcome CLIENT_ID] [--connections N]
//
// --tls12 caps the server at TLS 1.2 (a launcher must refuse it); --welcome sends a Welcome with
// that client id as soon as a connection is up; each of the first N connections (default 8)
// then waits for the client's close.
#include <cstdio>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testkit/game_server.h"

int main(int argc, char** argv) {
    testkit::GameServerOptions options;
    long long welcome = -1;
    int connections = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--tls12") {
            options.tls12_only = true;
        } else if (option == "--welcome" && i + 1 < argc) {
            welcome = std::stoll(argv[++i]);
        } else if (option == "--connections" && i + 1 < argc) {
            connections = std::stoi(argv[++i]);
        } else {
            std::fprintf(stderr, "korvat-test-gameserver: unknown option %s\n", option.c_str());
            return 64;
        }
    }
    testkit::TestCa ca;
    options.certificate = ca.Issue();
    testkit::GameServer server(options);
    for (int i = 0; i < connections; ++i) {
        std::vector<testkit::GameStep> script;
        if (welcome >= 0)
            script.push_back(testkit::steps::Send(testkit::game_wire::Id(1, 2),
                                                  testkit::game_wire::U32(static_cast<std::uint32_t>(welcome))));
        script.push_back(testkit::steps::AwaitClose());
        server.AddConnection(std::move(script));
    }
    std::cout << nlohmann::json{{"port", server.port()}, {"fingerprint", server.fingerprint()}}.dump() << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line != "quit") {
    }
    server.Stop();
    for (const auto& frame : server.Received())
        std::cerr << static_cast<int>(frame.category) << "/" << static_cast<int>(frame.sub_code) << " flags "
                  << static_cast<int>(frame.flags) << " " << frame.body.size() << " bytes\n";
    for (const auto& event : server.Events()) std::cerr << "event: " << event << "\n";
    return 0;
}
