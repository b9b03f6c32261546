// The commands whose whole body runs at once on the calling thread: log_dir, directory_base,
// close_main_window, quit, set_start_with_windows and trust_server_certificate.
#include <cerrno>

#include "common/text.h"
#include "common/utf8.h"
#include "directory/base_url.h"
#include "entry/exit_app.h"
#include "lib/commands.h"
#include "lib/helper_dir.h"
#include "lib/interface_log.h"
#include "lib/path_argument.h"
#include "lib/text.h"
#include "platform/autostart.h"
#include "platform/file.h"
#include "platform/process.h"
#include "session/cache_folder.h"
#include "shell_commands/known_servers_pin.h"

namespace shell_commands {
namespace {

constexpr const char* kAutostartName = "Korvat";

lib::CommandAnswer error(const std::string& text) { return lib::fail(nlohmann::json(text)); }

lib::CommandAnswer log_dir_command(lib::Invocation& call) {
    auto helper = lib::helper_dir(call.app());
    if (!helper) return error(helper.error());
    const auto logs = helper.value() / "logs";
    if (auto made = lib::create_folder(logs); !made) return error(made.error());
    return nlohmann::ordered_json(lib::path_text(logs));
}

lib::CommandAnswer directory_base_command(lib::Invocation&) { return nlohmann::ordered_json(directory::base_url()); }

lib::CommandAnswer close_main_window_command(lib::Invocation& call) {
    lib::WindowTable* windows = call.app().windows();
    std::shared_ptr<lib::Window> window =
        windows && !call.caller_window().empty() ? windows->find(call.caller_window()) : nullptr;
    if (!window || !window->has_own_webview())
        return error("the calling window is not a window made together with its web view");
    // The last window's end ends the application: its ending step runs before it.
    entry::end_application(call.app());
    if (auto destroyed = window->destroy(); !destroyed) return error(destroyed.error());
    return nlohmann::ordered_json();
}

// A reason that the page gives for the end, as one line of interface.log: its first code points
// only, control characters (a line feed among them) as blanks, so that it cannot forge lines.
std::string log_line_of(const std::string& text) {
    constexpr std::size_t kMostCodePoints = 400;
    std::string out;
    std::size_t at = 0, count = 0;
    while (at < text.size() && count++ < kMostCodePoints) {
        const std::size_t from = at;
        const long code_point = common::decode_utf8(text, at);
        if (code_point < 0) out += "\xEF\xBF\xBD";
        else if (common::is_unicode_control(code_point)) out += ' ';
        else out.append(text, from, at - from);
    }
    return out;
}

lib::CommandAnswer quit_command(lib::Invocation& call) {
    // The bridge script says why it ends when the host did not ask it to (a link it cannot use,
    // a host that went away): without the line the program would end without a trace.
    if (auto reason = call.optional_text("reason"); reason && !lib::is_blank(*reason))
        lib::append_interface_log("[bridge] the bridge ended: " + log_line_of(*reason));
    entry::exit_app(call.app(), 0);
    return nlohmann::ordered_json();
}

lib::CommandAnswer set_start_with_windows_command(lib::Invocation& call) {
    const bool enable = call.boolean("enable");
    if (!enable) {
        const auto removed = platform::DisableAutostart(kAutostartName);
        if (removed.ok()) return nlohmann::ordered_json();
        const char* what = removed.failed == platform::AutostartStep::Open ? "cannot open startup settings: "
                                                                           : "cannot disable startup: ";
        return error(what + platform::SystemErrorText(removed.error));
    }
    const auto program = platform::ExecutablePath();
    if (program.empty()) return error("cannot locate myself: " + platform::SystemErrorText(ENOENT));
    const auto set = platform::EnableAutostart(kAutostartName, program);
    if (set.ok()) return nlohmann::ordered_json();
    const char* what =
        set.failed == platform::AutostartStep::Open ? "cannot open startup settings: " : "cannot enable startup: ";
    return error(what + platform::SystemErrorText(set.error));
}

lib::CommandAnswer trust_server_certificate_command(lib::Invocation& call) {
    const std::string host = call.text("host");
    const std::string fingerprint = call.text("fingerprint");
    auto cache = session::resolve_cache_dir(call.app());
    if (!cache) return error(cache.error());
    const auto fp = normalized_fingerprint(fingerprint);
    if (!fp) return error("not a SHA-256 fingerprint");
    if (!is_server_address(host)) return error("not a server address");
    if (auto pinned = pin_server_certificate(cache.value(), host, *fp); !pinned) return error(pinned.error());
    return nlohmann::ordered_json();
}

const lib::CommandRegistration kLogDir{"log_dir", lib::CommandKind::Sync, &log_dir_command};
const lib::CommandRegistration kBase{"directory_base", lib::CommandKind::Sync, &directory_base_command};
const lib::CommandRegistration kClose{"close_main_window", lib::CommandKind::Sync, &close_main_window_command};
const lib::CommandRegistration kQuit{"quit", lib::CommandKind::Sync, &quit_command};
const lib::CommandRegistration kStartup{"set_start_with_windows", lib::CommandKind::Sync,
                                        &set_start_with_windows_command};
const lib::CommandRegistration kTrust{"trust_server_certificate", lib::CommandKind::Sync,
                                      &trust_server_certificate_command};

}  // namespace
}  // namespace shell_commands
