/*
 * Shows the launcher's activity in Discord over its local pipe whenever no game session is wanted.
 * A PresenceThread runs presence_loop, which repeats cycle; cycle waits on the shared SessionFlag,
 * then connects and sends the activity, or clears it and closes the pipe. The flag's mutex guards
 * both the wish for a session and the waiting, while the pipe and the nonce belong to the loop
 * alone. Stopping means setting the atomic flag, waking the waiter and joining.
 */
#include "discord/shell_presence.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "lib/clock.h"
#include "lib/interface_log.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "korvat/presence.h"

namespace discord {
namespace {

constexpr std::uint32_t kHandshake = 0;
constexpr std::uint32_t kFrame = 1;

bool wanted(session::SessionFlag& flag) {
    std::lock_guard<std::mutex> lock(flag.mutex);
    return flag.wanted;
}

// Waits for the handshake's answer in short steps. A client that takes the connection and never
// answers would otherwise hold the thread; a session that becomes wanted meanwhile ends the
// attempt at once, since the shell is to let go of the pipe then anyway.
bool answered(platform::LocalPipe& pipe, session::SessionFlag& flag, const std::atomic<bool>& stop) {
    // The timings are copied, so one attempt keeps the same deadline and step throughout.
    const PresenceTimings t = presence_timings();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(t.handshake_wait_ms);
    for (;;) {
        const long waiting = pipe.Available();
        if (waiting < 0) return false;
        // A frame starts with two 32-bit numbers, opcode and length, so 8 bytes mean a whole
        // header is there to read.
        if (waiting >= 8) break;
        if (std::chrono::steady_clock::now() >= deadline || wanted(flag) || stop.load()) return false;
        platform::SleepMs(std::max(1, t.handshake_step_ms));
    }
    std::uint32_t opcode = 0;
    std::string body;
    return Presence::ReadIpcFrame(pipe, opcode, body, t.handshake_wait_ms) && opcode == kFrame;
}

bool connect(platform::LocalPipe& pipe, session::SessionFlag& flag, const std::atomic<bool>& stop) {
    const std::string hello = handshake_body(Presence::CurrentSettings().application_id);
    // Discord listens on the first free name from discord-ipc-0 to discord-ipc-9, so a name that
    // does not open or does not answer leads on to the next.
    for (char digit = '0'; digit <= '9'; ++digit) {
        if (!pipe.Open(std::string("discord-ipc-") + digit)) continue;
        if (Presence::WriteIpcFrame(pipe, kHandshake, hello) && answered(pipe, flag, stop)) return true;
        pipe.Close();
        // The handshake may have been broken off because a session became wanted; trying the
        // remaining names would then delay letting go.
        if (wanted(flag) || stop.load()) return false;
    }
    return false;
}

void cycle(session::SessionFlag& flag, const std::atomic<bool>& stop, platform::LocalPipe& pipe, std::uint32_t pid,
           std::uint64_t start, std::uint64_t& nonce) {
    bool session_wanted = false;
    {
        std::unique_lock<std::mutex> lock(flag.mutex);
        // Without a predicate, an early wake-up merely brings the next look forward. The flag is
        // read again under the same lock.
        if (!stop.load()) flag.changed.wait_for(lock, std::chrono::milliseconds(presence_timings().cycle_ms));
        session_wanted = flag.wanted;
    }
    if (stop.load()) return;
    // Just two of the four combinations need work, so the activity is sent once per connection and
    // not repeated each cycle.
    if (!session_wanted && !pipe.is_open()) {
        if (!connect(pipe, flag, stop)) return;
        const bool sent = Presence::WriteIpcFrame(pipe, kFrame, activity_body(pid, start, nonce++, Presence::CurrentSettings().web_site));
        if (!sent) pipe.Close();
    } else if (session_wanted && pipe.is_open()) {
        (void)Presence::WriteIpcFrame(pipe, kFrame, clear_body(pid, nonce++));
        pipe.Close();
    }
}

}  // namespace

PresenceTimings& presence_timings() {
    static PresenceTimings timings;
    return timings;
}

std::string handshake_body(const std::string& application_id) {
    return nlohmann::json{{"client_id", application_id}, {"v", 1}}.dump();
}

std::string activity_body(std::uint32_t pid, std::uint64_t start, std::uint64_t nonce, const std::string& site) {
    // The innermost braces form one button object and the pair around them the array Discord
    // expects.
    nlohmann::json activity = {{"buttons", {{{"label", "Перейти на сайт"}, {"url", site}}}},
                               {"details", "В лаунчере Korvat"},
                               {"state", "Выбирает сервер"},
                               {"timestamps", {{"start", start}}}};
    return nlohmann::json{{"args", {{"activity", activity}, {"pid", pid}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", std::to_string(nonce)}}
        .dump();
}

std::string clear_body(std::uint32_t pid, std::uint64_t nonce) {
    return nlohmann::json{{"args", {{"activity", nullptr}, {"pid", pid}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", std::to_string(nonce)}}
        .dump();
}

void presence_loop(std::shared_ptr<session::SessionFlag> flag, const std::atomic<bool>& stop) {
    // An exception leaving a thread's function would terminate the whole program, so it ends the
    // presence alone.
    try {
        const std::uint32_t pid = platform::CurrentProcessId();
        const std::uint64_t start = lib::unix_now();
        std::uint64_t nonce = 1;
        platform::LocalPipe pipe;
        while (!stop.load()) cycle(*flag, stop, pipe, pid, start, nonce);
    } catch (...) {
        lib::append_interface_log("[discord] the presence thread ended on a failure");
    }
}

PresenceThread::PresenceThread() : flag_(session::session_flag()) {
    thread_ = std::thread([this] { presence_loop(flag_, stop_); });
}

PresenceThread::~PresenceThread() {
    {
        // Taking the mutex keeps the stop from falling between cycle's check and its wait, where
        // the notification would be lost and the join would last a full cycle.
        std::lock_guard<std::mutex> lock(flag_->mutex);
        stop_.store(true);
    }
    flag_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace discord
