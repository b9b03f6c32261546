#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/named_lock.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "testkit/child_process.h"

namespace korvat_test {
namespace {

// Binds 127.0.0.1:port (0 = any); answers the bound port, or 0. The socket stays open in `s`.
int BindLoopback(int port, platform::SocketHandle& s) {
    s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    if (s == platform::kInvalidSocket) return 0;
    platform::SocketAddress bound;
    if (!platform::Bind(s, platform::LoopbackV4(static_cast<std::uint16_t>(port))) ||
        !platform::LocalAddress(s, bound)) {
        platform::CloseSocket(s);
        s = platform::kInvalidSocket;
        return 0;
    }
    return bound.port();
}

// A port that was free a moment ago is free for everyone: two test processes can be handed the
// same one before either launcher binds it, and one of them then meets the other's instance lock.
// So each port handed out is claimed among the test processes of this machine with a named lock
// after it, kept until this process ends (the system drops the lock then). False when another
// process holds the claim; a claim that cannot be made leaves the bind checks alone.
bool ClaimPort(int port) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<platform::NamedLock>> claims;  // held for the process's life
    auto claim = std::make_unique<platform::NamedLock>();
    if (!claim->Open("korvat-test-port-" + std::to_string(port))) return true;
    if (!claim->TryAcquire()) return false;
    std::lock_guard<std::mutex> lock(mutex);
    claims.push_back(std::move(claim));
    return true;
}

}  // namespace

std::filesystem::path BuiltProgram(const std::string& relative) {
    // Programs carry the extension this test program carries (".exe" on Windows).
    std::filesystem::path program = std::filesystem::path(KORVAT_BINARY_DIR) / relative;
    if (!program.has_extension()) program += platform::ExecutablePath().extension();
    return program;
}

int FreePortPair() {
    platform::SocketsStartup();
    for (int attempt = 0; attempt < 50; ++attempt) {
        platform::SocketHandle a = platform::kInvalidSocket, b = platform::kInvalidSocket;
        const int port = BindLoopback(0, a);
        // The launcher needs P and P+1, and P at most 65534.
        const bool ok = port != 0 && port < 65534 && BindLoopback(port + 1, b) != 0;
        platform::CloseSocket(a);
        platform::CloseSocket(b);
        if (ok && ClaimPort(port)) return port;
    }
    return 0;
}

}  // namespace korvat_test
