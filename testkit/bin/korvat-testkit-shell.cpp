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
//                        [--refresh-prefix TEXT]
//
// --data-dir is the local application data folder: the shell's "Korvat" folder, its
// interface.log (in place of LOCALAPPDATA) and the credential store (DIR/korvat/credentials)
// live under it.
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/settings_testing.h"
#include "directory/testing.h"
#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/setup.h"
#include "lib/testing.h"
#include "platform/credentials.h"

namespace {

struct Seams {
    Directory::Settings settings = Directory::ProductionSettings();
    std::filesystem::path data_dir;
};

// One entry per option that takes a value; later modules add theirs here.
const std::map<std::string, std::function<void(Seams&, const std::string&)>>& options() {
    static const std::map<std::string, std::function<void(Seams&, const std::string&)>> table = {
        {"--directory-url", [](Seams& s, const std::string& v) { s.settings.base_url = v; }},
        {"--refresh-prefix", [](Seams& s, const std::string& v) { s.settings.refresh_token_prefix = v; }},
        {"--cacert", [](Seams&, const std::string& v) { lib::testing::set_ca_file(v); }},
        {"--data-dir", [](Seams& s, const std::string& v) { s.data_dir = v; }},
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
    }
    return app.exit_code().value_or(0);
}
