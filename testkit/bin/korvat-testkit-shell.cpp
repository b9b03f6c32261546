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
//                        [--refresh-prefix TEXT] [--update-keys FILE]
//                        [--update-timings lookup=MS,connect=MS,read=MS,restart=MS,watchdog=MS]
//                        [--installer-runner PROGRAM] [--rollback-answer yes|no|fail]
//                        [--process-filter same-path|under:DIR] [--permit-issuer URL]
//                        [--permit-signer KID=PUBLICKEY]... [--timing NAME=MS]...
//                        [--session-timing NAME=MS]... [--record-opener FILE]
//                        [--pipe-folder DIR] [--discord-presence CYCLE_MS]
//                        [--presence-handshake-ms MS] [--game-window-timing NAME=MS]...
//
// The directory, the permit issuer and signers and the core's timings are set once for the
// process, so every session of the core that the runner starts has them. --timing takes the
// names of the core's timings record (as korvat-testkit-launcher does), --session-timing those
// of the session bridge's waits (previous_session_ms, stop_ms, wait_step_ms), --game-window-timing
// those of the game window watch (poll_period_ms, give_up_ms). At the end of the input a session
// that still runs is stopped, and a game window watch ended, before the runner exits. --record-opener FILE
// appends what the desktop would open to FILE, one a line, instead of opening it. --pipe-folder
// is where local pipes (Discord's) are looked for; --discord-presence starts the shell's
// presence thread with that cycle. The runner-only command testkit_session_flag {"wanted"} sets
// whether a session is wanted; testkit_command_names lists every registered command;
// testkit_census answers what the runner's process holds, {"files": open descriptors,
// "threads": threads, "names": what each open file is}, for checks that many sessions in a row
// leave it as one did.
//
// Besides the answers and events it prints {"exit": code} when the shell asks the application
// to end, and {"prompt": {...}} for each rollback question (answered as --rollback-answer says).
// The runner-only command testkit_record_update_start runs the set-up's post-update
// bookkeeping. The application's commands reach the dispatcher through the same handler as the
// window's page (dispatch::invoke_handler); the runner's own testkit_* commands go to it directly.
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
#include "dispatch/invoke_handler.h"
#include "game_window/watch.h"
#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/raw_json.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "platform/census.h"
#include "platform/credentials.h"
#include "platform/file.h"
#include "platform/local_pipe.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "session/session_flag.h"
#include "session/session_timings.h"
#include "update/start_confirmation.h"
#include "update/testing.h"
#include "update/timings.h"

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
    static const std::map<std::string, Core::Timing Core::Timings::*> fields = {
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

void game_window_timing(const std::string& pair) {
    const auto [name, ms] = name_and_ms("--game-window-timing", pair);
    auto& t = game_window::watch_timings();
    if (name == "poll_period_ms") t.poll_period_ms = ms;
    else if (name == "give_up_ms" && ms >= 0) t.give_up_ms = static_cast<std::uint64_t>(ms);
    else bad_value("--game-window-timing", pair);
}

std::string read_text(const std::string& path) {
    std::string text;
    if (!platform::ReadWholeFile(path, text)) throw std::runtime_error("cannot read " + path);
    return text;
}

// "name=ms,name=ms" over the self-update's timings.
update::Timings parse_timings(const std::string& text) {
    update::Timings t;
    const std::map<std::string, int*> fields = {
        {"lookup", &t.release_lookup_total_ms}, {"connect", &t.download_connect_ms}, {"read", &t.download_read_ms},
        {"restart", &t.restart_delay_ms},       {"watchdog", &t.start_watchdog_ms}};
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto eq = item.find('=');
        auto f = eq == std::string::npos ? fields.end() : fields.find(item.substr(0, eq));
        if (f == fields.end()) throw std::runtime_error("unknown timing " + item);
        *f->second = std::stoi(item.substr(eq + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return t;
}

class Output;
Output& output();
void print_line(const nlohmann::ordered_json& value);

// Answers the rollback question as told ("yes", "no", "fail") and prints it as a line
// {"prompt": {"caption", "text", "answer"}}.
class ToldPrompter : public update::RollbackPrompter {
public:
    explicit ToldPrompter(Answer answer) : answer_(answer) {}
    Answer ask(const std::string& caption, const std::string& text) override {
        const char* told = answer_ == Answer::Yes ? "yes" : answer_ == Answer::No ? "no" : "fail";
        print_line({{"prompt", {{"caption", caption}, {"text", text}, {"answer", told}}}});
        return answer_;
    }

private:
    Answer answer_;
};

void set_rollback_answer(const std::string& v) {
    using A = update::RollbackPrompter::Answer;
    if (v != "yes" && v != "no" && v != "fail") throw std::runtime_error("--rollback-answer yes|no|fail");
    update::testing::set_rollback_prompter(std::make_shared<ToldPrompter>(v == "yes" ? A::Yes : v == "no" ? A::No : A::Failed));
}

// "same-path": the process list shows only copies of this very program file, so that runners
// of tests that run side by side do not count as a second launcher window. "under:DIR": only
// programs whose file lies in DIR or below, so that the stand-in games of other tests do not
// count as the game.
void set_process_filter(const std::string& v) {
    if (v == "same-path") {
        const std::filesystem::path own = platform::ExecutablePath();
        platform::SetProcessListFilter([own](const platform::ProcessInfo& p) { return p.image_path == own; });
        return;
    }
    const std::string under = "under:";
    if (v.rfind(under, 0) != 0 || v.size() == under.size())
        throw std::runtime_error("--process-filter same-path|under:DIR");
    const std::filesystem::path folder = std::filesystem::weakly_canonical(v.substr(under.size()));
    platform::SetProcessListFilter([folder](const platform::ProcessInfo& p) {
        const auto relative = p.image_path.lexically_relative(folder);
        return !p.image_path.empty() && !relative.empty() && *relative.begin() != "..";
    });
}

// One entry per option that takes a value; later modules add theirs here.
const std::map<std::string, std::function<void(Seams&, const std::string&)>>& options() {
    static const std::map<std::string, std::function<void(Seams&, const std::string&)>> table = {
        {"--directory-url", [](Seams& s, const std::string& v) { s.settings.base_url = v; }},
        {"--refresh-prefix", [](Seams& s, const std::string& v) { s.settings.refresh_token_prefix = v; }},
        {"--cacert", [](Seams&, const std::string& v) { lib::testing::set_ca_file(v); }},
        {"--data-dir", [](Seams& s, const std::string& v) { s.data_dir = v; }},
        {"--update-keys", [](Seams&, const std::string& v) { update::testing::set_trusted_key_list(read_text(v)); }},
        {"--update-timings", [](Seams&, const std::string& v) { update::testing::set_timings(parse_timings(v)); }},
        {"--installer-runner", [](Seams&, const std::string& v) { update::testing::set_installer_runner(v); }},
        {"--rollback-answer", [](Seams&, const std::string& v) { set_rollback_answer(v); }},
        {"--process-filter", [](Seams&, const std::string& v) { set_process_filter(v); }},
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
        {"--game-window-timing", [](Seams&, const std::string& v) { game_window_timing(v); }},
    };
    return table;
}

class Output {
public:
    void line(const nlohmann::ordered_json& value) {
        // Raw texts of an answer (the server list) are written as they came.
        std::string text = lib::json::write_answer(value);
        std::lock_guard<std::mutex> lock(mutex_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

Output& output() {
    static Output out;
    return out;
}
void print_line(const nlohmann::ordered_json& value) { output().line(value); }

// The application of the runner: an exit that the shell asks for is also printed, as a line
// {"exit": code}, when it is asked.
class RunnerApp : public lib::HeadlessApp {
public:
    using lib::HeadlessApp::HeadlessApp;
    void exit(int code) override {
        lib::HeadlessApp::exit(code);
        print_line({{"exit", code}});
    }
};

// Runs the set-up's bookkeeping after a self-update, as the desktop set-up does at start.
lib::CommandAnswer record_update_start(lib::Invocation& call) {
    update::record_update_start(call.app());
    return nlohmann::ordered_json(nullptr);
}
const lib::CommandRegistration kRecordStart{"testkit_record_update_start", lib::CommandKind::Sync, &record_update_start};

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

// Answered on the reading thread, so that the count holds no thread of its own.
lib::CommandAnswer census(lib::Invocation&) {
    nlohmann::ordered_json out;
    out["files"] = platform::OpenFileCount();
    out["threads"] = platform::ThreadCount();
    out["names"] = platform::OpenFileNames();
    return out;
}
const lib::CommandRegistration kCensus{"testkit_census", lib::CommandKind::Sync, &census};

// Every command name the runner's registry holds, in byte order: the application's and the
// runner's own.
lib::CommandAnswer command_names(lib::Invocation&) {
    return nlohmann::ordered_json(lib::CommandRegistry::global().names());
}
const lib::CommandRegistration kNames{"testkit_command_names", lib::CommandKind::Sync, &command_names};

}  // namespace

int main(int argc, char** argv) {
    // The lines go out as the shell made them: raw items from the service keep their own bytes.
    platform::UseBinaryStandardStreams();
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

    Output& out = output();
    RunnerApp app(seams.data_dir, [&out](const std::string& event, const nlohmann::ordered_json& payload) {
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
            const std::string name = request["cmd"].get<std::string>();
            auto respond = [&out, id](lib::CommandAnswer answer) { out.line(answer_line(id, answer)); };
            // The application's commands go through the window's own handler; the runner's
            // testkit_* commands straight to the dispatcher, which answers any other name.
            if (!dispatch::invoke_handler(dispatcher, name, args, respond, {}))
                dispatcher.invoke(name, std::move(args), respond);
        }
        dispatcher.wait_idle();
        // A session thread still running would outlive the application it reports to.
        dispatcher.invoke("session_stop", nlohmann::json::object(), [](lib::CommandAnswer) {});
        dispatcher.wait_idle();
        // So would a watcher of the game's window.
        if (!game_window::end_watches(10000)) std::fprintf(stderr, "korvat-testkit-shell: a game window watch did not end\n");
    }
    return app.exit_code().value_or(0);
}
