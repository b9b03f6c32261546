/*
 * Keeps one mutex-guarded record of the session's state and sends it to the state sink as JSON.
 * Set and SetQueue each change their own fields, copy the whole record under the state lock and
 * publish that copy, so a state change still carries the queue and a queue change still carries
 * the state. The server text lives in the same record but stays out of the message; it goes to the
 * current session as its map.
 */
#include "base/ui_state.h"

#include <atomic>
#include <mutex>

#include "base/end.h"
#include "base/session_calls.h"
#include "base/session_state.h"
#include "base/text.h"

namespace UiState {
namespace {

struct Record {
    std::uint8_t code = Idle;
    std::string detail;
    std::uint16_t position = 0;
    std::uint16_t total = 0;
    std::string note;
    std::string server_text;
};

std::mutex g_state_mutex;
Record g_state;
// Storing and publishing happen under this lock (the state lock only around the store), so
// two threads' changes reach the sink in the order in which they were stored. It is recursive
// because a sink may end the run (core_stop), whose closers set the state again on the same
// thread; that nested change is stored after the one being published, so the order holds.
std::recursive_mutex g_publish_mutex;


// Takes a copy, so the state lock is free while the sink runs and the sink may call Get or Set.
void PublishSnapshot(const Record& snapshot) {
    Publish(snapshot.code, snapshot.detail, snapshot.position, snapshot.total, snapshot.note);
}

}  // namespace

const char* CodeName(std::uint8_t code) {
    static const char* names[] = {"idle", "loading", "done", "connect_failed", "disconnected",
                                  "reconnecting", "udp_down", "udp_up"};
    // The names stand in the order of the Code values, so a new code needs both a name at its
    // index and a higher bound here.
    return code < 8 ? names[code] : "unknown";
}

std::string BuildMessage(std::uint8_t code, const std::string& detail, std::uint16_t position,
                         std::uint16_t total, const std::string& note) {
    std::string out = "{\"state\":" + JsonEscape(CodeName(code)) + ",\"detail\":" + JsonEscape(detail);
    // Position 0 means not queued: total and note are then left out too, as in
    // {"state":"loading","detail":"x"}.
    if (position != 0) {
        out += ",\"queue\":{\"position\":" + std::to_string(position) + ",\"total\":" + std::to_string(total) +
               ",\"note\":" + JsonEscape(note) + "}";
    }
    out += "}";
    return out;
}

void Publish(std::uint8_t code, const std::string& detail, std::uint16_t position, std::uint16_t total,
             const std::string& note) {
    const std::string message = BuildMessage(code, detail, position, total, note);
    // The pointer refers to the local string and is valid only until this function returns.
    Core::EmitState(message.c_str());
}

void Set(std::uint8_t code, const std::string& detail) {
    std::lock_guard<std::recursive_mutex> order(g_publish_mutex);
    Record snapshot;
    {
        std::lock_guard<std::mutex> lock(g_state_mutex);
        g_state.code = code;
        g_state.detail = detail;
        snapshot = g_state;
    }
    PublishSnapshot(snapshot);
}

void SetDisconnected(const std::string& detail) { Set(Disconnected, detail); }

void SetQueue(std::uint16_t position, std::uint16_t total, const std::string& note) {
    std::lock_guard<std::recursive_mutex> order(g_publish_mutex);
    Record snapshot;
    {
        std::lock_guard<std::mutex> lock(g_state_mutex);
        g_state.position = position;
        g_state.total = total;
        g_state.note = note;
        snapshot = g_state;
    }
    PublishSnapshot(snapshot);
}

void ClearQueue() {
    // Nothing is published here; the emptied queue shows with the next Set or SetQueue.
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_state.position = 0;
    g_state.total = 0;
    g_state.note.clear();
}

std::uint8_t Get(std::string& detail) {
    // Code and detail are read under one lock, so both belong to the same stored state.
    std::lock_guard<std::mutex> lock(g_state_mutex);
    detail = g_state.detail;
    return g_state.code;
}

void SetServerText(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(g_state_mutex);
        g_state.server_text = text;
    }
    Core::CurrentSession().SetMap(text);
}

std::string ServerText() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_state.server_text;
}

// The state mutex is not recursive and Set locks it again, so the inner block must release it
// before Set is called.
void ResetSession() {
    {
        std::lock_guard<std::mutex> lock(g_state_mutex);
        g_state.server_text.clear();
    }
    Core::CurrentSession().SetMap(std::string{});
    Set(Idle, "");
    Session::ForgetGameNames();
}


}  // namespace UiState

std::string JsonEscape(const std::string& raw) {
    // Cleaning comes first, so the loop can copy bytes from 0x80 up unchanged.
    const std::string text = SanitizeUtf8(raw);
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    // The loop variable must be unsigned: as a signed char, a UTF-8 byte such as 0xC3 would be
    // negative, count as below 0x20 and turn into a blank. Control characters without a case of
    // their own do become blanks, since JSON forbids them raw.
    for (unsigned char c : text) {
        switch (c) {
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out += c < 0x20 ? ' ' : static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}
