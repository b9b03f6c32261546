// The core's two callbacks and the handlers of the last started session behind them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "lib/app_context.h"
#include "session/log_tail.h"

namespace session {

using TextHandler = std::function<void(const std::string& text)>;

// Replace the handler of the status or the log slot; a call in progress finishes first.
void install_status_handler(TextHandler handler);
void install_log_handler(TextHandler handler);

// The functions handed to core_set_sinks: a text as UTF-8 (invalid sequences replaced), given to
// the slot's handler under the slot's lock; dropped while the slot is empty.
void core_state_sink(const char* text);
void core_log_sink(const char* text);

// The status handler's work: a readable state message becomes one "session-status" event.
void emit_session_status(lib::AppContext& app, const std::string& session_id, const std::string& message);
// The event payload of a state message; nullopt when the message is unreadable.
std::optional<nlohmann::ordered_json> status_payload(const std::string& session_id, const std::string& message);

}  // namespace session
