// korvat-test-listen: holds a TCP listener on 127.0.0.1:PORT until STOP_FILE exists (at most a
// minute), so that tests can see a port held by another process.
//
//   korvat-test-listen PORT STOP_FILE
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/sockets.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: korvat-test-listen PORT STOP_FILE\n";
        return 2;
    }
    platform::SocketsStartup();
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const platform::SocketHandle s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    if (s == platform::kInvalidSocket || !platform::Bind(s, platform::LoopbackV4(port)) || !platform::Listen(s, 4)) {
        std::cerr << "korvat-test-listen: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::error_code ec;
    while (!std::filesystem::exists(argv[2], ec) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    platform::CloseSocket(s);
    return 0;
}
