// The launcher's Discord rich presence while no game session is wanted. As soon as one is, the
// activity is cleared and the pipe let go, since the session core shows its own presence with
// the same application id; once the session is over the shell connects again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/local_pipe.h"
#include "session/session_flag.h"

namespace discord {

struct PresenceTimings {
    int cycle_ms = 10000;            // the longest wait between two looks at the flag
    int handshake_wait_ms = 2000;    // for the client's answer to the handshake
    int handshake_step_ms = 50;
};
PresenceTimings& presence_timings();

// The frame bodies, compact, members in byte order of their names.
std::string handshake_body(const std::string& application_id);
std::string activity_body(std::uint32_t pid, std::uint64_t start, std::uint64_t nonce, const std::string& site);
std::string clear_body(std::uint32_t pid, std::uint64_t nonce);

// The thread body: runs until `stop` is set (and the flag's waiters are woken).
void presence_loop(std::shared_ptr<session::SessionFlag> flag, const std::atomic<bool>& stop);

// The one presence thread of the application; the destructor ends and joins it.
class PresenceThread {
public:
    PresenceThread();
    ~PresenceThread();
    PresenceThread(const PresenceThread&) = delete;
    PresenceThread& operator=(const PresenceThread&) = delete;

private:
    std::shared_ptr<session::SessionFlag> flag_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace discord
