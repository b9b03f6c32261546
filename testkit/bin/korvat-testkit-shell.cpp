// korvat-testkit-shell: the shell's front-end commands without a window, for tests and the
// whole-program checks. It sets the shell's test seams from its options, runs the program's
// set-up (managed state), then reads one JSON object a line on standard input:
//
//   {"id": N, "cmd": NAME, "args": {...}}
//
// and runs each command as the dispatcher does (asynchronous commands side by side). It prints
// one JSON line per answer, {"id": N, "ok": true, "result": ...} or {"id": N, "ok": false,
// "error": ...}, and one line per event the shell emits, {"event": NAME, "payload": ...}, in
// emission order. At the end of input it waits for the running commands and exits 0 (or with
// the code of an exit the application asked for).
//
//   korvat-testkit-shell [--directory-url URL] [--cacert FILE] [--data-dir DIR]
//                        [--refresh-prefix TEXT] [--permit-issuer URL]
//                        [--permit-signer KID=PUBLICKEY]... [--timing NAME=MS]...
//                        [--session-timing NAME=MS]... [--record-opener FILE]
//                        [--pipe-folder DIR] [--discord-presence CYCLE_MS]
//                        [--presence-handshake-ms MS]
//
// The directory, the permit issuer and signers and the core's timings are set once for the
// process, so every session of the core that the runner starts has them. --timing takes the
// names of the core's timings record (as korvat-testkit-launcher does), --session-timing those
// of the session bridge's waits (previous_session_ms, stop_ms, wait_step_ms). At the end of the
// input a session that still runs is stopped before the runner exits. --record-opener FILE
// appends what the desktop would open to FILE, one a line, instead of opening it. --pipe-folder
// is where local pipes (Discord's) are looked for; --discord-presence starts the shell's
// presence thread with that cycle. The runner-only command testkit_session_flag {"wanted"} sets
// whether a session is wanted.
//
// --data-dir is the local application data folder: the shell's "Korvat" folder, its
// interface.log (in place of LOCALAPPDATA) and the credential store (DIR/korvat/credentials)
// live under it.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/timings.h"
#include "directory/settings_testing.h"
#include "directory/testing.h"
#include "discord/shell_presence.h"
#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "platform/credentials.h"
#include "platform/file.h"
#include "platform/local_pipe.h"
#include "platform/process.h"
#include "session/session_flag.h"
#include "session/session_timings.h"

namespace {

struct Seams {
    Directory::Settings settings = Directory::ProductionSettings();
    bool presence = false;
    bool signers_given = false;
    std::filesystem::path data_dir;
};

[[noreturn]] void bad_value(const std::string& option, const std::string& value) {
    std::fprintf(stderr, "korvat-testkit-shell: bad value for %s: %s\n", option.c_str(), value.c_str());
    std::exit(64);
}

std::pair<std::string, int> name_and_ms(const std::string& option, const std::string& pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) bad_value(option, pair);
    try {
        return {pair.substr(0, eq), std::stoi(pair.substr(eq + 1))};
    } catch (...) {
        bad_value(option, pair);
    }
}

// The core's waits that a run against the doubles may shorten.
void core_timing(const std::string& pair) {
    const auto [name, ms] = name_and_ms("--timing", pair);
    static const std::map<std::string, int Core::Timings::*> fields = {
        {"handshake_silence_ms", &Core::Timings::handshake_silence_ms},
        {"join_reply_slice_ms", &Core::Timings::join_reply_slice_ms},
        {"game_quick_quit_ms", &Core::Timings::game_quick_quit_ms},
        {"game_copy_successor_ms", &Core::Timings::game_copy_successor_ms},
        {"content_stall_ms", &Core::Timings::content_stall_ms},
        {"join_hold_keepalive_ms", &Core::Timings::join_hold_keepalive_ms},
        {"join_hold_timeout_ms", &Core::Timings::join_hold_timeout_ms},
        {"presence_handshake_wait_ms", &Core::Timings::presence_handshake_wait_ms},
    };
    const auto field = fields.find(name);
    if (field == fields.end()) bad_value("--timing", pair);
    Core::MutableTimings().*(field->second) = ms;
}

// What the desktop would open (a folder, a link) is appended to the file, one a line, and
// taken as opened.
void record_opener(const std::filesystem::path& file) {
    platform::SetUrlOpener([file](const std::string& target) {
        platform::AppendToFileOnce(file, target + "\n");
        return 42;
    });
}

void session_timing(const std::string& pair) {
    const auto [name, ms] = name_and_ms("--session-timing", pair);
    auto& t = session::session_timings();
    if (name == "previous_session_ms") t.previous_session_ms = ms;
    else if (name == "stop_ms") t.stop_ms = ms;
    else if (name == "wait_step_ms") t.wait_step_ms = ms;
    else bad_value("--session-timing", pair);
}

