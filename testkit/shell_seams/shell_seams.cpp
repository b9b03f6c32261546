/*
 * Turns test options on a command line into replacements for the shell's settings, waits and
 * platform hooks. take_shell_seam looks an option up in one table and runs its handler, which
 * either changes process-wide state at once or stores the value in ShellSeams. apply_shell_seams
 * puts the stored values into force, so it belongs after the last option and before the directory
 * or data folder is used. Some handlers refuse a value through bad_value, which exits with 64;
 * others throw, and the exception passes through take_shell_seam to its caller.
 */
#include "shell_seams.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/timings.h"
#include "directory/testing.h"
#include "discord/shell_presence.h"
#include "game_window/watch.h"
#include "lib/testing.h"
#include "platform/credentials.h"
#include "platform/file.h"
#include "platform/local_pipe.h"
#include "platform/process.h"
#include "session/session_timings.h"
#include "update/start_confirmation.h"
#include "update/testing.h"
#include "update/timings.h"

namespace testkit {

namespace {

using Seams = ShellSeams;
// Kept outside ShellSeams because the parsing helpers report errors without having the seams at
// hand. take_shell_seam replaces it when the program has a name.
std::string g_program = "test program";

// Being noreturn, it can end a branch of a function that must return a value, as in name_and_ms.
[[noreturn]] void bad_value(const std::string& option, const std::string& value) {
    std::fprintf(stderr, "%s: bad value for %s: %s\n", g_program.c_str(), option.c_str(), value.c_str());
    std::exit(64);
}

// Splits at the first equals sign: "stop_ms=250" gives {"stop_ms", 250}. A negative number passes,
// so a caller that cannot use one has to check. The option is there for the message.
std::pair<std::string, int> name_and_ms(const std::string& option, const std::string& pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) bad_value(option, pair);
    try {
        // std::stoi throws both for text that is no number and for one too large for int; either
        // ends in bad_value.
        return {pair.substr(0, eq), std::stoi(pair.substr(eq + 1))};
    } catch (...) {
        bad_value(option, pair);
    }
}

// The core's waits that a run against the doubles may shorten.
void core_timing(const std::string& pair) {
    const auto [name, ms] = name_and_ms("--timing", pair);
    // Maps names to members of the record, so a new wait needs just one line here. A name left out
    // is refused even if the record has such a field.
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
    // This changes the core's shared record, so the option must be taken before the wait in
    // question is read.
    Core::MutableTimings().*(field->second) = ms;
}

// What the desktop would open (a folder, a link) is appended to the file, one a line, and
// taken as opened.
void record_opener(const std::filesystem::path& file) {
    // The path is captured by value because the opener outlives this call.
    platform::SetUrlOpener([file](const std::string& target) {
        platform::AppendToFileOnce(file, target + "\n");
        return 42;
    });
}

void session_timing(const std::string& pair) {
    const auto [name, ms] = name_and_ms("--session-timing", pair);
    // A reference, so that the assignments reach the bridge's own record and not a copy.
    auto& t = session::session_timings();
    if (name == "previous_session_ms") t.previous_session_ms = ms;
    else if (name == "stop_ms") t.stop_ms = ms;
    else if (name == "wait_step_ms") t.wait_step_ms = ms;
    else bad_value("--session-timing", pair);
}

void game_window_timing(const std::string& pair) {
    const auto [name, ms] = name_and_ms("--game-window-timing", pair);
    auto& t = game_window::watch_timings();
    // The give-up time is unsigned. Without the check, -1 would turn into an enormous wait; with
    // it, a negative value falls through to bad_value.
    if (name == "poll_period_ms") t.poll_period_ms = ms;
    else if (name == "give_up_ms" && ms >= 0) t.give_up_ms = static_cast<std::uint64_t>(ms);
    else bad_value("--game-window-timing", pair);
}

// Throws when the file cannot be read, so a wrong path is not taken for an empty key list.
std::string read_text(const std::string& path) {
    std::string text;
    if (!platform::ReadWholeFile(path, text)) throw std::runtime_error("cannot read " + path);
    return text;
}

// "name=ms,name=ms" over the self-update's timings.
update::Timings parse_timings(const std::string& text) {
    // Starts from the defaults, so names that are not mentioned keep theirs. The map points into
    // this local record and must not outlive it.
    update::Timings t;
    const std::map<std::string, int*> fields = {
        {"lookup", &t.release_lookup_total_ms}, {"connect", &t.download_connect_ms}, {"read", &t.download_read_ms},
        {"restart", &t.restart_delay_ms},       {"watchdog", &t.start_watchdog_ms}};
    std::size_t start = 0;
    // For "connect=200,read=300" the first comma is at 11, so the first item is "connect=200" and
    // the next starts at 12; no further comma ends the loop. Empty text gives the defaults, and a
    // trailing comma is accepted.
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        auto eq = item.find('=');
        // An item without an equals sign is treated like an unknown name, so one check covers
        // both.
        auto f = eq == std::string::npos ? fields.end() : fields.find(item.substr(0, eq));
        if (f == fields.end()) throw std::runtime_error("unknown timing " + item);
        *f->second = std::stoi(item.substr(eq + 1));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return t;
}

// Answers the rollback question as told ("yes", "no", "fail") and prints it as a line
// {"prompt": {"caption", "text", "answer"}}.
class ToldPrompter : public update::RollbackPrompter {
public:
    ToldPrompter(Answer answer, std::function<void(const nlohmann::ordered_json&)> print)
        : answer_(answer), print_(std::move(print)) {}
    Answer ask(const std::string& caption, const std::string& text) override {
        const char* told = answer_ == Answer::Yes ? "yes" : answer_ == Answer::No ? "no" : "fail";
        // The line is printed before the answer is returned, so a test reads the question before
        // the effects of the answer. An empty print function leaves the line out.
        if (print_) print_({{"prompt", {{"caption", caption}, {"text", text}, {"answer", told}}}});
        return answer_;
    }

private:
    Answer answer_;
    std::function<void(const nlohmann::ordered_json&)> print_;
};

// The prompter receives a copy of s.print, so the program must set print before it takes this
// option; a later change is not seen.
void set_rollback_answer(const Seams& s, const std::string& v) {
    using A = update::RollbackPrompter::Answer;
    // Checked first, so that the last branch of the choice below can mean "fail" and nothing else.
    if (v != "yes" && v != "no" && v != "fail") throw std::runtime_error("--rollback-answer yes|no|fail");
    update::testing::set_rollback_prompter(std::make_shared<ToldPrompter>(v == "yes" ? A::Yes : v == "no" ? A::No : A::Failed, s.print));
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
    // The search is pinned to position 0, which makes it a prefix test. A bare "under:" without a
    // folder is refused too.
    if (v.rfind(under, 0) != 0 || v.size() == under.size())
        throw std::runtime_error("--process-filter same-path|under:DIR");
    // Resolved once, when the option is taken; the folder need not exist yet.
    const std::filesystem::path folder = std::filesystem::weakly_canonical(v.substr(under.size()));
    platform::SetProcessListFilter([folder](const platform::ProcessInfo& p) {
        const auto relative = p.image_path.lexically_relative(folder);
        // With the folder /t/run, /t/run/game/a becomes "game/a" and stays, while /t/other/a
        // becomes "../other/a" and is hidden. Comparing whole path parts also keeps /t/run2 out,
        // which a text prefix would let in. An empty result means the paths have no common root.
        return !p.image_path.empty() && !relative.empty() && *relative.begin() != "..";
    });
}

// One entry per option that takes a value.
const std::map<std::string, std::function<void(Seams&, const std::string&)>>& options() {
    // Built at the first call and shared afterwards. A handler that leaves its Seams parameter
    // unnamed acts at once on process-wide state; most others store a value for later.
    static const std::map<std::string, std::function<void(Seams&, const std::string&)>> table = {
        {"--directory-url", [](Seams& s, const std::string& v) { s.settings.base_url = v; }},
        {"--refresh-prefix", [](Seams& s, const std::string& v) { s.settings.refresh_token_prefix = v; }},
        {"--cacert", [](Seams&, const std::string& v) { lib::testing::set_ca_file(v); }},
        {"--data-dir", [](Seams& s, const std::string& v) { s.data_dir = v; }},
        {"--update-keys", [](Seams&, const std::string& v) { update::testing::set_trusted_key_list(read_text(v)); }},
        {"--update-timings", [](Seams&, const std::string& v) { update::testing::set_timings(parse_timings(v)); }},
        {"--installer-runner", [](Seams&, const std::string& v) { update::testing::set_installer_runner(v); }},
        {"--rollback-answer", [](Seams& s, const std::string& v) { set_rollback_answer(s, v); }},
        // "fail": a download's second hashing thread cannot start.
        {"--hash-thread-start", [](Seams&, const std::string& v) {
             if (v != "fail") bad_value("--hash-thread-start", v);
             update::testing::set_hash_thread_fails(true);
         }},
        {"--process-filter", [](Seams&, const std::string& v) { set_process_filter(v); }},
        {"--permit-issuer", [](Seams& s, const std::string& v) { s.settings.issuer = v; }},
        {"--permit-signer", [](Seams& s, const std::string& v) {
             // The first equals sign separates the key id, so padding at the end of a base64 key
             // survives: "k1=AbC=" gives "k1" and "AbC=".
             const auto eq = v.find('=');
             if (eq == std::string::npos) bad_value("--permit-signer", v);
             // The first signer given clears the production signers and later ones are added to
             // it. Without this option the production signers stay. A repeated key id keeps its
             // last key.
             if (!std::exchange(s.signers_given, true)) s.settings.permit_signers.clear();
             s.settings.permit_signers[v.substr(0, eq)] = v.substr(eq + 1);
         }},
        {"--timing", [](Seams&, const std::string& v) { core_timing(v); }},
        {"--record-opener", [](Seams&, const std::string& v) { record_opener(v); }},
        {"--pipe-folder", [](Seams&, const std::string& v) { platform::SetLocalPipeFolderForTesting(v); }},
        {"--discord-presence", [](Seams& s, const std::string& v) {
             s.presence = true;
             // The prefix lets a plain number use the same parser: "500" becomes "cycle=500" and
             // yields 500. An error message therefore shows the value with the prefix.
             discord::presence_timings().cycle_ms = name_and_ms("--discord-presence", "cycle=" + v).second;
         }},
        {"--presence-handshake-ms", [](Seams&, const std::string& v) {
             // Sets the shell's presence record; presence_handshake_wait_ms under --timing belongs
             // to the core's record and is independent of it.
             discord::presence_timings().handshake_wait_ms = name_and_ms("--presence-handshake-ms", "wait=" + v).second;
         }},
        {"--session-timing", [](Seams&, const std::string& v) { session_timing(v); }},
        {"--game-window-timing", [](Seams&, const std::string& v) { game_window_timing(v); }},
    };
    return table;
}

}  // namespace

