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
//   korvat-testkit-shell [SEAM OPTION VALUE]...   (the options of testkit/shell_seams/shell_seams.h)
//
// The directory, the permit issuer and signers and the core's timings are set once for the
// process, so every session of the core that the runner starts has them. --timing takes the
// names of the core's timings record (as korvat-testkit-launcher does), --session-timing those
// of the session bridge's waits (previous_session_ms, stop_ms, wait_step_ms), --game-window-timing
// those of the game window watch (poll_period_ms, give_up_ms). At the end of the input a session
// that still runs is stopped, a game window watch and the update threads ended, by the
// application's ending step (entry::end_application) before the runner exits. --record-opener FILE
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
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "discord/shell_presence.h"
#include "dispatch/invoke_handler.h"
#include "entry/exit_app.h"
#include "game_window/watch.h"
#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/raw_json.h"
#include "lib/setup.h"
#include "lib/strict_json.h"
#include "platform/census.h"
#include "platform/std_streams.h"
#include "session/session_flag.h"
#include "shell_seams.h"
#include "update/start_confirmation.h"

namespace {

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
    testkit::ShellSeams seams;
    seams.program = "korvat-testkit-shell";
    seams.print = print_line;
    for (int i = 1; i < argc; ++i) {
        if (!testkit::take_shell_seam(seams, i, argc, argv)) {
            std::fprintf(stderr, "korvat-testkit-shell: unknown option: %s\n", argv[i]);
            return 64;
        }
    }
    testkit::apply_shell_seams(seams);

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
            // Bounded as the page's calls are: a request's id and args are copied into the
            // answer and the command, and nlohmann copies once a level.
            nlohmann::json request = lib::json::parse_bounded(text);
            nlohmann::json id = request.is_object() && request.contains("id") ? std::move(request["id"]) : nlohmann::json();
            if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string() ||
                (request.contains("args") && !request["args"].is_object())) {
                out.line(answer_line(id, lib::fail(nlohmann::json("a request line is {\"id\", \"cmd\", \"args\"}"))));
                continue;
            }
            nlohmann::json args = request.contains("args") ? std::move(request["args"]) : nlohmann::json::object();
            const std::string name = request["cmd"].get<std::string>();
            auto respond = [&out, id](lib::CommandAnswer answer) { out.line(answer_line(id, answer)); };
            // The application's commands go through the window's own handler; the runner's
            // testkit_* commands straight to the dispatcher, which answers any other name.
            if (!dispatch::invoke_handler(dispatcher, name, args, respond, {}))
                dispatcher.invoke(name, std::move(args), respond);
        }
        dispatcher.wait_idle();
        // The application's ending step, as the desktop program runs it: nothing that runs may
        // outlive the application it reports to (a session thread, a game window watcher, an
        // update thread), and the commands are cancelled and waited for after it.
        entry::end_application(app);
        if (!game_window::end_watches(10000)) std::fprintf(stderr, "korvat-testkit-shell: a game window watch did not end\n");
        dispatcher.stop_all();
        dispatcher.wait_idle();
    }
    return app.exit_code().value_or(0);
}
