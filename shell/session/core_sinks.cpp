/*
 * Passes the core's status and log texts to whichever handlers are installed, and turns state
 * messages into events. Each of the two slots pairs a handler with its own mutex, so a slow log
 * handler does not hold up status messages. Texts enter through the sinks and reach the handler
 * through call(); emit_session_status then forwards what status_payload can read. Handlers run
 * under their slot's lock and therefore must not install a handler into the same slot.
 */
#include "session/core_sinks.h"

#include <cstdint>
#include <mutex>

#include "common/utf8.h"
#include "lib/strict_json.h"

namespace session {
namespace {

struct HandlerSlot {
    std::mutex mutex;
    TextHandler handler;
};

// The slot is a local static: it is built on first use, and the language makes that first use
// thread-safe even when the core calls from its own thread.
HandlerSlot& status_slot() {
    static HandlerSlot slot;
    return slot;
}

HandlerSlot& log_slot() {
    static HandlerSlot slot;
    return slot;
}

void install(HandlerSlot& slot, TextHandler handler) {
    TextHandler old;
    {
        std::lock_guard<std::mutex> lock(slot.mutex);
        // Waits for the mutex that call() holds while a handler runs, so once install returns, the
        // old handler is neither running nor called again.
        old = std::exchange(slot.handler, std::move(handler));
    }
    // The previous session's handler (and what it holds) is released outside the slot's lock.
}

// With noexcept, an exception that got past the catch would end the process, so the copy, the lock
// and the handler all sit inside the try. A null text is ignored.
void call(HandlerSlot& slot, const char* text) noexcept {
    if (text == nullptr) return;
    try {
        const std::string line = common::sanitize_utf8(text);
        std::lock_guard<std::mutex> lock(slot.mutex);
        if (slot.handler) slot.handler(line);
    } catch (...) {
        // The core's thread must not see a failure of ours (the copy of the text included).
    }
}

// "state" and "detail" must be texts when present: a null there makes the message unreadable,
// which the reader's null-as-absent rule would let through.
bool null_member(const nlohmann::json& value, const char* name) {
    return value.is_object() && value.contains(name) && value[name].is_null();
}

}  // namespace

void install_status_handler(TextHandler handler) { install(status_slot(), std::move(handler)); }
void install_log_handler(TextHandler handler) { install(log_slot(), std::move(handler)); }

void core_state_sink(const char* text) { call(status_slot(), text); }
void core_log_sink(const char* text) { call(log_slot(), text); }

// Missing state or detail become empty texts, but a member of the wrong type rejects the whole
// message.
std::optional<nlohmann::ordered_json> status_payload(const std::string& session_id, const std::string& message) {
    auto parsed = lib::json::parse_strict(message);
    if (!parsed || !parsed.value().is_object()) return std::nullopt;
    const nlohmann::json& value = parsed.value();
    if (null_member(value, "state") || null_member(value, "detail")) return std::nullopt;
    lib::json::RecordReader reader(value);
    const std::string state = reader.optional_text("state").value_or("");
    const std::string detail = reader.optional_text("detail").value_or("");
    const auto queue = reader.optional_value("queue");
    if (!reader.ok()) return std::nullopt;
    nlohmann::ordered_json payload;
    payload["sessionId"] = session_id;
    payload["state"] = state;
    payload["detail"] = detail;
    if (queue) {
        if (!queue->is_object() || null_member(*queue, "note")) return std::nullopt;
        lib::json::RecordReader place(*queue);
        const std::uint64_t position = place.u64("position");
        const std::uint64_t total = place.u64("total");
        const std::string note = place.optional_text("note").value_or("");
        // Both numbers must fit in 32 bits: 4294967295 passes, 4294967296 drops the whole message
        // and not just its queue part.
        if (!place.ok() || position > UINT32_MAX || total > UINT32_MAX) return std::nullopt;
        payload["queue"] = nlohmann::ordered_json{{"position", position}, {"total", total}, {"note", note}};
    }
    return payload;
}

// An unreadable message is dropped without an event, and the result of emit is ignored.
void emit_session_status(lib::AppContext& app, const std::string& session_id, const std::string& message) {
    auto payload = status_payload(session_id, message);
    if (payload) (void)app.emit("session-status", *payload);
}

}  // namespace session