// One entry per option that takes a value; later modules add theirs here.
const std::map<std::string, std::function<void(Seams&, const std::string&)>>& options() {
    static const std::map<std::string, std::function<void(Seams&, const std::string&)>> table = {
        {"--directory-url", [](Seams& s, const std::string& v) { s.settings.base_url = v; }},
        {"--refresh-prefix", [](Seams& s, const std::string& v) { s.settings.refresh_token_prefix = v; }},
        {"--cacert", [](Seams&, const std::string& v) { lib::testing::set_ca_file(v); }},
        {"--data-dir", [](Seams& s, const std::string& v) { s.data_dir = v; }},
        {"--permit-issuer", [](Seams& s, const std::string& v) { s.settings.issuer = v; }},
        {"--permit-signer", [](Seams& s, const std::string& v) {
             const auto eq = v.find('=');
             if (eq == std::string::npos) bad_value("--permit-signer", v);
             if (!std::exchange(s.signers_given, true)) s.settings.permit_signers.clear();
             s.settings.permit_signers[v.substr(0, eq)] = v.substr(eq + 1);
         }},
        {"--timing", [](Seams&, const std::string& v) { core_timing(v); }},
        {"--record-opener", [](Seams&, const std::string& v) { record_opener(v); }},
        {"--pipe-folder", [](Seams&, const std::string& v) { platform::SetLocalPipeFolderForTesting(v); }},
        {"--discord-presence", [](Seams& s, const std::string& v) {
             s.presence = true;
             discord::presence_timings().cycle_ms = name_and_ms("--discord-presence", "cycle=" + v).second;
         }},
        {"--presence-handshake-ms", [](Seams&, const std::string& v) {
             discord::presence_timings().handshake_wait_ms = name_and_ms("--presence-handshake-ms", "wait=" + v).second;
         }},
        {"--session-timing", [](Seams&, const std::string& v) { session_timing(v); }},
    };
    return table;
}

class Output {
public:
    void line(const nlohmann::ordered_json& value) {
        std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard<std::mutex> lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

nlohmann::ordered_json answer_line(const nlohmann::json& id, const lib::CommandAnswer& answer) {
    nlohmann::ordered_json out;
    out["id"] = id;
    out["ok"] = answer.ok();
    if (answer.ok()) out["result"] = answer.value();
    else out["error"] = answer.error();
    return out;
}

// A command of the runner alone, for checks of the runner itself: emits one event per name of
// "events" (payload: its index), then answers the number of events.
lib::CommandAnswer emit_events(lib::Invocation& call) {
    const nlohmann::json& names = call.args().value("events", nlohmann::json::array());
    int index = 0;
    for (const auto& name : names) {
        if (name.is_string()) (void)call.app().emit(name.get<std::string>(), index++);
    }
    return nlohmann::ordered_json(index);
}
const lib::CommandRegistration kEmitEvents{"testkit_emit_events", lib::CommandKind::Async, &emit_events};

// Sets whether a game session is wanted, as session_start and the session's end do, for checks
// of what follows the flag alone (the presence).
lib::CommandAnswer session_flag(lib::Invocation& call) {
    session::set_session_flag(call.boolean("wanted"));
    return nlohmann::ordered_json();
}
const lib::CommandRegistration kSessionFlag{"testkit_session_flag", lib::CommandKind::Sync, &session_flag};

}  // namespace

int main(int argc, char** argv) {
    Seams seams;
    for (int i = 1; i < argc; ++i) {
        auto option = options().find(argv[i]);
        if (option == options().end() || i + 1 >= argc) {
            std::fprintf(stderr, "korvat-testkit-shell: unknown option or missing value: %s\n", argv[i]);
            return 64;
        }
        option->second(seams, argv[++i]);
    }
    Directory::Testing::ReplaceSettings(seams.settings);
    directory::testing::reset_base_url();
    if (!seams.data_dir.empty()) {
        lib::testing::set_local_app_data(seams.data_dir);
        platform::SetCredentialFolderForTests(seams.data_dir / "korvat" / "credentials");
    }

    Output out;
    lib::HeadlessApp app(seams.data_dir, [&out](const std::string& event, const nlohmann::json& payload) {
        nlohmann::ordered_json line;
        line["event"] = event;
        line["payload"] = payload;
        out.line(line);
    });
    lib::run_setups(app);
    std::optional<discord::PresenceThread> presence;
    if (seams.presence) presence.emplace();

    {
        lib::Dispatcher dispatcher(app);
        std::string text;
        while (std::getline(std::cin, text)) {
            if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
            nlohmann::json request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
            nlohmann::json id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json();
            if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
                (request.contains("args") && !request["args"].is_object())) {
                out.line(answer_line(id, lib::fail(nlohmann::json("a request line is {\"id\", \"cmd\", \"args\"}"))));
                continue;
            }
            nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
            dispatcher.invoke(request["cmd"].get<std::string>(), std::move(args),
                              [&out, id](lib::CommandAnswer answer) { out.line(answer_line(id, answer)); });
        }
        dispatcher.wait_idle();
        // A session thread still running would outlive the application it reports to.
        dispatcher.invoke("session_stop", nlohmann::json::object(), [](lib::CommandAnswer) {});
        dispatcher.wait_idle();
    }
    return app.exit_code().value_or(0);
}
