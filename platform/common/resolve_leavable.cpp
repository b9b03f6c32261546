#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sockets.h"

namespace platform {
namespace {

// What the worker hands over. Both sides hold it, so the one that leaves last frees it: a caller
// that gave up never waits for the worker, and the worker never writes into a caller's frame.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool found = false;
    int error = 0;
    std::vector<SocketAddress> addresses;
};

}  // namespace

bool ResolveLeavable(const std::string& host, std::uint16_t port, Family family, SockType type,
                     std::vector<SocketAddress>& out, int& error, const std::function<bool()>& should_stop,
                     int slice_ms) {
    out.clear();
    error = 0;
    auto lookup = std::make_shared<Lookup>();
    try {
        std::thread([lookup, host, port, family, type] {
            std::vector<SocketAddress> addresses;
            int code = 0;
            bool found = false;
            try {
                found = Resolve(host, port, family, type, addresses, code);
            } catch (...) {
                found = false;
                code = sockerr::kHostNotFound;
            }
            std::lock_guard<std::mutex> lock(lookup->mutex);
            lookup->found = found;
            lookup->error = code;
            lookup->addresses = std::move(addresses);
            lookup->done = true;
            lookup->done_signal.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the look-up runs here and cannot be left.
        return Resolve(host, port, family, type, out, error);
    }
    const auto slice = std::chrono::milliseconds(std::max(1, slice_ms));
    std::unique_lock<std::mutex> lock(lookup->mutex);
    // A look-up that answers within a slice is taken whatever the stop says.
    while (!lookup->done_signal.wait_for(lock, slice, [&] { return lookup->done; })) {
        if (should_stop && should_stop()) {
            error = sockerr::kInterrupted;
            return false;
        }
    }
    out = std::move(lookup->addresses);
    error = lookup->error;
    return lookup->found;
}

}  // namespace platform
