// Everything the shell's modules take from the application: the per-user local application
// data folder, the application's version, event emission to the front end, ending the
// application, whether a game session runs, and the managed state that commands look up.
// The desktop layer implements it with its window; tests and korvat-testkit-shell implement
// it without one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/deep_links.h"
#include "lib/managed_state.h"
#include "lib/result.h"
#include "lib/tray_service.h"
#include "lib/windows.h"

namespace lib {

// The player's answer to a question with Yes and No; Failed when none could be had (no way to
// ask, or the question was taken back).
enum class YesNo { Yes, No, Failed };

class AppContext {
public:
    virtual ~AppContext() = default;

    // The user's local application data folder as the desktop framework reports it, or the
    // framework's error text.
    virtual Result<std::filesystem::path> local_data_dir() const = 0;
    // The application's own package version ("1.4.2").
    virtual std::string version() const = 0;
    // Emits a named event with its payload to every window, the payload's members in the order
    // in which they were set. A failure comes back as its text; callers ignore it.
    virtual Result<Done> emit(const std::string& event, const nlohmann::ordered_json& payload) = 0;
    // Hands the event loop a request to end the application with `code` and returns.
    virtual void exit(int code) = 0;
    // True while a game session thread runs.
    virtual bool session_running() const = 0;
    // The state registered once at start (the sign-in state, the session state, ...).
    virtual ManagedState& managed() = 0;
    // The application's windows and its tray; null where the program has none (headless).
    virtual WindowTable* windows() { return nullptr; }
    virtual TrayService* tray() { return nullptr; }
    // The deep-link service; null where the program has none.
    virtual DeepLinks* deep_links() { return nullptr; }
    // Asks the player a question with Yes and No outside any window, in front of the others,
    // and blocks the calling thread (never the user-interface thread) until it is answered;
    // taken back (Failed) once `cancelled` answers true or the application ends. Without a
    // dialog of the program's own, the system's message box (none on POSIX: Failed).
    virtual YesNo ask_yes_no(const std::string& caption, const std::string& text,
                             const std::function<bool()>& cancelled);
};

// The version this build carries, the same text as in the user agent.
const char* build_version();

}  // namespace lib
