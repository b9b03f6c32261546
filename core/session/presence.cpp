#include "session/presence.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/local_pipe.h"
#include "platform/process.h"
#include "base/log.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Presence {
namespace {

bool ReadExact(platform::LocalPipe& pipe, void* buffer, std::size_t n, std::chrono::steady_clock::time_point deadline) {
    auto* out = static_cast<char*>(buffer);
    for (std::size_t done = 0; done < n;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        const long got = pipe.Read(out + done, n - done, static_cast<int>(left));
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

bool WriteIpcFrame(platform::LocalPipe& pipe, std::uint32_t opcode, const std::string& payload) {
    std::string frame(8, '\0');
    const std::uint32_t size = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) {
        frame[i] = static_cast<char>((opcode >> (8 * i)) & 0xFF);
        frame[4 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
    frame += payload;
    for (std::size_t done = 0; done < frame.size();) {
        const long n = pipe.Write(frame.data() + done, frame.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadIpcFrame(platform::LocalPipe& pipe, std::uint32_t& opcode, std::string& payload, int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    unsigned char header[8];
    if (!ReadExact(pipe, header, 8, deadline)) return false;
    opcode = 0;
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) {
        opcode = (opcode << 8) | header[i];
        size = (size << 8) | header[4 + i];
    }
    if (size > kMostPayloadBytes) return false;
    payload.assign(size, '\0');
    return size == 0 || ReadExact(pipe, payload.data(), size, deadline);
}

namespace {

struct Record {
    std::mutex mutex;
    std::condition_variable wake;
    bool thread_started = false;
    bool quit = false;  // set by Shutdown: the thread leaves after the pass it is in
    std::thread thread;  // the production thread; a test's starter keeps its own
    bool active = false;
    bool dirty = false;
    std::int64_t start_time = 0;
    std::string name, address, state, map;
    std::int32_t players = 0, max_players = 0;
};

// One for the process, made on first use and never destroyed, rather than one per run: joins
// outside a run (the join's own tests) start the thread and never shut it down, and a thread
// still running at the process's exit must never meet a destroyed record. A run leaves nothing
// of it behind: its end shuts the thread down (Shutdown), and the next Start sets every field.
Record& Shared() {
    static Record* record = new Record;
    return *record;
}

// The test seams below are set by a test for the process, not by a run.
std::mutex g_settings_mutex;
std::optional<Settings> g_replaced;
std::function<void(std::function<void()>)> g_starter;

void StartThread(std::function<void()> body) {
    std::function<void(std::function<void()>)> starter;
    {
        std::lock_guard<std::mutex> lock(g_settings_mutex);
        starter = g_starter;
    }
    if (starter) starter(std::move(body));
    else Shared().thread = std::thread(std::move(body));
}

std::int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void Wake(std::unique_lock<std::mutex>& held) {
    held.unlock();
    Shared().wake.notify_all();
}

// The pipe side, owned by the presence thread alone.
class Ipc {
public:
    bool Connect() {
        pipe_.Close();
        bool opened = false;
        for (char digit = '0'; digit <= '9' && !opened; ++digit) opened = pipe_.Open(std::string("discord-ipc-") + digit);
        if (!opened) return false;
        const nlohmann::json hello = {{"client_id", CurrentSettings().application_id}, {"v", 1}};
        if (!WriteFrame(Handshake, hello.dump())) return Fail();
        const Core::Timings& t = Core::GetTimings();
        const int step = std::max(1, t.presence_handshake_step_ms.get());
        const int tries = std::max(1, t.presence_handshake_wait_ms.get() / step);
        bool ready = false;
        for (int i = 0; i < tries && !ready; ++i) {
            const long waiting = pipe_.Available();
            if (waiting < 0) return Fail();
            if (waiting >= 8) ready = true;
            else platform::SleepMs(step);
        }
        std::uint32_t opcode = 0;
        std::string payload;
        if (!ready || !ReadHeader(opcode, payload) || opcode != Frame) return Fail();
        return true;
    }

    // Answers what Discord sent, without blocking when nothing waits.
    void ReadFrame() {
        while (pipe_.is_open() && pipe_.Available() >= 8) {
            std::uint32_t opcode = 0;
            std::string payload;
            if (!ReadHeader(opcode, payload)) {
                pipe_.Close();
                return;
            }
            if (opcode == Ping) {
                WriteFrame(Pong, payload);
            } else if (opcode == Close) {
                pipe_.Close();
                return;
            }
        }
    }

    bool WriteFrame(std::uint32_t opcode, const std::string& payload) {
        return pipe_.is_open() && WriteIpcFrame(pipe_, opcode, payload);
    }

    bool is_open() const { return pipe_.is_open(); }
    void ClosePipe() { pipe_.Close(); }

private:
    bool Fail() {
        pipe_.Close();
        return false;
    }

    // The whole frame within the handshake's wait: a peer that sends a byte now and then keeps
    // each read short but must not hold the presence thread for ever.
    bool ReadHeader(std::uint32_t& opcode, std::string& payload) {
        return ReadIpcFrame(pipe_, opcode, payload, Core::GetTimings().presence_handshake_wait_ms.get());
    }

    platform::LocalPipe pipe_;
};

struct Snapshot {
    bool active = false;
    std::int64_t start_time = 0;
    std::string name, address, state, map;
    std::int32_t players = 0, max_players = 0;
};

// One pass: waits for a change (at most the idle wake time), then brings Discord up to date.
void Pass(Ipc& ipc, std::uint32_t pid, std::uint64_t& nonce) {
    Record& r = Shared();
    Snapshot s;
    {
        std::unique_lock<std::mutex> held(r.mutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Core::GetTimings().presence_idle_wake_ms);
        while (!r.dirty && !r.quit && std::chrono::steady_clock::now() < deadline) {
            const auto slice = std::min<std::chrono::steady_clock::duration>(
                deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(Core::GetTimings().poll_slice_ms));
            r.wake.wait_for(held, slice);
        }
        if (!r.dirty) {
            if (r.quit) return;
            held.unlock();
            ipc.ReadFrame();
            return;
        }
        r.dirty = false;
        s = Snapshot{r.active, r.start_time, r.name, r.address, r.state, r.map, r.players, r.max_players};
    }
    if (s.active) {
        if (!ipc.is_open() && !ipc.Connect()) return;
        const std::string message =
            BuildActivity(pid, s.start_time, s.name, s.address, s.state, s.map, s.players, s.max_players, nonce++);
        if (!ipc.WriteFrame(Frame, message)) {
            ipc.ClosePipe();
            return;
        }
        ipc.ReadFrame();
    } else if (ipc.is_open()) {
        const nlohmann::json clear = {{"args", {{"activity", nullptr}, {"pid", pid}}},
                                      {"cmd", "SET_ACTIVITY"},
                                      {"nonce", std::to_string(nonce++)}};
        ipc.WriteFrame(Frame, clear.dump());
        ipc.ReadFrame();
    }
}

bool Quitting() {
    Record& r = Shared();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.quit && !r.dirty;
}

void Thread() {
    Ipc ipc;
    const std::uint32_t pid = platform::CurrentProcessId();
    std::uint64_t nonce = 1;
    while (!Quitting()) {
        // The thread lives until the run's end: a failure of one pass costs that pass only.
        try {
            Pass(ipc, pid, nonce);
        } catch (const std::exception& e) {
            Log::Debug(std::string("(Presence) a presence update failed: ") + e.what());
            ipc.ClosePipe();
        } catch (...) {
            Log::Debug("(Presence) a presence update failed");
            ipc.ClosePipe();
        }
    }
}

}  // namespace

Settings ProductionSettings() {
    // The launcher's application registered with Discord, and the maker's web site.
    return Settings{"1318250642916724796", "https://korvat.gg"};
}

Settings CurrentSettings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_replaced ? *g_replaced : ProductionSettings();
}

void Start(const std::string& name, const std::string& address) {
    Record& r = Shared();
    std::unique_lock<std::mutex> held(r.mutex);
    if (!r.thread_started) {
        // Counted as started only once the thread exists, so a failed start is tried again by
        // the next join; the join itself goes on without a presence.
        try {
            StartThread(Thread);
            r.thread_started = true;
        } catch (const std::exception& e) {
            Log::Debug(std::string("(Presence) could not start the presence thread: ") + e.what());
        }
    }
    r.active = true;
    r.start_time = UnixSeconds();
    r.name = name;
    r.address = address;
    r.state = "Подключение к серверу...";
    r.map.clear();
    r.players = 0;
    r.max_players = 0;
    r.dirty = true;
    Wake(held);
}

void Stop() {
    Record& r = Shared();
    std::unique_lock<std::mutex> held(r.mutex);
    if (!r.active) return;
    r.active = false;
    r.name.clear();
    r.address.clear();
    r.state.clear();
    r.map.clear();
    r.players = 0;
    r.max_players = 0;
    r.dirty = true;
    Wake(held);
}

void SetMap(const std::string& text) {
    const std::string display = MapName(text);
    Record& r = Shared();
    std::unique_lock<std::mutex> held(r.mutex);
    if (!r.active || display == r.map) return;
    r.map = display;
    if (!display.empty()) r.state = "В игре";
    r.dirty = true;
    Wake(held);
}

void SetPlayers(std::int32_t players, std::int32_t max_players) {
    Record& r = Shared();
    std::unique_lock<std::mutex> held(r.mutex);
    if (!r.active || (players == r.players && max_players == r.max_players)) return;
    r.players = players;
    r.max_players = max_players;
    r.dirty = true;
    Wake(held);
}

void Shutdown() {
    Record& r = Shared();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        r.quit = true;
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.quit = false;
    r.thread_started = false;
}

namespace Testing {

void ReplaceSettings(const Settings& settings) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_replaced = settings;
}

void RestoreProductionSettings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_replaced.reset();
}

void SetThreadStarter(std::function<void(std::function<void()>)> starter) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_starter = std::move(starter);
}

}  // namespace Testing

}  // namespace Presence