// The caller guarantees i < argc. An option that is not in the table leaves i and the seams
// untouched, so the program can try its own options next.
bool take_shell_seam(ShellSeams& seams, int& i, int argc, char** argv) {
    const auto option = options().find(argv[i]);
    if (option == options().end()) return false;
    // Done before the value is looked at, so that messages from here and from the handlers carry
    // the program's name.
    if (!seams.program.empty()) g_program = seams.program;
    if (i + 1 >= argc) bad_value(argv[i], "(none)");
    option->second(seams, argv[i + 1]);
    // Leaves i on the value, and the caller's loop steps past it: with the option at 1, i is 2 on
    // return and 3 after the increment.
    i += 1;
    return true;
}

void apply_shell_seams(const ShellSeams& seams) {
    // Runs whatever options were given; settings that no option changed are the production ones.
    // They are replaced before the base address is reset.
    Directory::Testing::ReplaceSettings(seams.settings);
    directory::testing::reset_base_url();
    // Without --data-dir both folders stay as they were. With it, the credential store moves
    // together with the application data.
    if (!seams.data_dir.empty()) {
        lib::testing::set_local_app_data(seams.data_dir);
        platform::SetCredentialFolderForTests(seams.data_dir / "korvat" / "credentials");
    }
}

}  // namespace testkit
