// korvat-demo: one whole session of the core against the test doubles, shown as it goes. It
// starts the game server double (TLS, pinned by fingerprint), the directory double (player
// permits signed by a test key), a game folder whose game is korvat-test-game, and a run of
// korvat-testkit-launcher that joins the server and starts the game. The server announces a few
// mods: some it sends over the link, some the web double serves as the delivery network, so
// the run downloads, caches and installs them before it holds the server. The demo then plays the
// game's client mod: it attaches on the command channel (taking over the held join), opens the
// relay and plays traffic with the server for a few seconds, over TLS and, for its car's
// positions, over the datagram link; then the game quits and the run ends.
// Each state message of the run becomes one line of progress; a download's repeated progress
// overwrites its own line on a terminal (and is thinned out elsewhere). Everything it started is ended before it returns, and
// its exit code is the run's.
//
//   korvat-demo [FOLDER] [--windows BUILD]
//     FOLDER   default ./korvat-demo; emptied first, kept afterwards for the logs
//     BUILD    a Windows build tree (build-win): the run is its korvat-testkit-launcher.exe
//              under Wine ($KORVAT_WINE, else /usr/lib/wine/wine64) and the game its
//              korvat-test-game.exe, while the doubles stay here on Linux
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/console.h"
#include "platform/signals.h"
#include "testkit/child_process.h"
#include "testkit/session_rig.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kRunLimitMs = 120000;
constexpr int kTrafficRounds = 30;
constexpr int kTrafficPauseMs = 100;
constexpr std::uint64_t kLinkBytesPerSecond = 16ull << 20;

// Notes of the game's side, shown among the state lines.
std::mutex g_notes_mutex;
std::vector<std::string> g_notes;
void Note(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    g_notes.push_back(text);
}
std::vector<std::string> TakeNotes() {
    std::lock_guard<std::mutex> lock(g_notes_mutex);
    return std::exchange(g_notes, {});
}

std::atomic<bool> g_interrupted{false};
// The run shares our process group, so Ctrl+C reaches it by itself: we only note it and wait
// for the run to end with its code.
void NoteInterrupt() { g_interrupted = true; }

const char* ExitMeaning(int code) {
    switch (code) {
        case 0: return "the session ended normally";
        case 1: return "refused by the server or a fatal error";
        case 2: return "the connection to the server was lost";
        case 4: return "the game was not found or failed to start";
        case 5: return "another launcher holds the port";
        case 6: return "a loopback port could not be opened";
        case 64: return "the port is out of range";
        case 130: return "stopped by the user";
        default: return "the run did not end by itself";
    }
}

// Prints the state lines that arrived since the last call. A line that only carries a thing's
// progress further (the same text before its last parenthesis, or the same text but for its
// numbers) is the same line: on a terminal it overwrites the last one; elsewhere it is printed
// at most once a second, and the last of a run of them always, so a log of the demo stays short.
class Progress {
public:
    explicit Progress(bool terminal) : terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

    void Show(const std::string& all_output) {
        while (true) {
            const auto end = all_output.find('\n', shown_);
            if (end == std::string::npos) return;
            Line(all_output.substr(shown_, end - shown_));
            shown_ = end + 1;
        }
    }
    void Text(const std::string& text) {
        EndLine();
        std::cout << Stamp() << "game          " << text << "\n";
        std::cout.flush();
    }
    void Finish() { EndLine(); }

private:
    using Clock = std::chrono::steady_clock;

    void Line(const std::string& text) {
        const json message = json::parse(text, nullptr, false);
        if (!message.is_object()) return;
        const std::string state = message.value("state", "?");
        std::string detail = message.value("detail", "");
        if (detail.empty()) {
            detail = state == "done" ? "in the session" : state == "idle" ? "no session"
                   : state == "loading" ? "joining the server" : "";
        }
        if (message.contains("queue") && message["queue"].is_object()) {
            const auto& q = message["queue"];
            detail += " (queue place " + std::to_string(q.value("position", 0)) + " of " +
                      std::to_string(q.value("total", 0)) + ")";
        }
        // The run says its state again on some steps (the game's attach, its hand-over): the same
        // state and detail a second time tell nothing new.
        if (state + " " + detail == last_text_) return;
        last_text_ = state + " " + detail;
        const std::string key = Key(state + " " + detail);
        const bool further = key == last_key_ && HasDigit(detail);
        char name[24];
        std::snprintf(name, sizeof name, "%-14s", state.c_str());
        const std::string shown = Stamp() + name + detail;
        last_key_ = key;
        if (terminal_) {
            if (further && open_line_) std::cout << "\r\033[K";
            else if (open_line_) std::cout << "\n";
            std::cout << shown;
            open_line_ = HasDigit(detail);
            if (!open_line_) std::cout << "\n";
            std::cout.flush();
            return;
        }
        if (further && Clock::now() - last_printed_ < std::chrono::seconds(1)) {
            held_ = shown;  // printed when the run of lines ends, unless a later one replaces it
            return;
        }
        if (!further) EndLine();
        held_.clear();
        Print(shown);
    }
    // Ends an overwritten line on a terminal; elsewhere prints the held-back last progress line.
    void EndLine() {
        if (open_line_) std::cout << "\n";
        open_line_ = false;
        if (!held_.empty()) Print(held_);
        held_.clear();
    }
    void Print(const std::string& shown) {
        std::cout << shown << "\n";
        std::cout.flush();
        last_printed_ = Clock::now();
    }
    std::string Stamp() const {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "%6.1f s  ", seconds);
        return stamp;
    }
    static bool HasDigit(const std::string& text) { return text.find_first_of("0123456789") != std::string::npos; }
    // What stays the same while a line only moves further.
    static std::string Key(const std::string& text) {
        const auto open = text.rfind(" (");
        if (!text.empty() && text.back() == ')' && open != std::string::npos) return text.substr(0, open);
        std::string out;
        for (char c : text) out += (c >= '0' && c <= '9') || c == '.' ? '#' : c;
        return out;
    }

    bool terminal_;
    Clock::time_point start_;
    Clock::time_point last_printed_{};
    std::size_t shown_ = 0;
    bool open_line_ = false;  // a terminal line that the next progress may overwrite
    std::string held_;        // not a terminal: the last progress line not printed yet
    std::string last_key_;
    std::string last_text_;  // the state and detail of the last message
};

std::atomic<bool> g_run_over{false};

// Waits for a text of the run in slices, so that the run's end (or Ctrl+C) cuts the wait.
bool WaitForRun(korvat_test::ChildProcess& run, bool on_stderr, const std::string& text, int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 100) {
        if (on_stderr ? run.WaitForStderr(text, 100) : run.WaitForStdout(text, 100)) return true;
        if (g_run_over || g_interrupted) return false;
    }
    return false;
}

// One position of the game's car to the relay, which the launcher sends as a signed datagram;
// the server double echoes it, and it must come back through the relay as it went.
bool PlayPosition(testkit::LoopbackClient& relay, int round) {
    const std::string body = "car 0 at " + std::to_string(round * 10) + "," + std::to_string(round * 7);
    if (!relay.Send(5, 1, testkit::client_wire::Text(body))) return false;
    testkit::ClientFrame frame;
    return relay.ReadUntil(frame, 5, 1, 10000) && frame.text() == body;
}

// What the game's client mod does once the launcher has started the game: attach, take over the
// held join, play traffic, and quit the game (korvat-test-game waits for `quit_file`).
bool PlayTheGame(const korvat_test::SessionRig& rig, korvat_test::ChildProcess& run, const fs::path& quit_file) {
    struct QuitOnReturn {
        const fs::path& file;
        ~QuitOnReturn() { std::ofstream touch(file); }
    } quit{quit_file};
    if (!WaitForRun(run, false, "Waiting for the game to finish loading", 60000)) return false;
    testkit::LoopbackClient command, relay;
    if (!rig.ConnectCommand(command)) {
        Note("could not attach to the command channel");
        return false;
    }
    if (!WaitForRun(run, true, "the game attached, finishing the join", 20000)) {
        Note("the launcher did not hand over its join");
        return false;
    }
    Note("attached on the command channel and took over the join");
    if (!rig.ConnectRelay(relay)) {
        Note("could not open the relay");
        return false;
    }
    // The launcher tells the game its client id once the datagram link is up; positions sent
    // before that would go nowhere.
    testkit::ClientFrame frame;
    if (!relay.ReadUntil(frame, 2, 7, 20000)) {
        Note("the datagram link did not come up (no client id)");
        return false;
    }
    Note("relay open, datagram link up; playing " + std::to_string(kTrafficRounds) +
         " round trips with the server over TLS and as many over UDP");
    const auto started = std::chrono::steady_clock::now();
    bool played = true;
    int datagrams = 0;
    for (int i = 0; i < kTrafficRounds && played && !g_interrupted; ++i) {
        played = korvat_test::SessionRig::PlayTraffic(relay, 1, 0, i) && PlayPosition(relay, i);
        datagrams += played;
        std::this_thread::sleep_for(std::chrono::milliseconds(kTrafficPauseMs));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    char text[160];
    std::snprintf(text, sizeof text, "%s after %.1f s (%d positions echoed over UDP); quitting the game",
                  played ? "traffic done" : "traffic FAILED", seconds, datagrams);
    Note(text);
    relay.Close();
    command.Close();
    return played;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path folder = "korvat-demo";
    fs::path windows_build;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--windows" && i + 1 < argc) {
            windows_build = fs::absolute(argv[++i]);
        } else {
            folder = arg;
        }
    }
    const fs::path root = fs::absolute(folder);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
    platform::HandleStopSignals(NoteInterrupt);

    korvat_test::SessionRig rig(root);
    // The server's mods: two over the link (paced like a busy server's upload), two from the web
    // double as the delivery network (sent in pieces with pauses), so the downloads show.
    testkit::FileServePlan link;
    link.bytes_per_second = kLinkBytesPerSecond;
    rig.SetMods({{.file = {"korvat_demo_track.zip", 24ull << 20, 101}},
                 {.file = {"korvat_demo_cars.zip", 16ull << 20, 102}, .on_link = false, .on_web = true,
                  .web_piece = 65536, .web_piece_ms = 5},
                 {.file = {"korvat_demo_skins.zip", 3ull << 20, 103}, .on_link = false, .on_web = true,
                  .web_piece = 65536, .web_piece_ms = 5},
                 {.file = {"korvat_demo_lights.zip", 6ull << 20, 104}}},
                link);
    auto script = rig.JoinSteps();
    for (auto& step : korvat_test::SessionRig::TrafficSteps(kTrafficRounds)) script.push_back(std::move(step));
    rig.server().AddConnection(script);
    rig.udp().set_echo(true);
    const fs::path quit_file = root / "game-quit";
    rig.SetGameRole({{"until_file", quit_file.string()}, {"run_ms", 60000}, {"exit_code", 0}});

    std::cout << "Korvat demo: one session against the test doubles\n"
              << "  game server   " << rig.ServerText() << " (TLS, fingerprint " << rig.server().fingerprint().substr(0, 16)
              << "...)\n"
              << "  directory     " << rig.directory().BaseUrl() << "\n"
              << "  game folder   " << rig.game().string() << " (korvat-test-game as BeamNG.drive)\n"
              << "  web server    " << rig.web().Url("/mods/") << " (delivery network)\n"
              << "  launcher      korvat-testkit-launcher on 127.0.0.1:" << rig.port() << "\n"
              << "  mods          ";
    for (const auto& mod : rig.mods()) {
        char size[32];
        std::snprintf(size, sizeof size, "%.1f MB", static_cast<double>(mod.file.size) / 1048576.0);
        std::cout << (&mod == &rig.mods().front() ? "" : "\n                ") << mod.file.name << " (" << size << ", "
                  << (mod.on_web ? "delivery network" : "over the link") << ")";
    }
    std::cout << "\n\n";
    if (rig.port() == 0) {
        std::cerr << "korvat-demo: no free pair of loopback ports\n";
        return 6;
    }

    korvat_test::ChildProcess run;
    // A game that quits with 0 this soon is not taken for a hand-over to another copy.
    std::vector<std::string> arguments = rig.Arguments(rig.ServerText(), false, {"game_quick_quit_ms=1000"});
    fs::path program = rig.Launcher();
    if (!windows_build.empty()) {
        // The Windows programs: the game folder's game becomes the Windows test game, and the
        // run is the Windows launcher under Wine, which reads these Linux paths through its Z:.
        fs::copy_file(windows_build / "testkit" / "korvat-test-game.exe", rig.game() / "Bin64" / "BeamNG.drive.x64.exe",
                      fs::copy_options::overwrite_existing);
        arguments.insert(arguments.begin(), (windows_build / "testkit" / "korvat-testkit-launcher.exe").string());
        const char* wine = std::getenv("KORVAT_WINE");
        program = wine && *wine ? fs::path(wine) : fs::path("/usr/lib/wine/wine64");
    }
    if (!run.Start(program, arguments)) {
        std::cerr << "korvat-demo: cannot start " << program << "\n";
        return 1;
    }
    std::atomic<bool> played{false};
    std::thread game([&] {
        try {
            played = PlayTheGame(rig, run, quit_file);
        } catch (const std::exception& e) {
            Note(std::string("the game's side failed: ") + e.what());
        }
    });
    Progress progress(platform::StandardOutputIsTerminal());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    bool asked_to_stop = false;
    while (!run.HasEnded()) {
        progress.Show(run.Stdout());
        for (const auto& note : TakeNotes()) progress.Text(note);
        if (!asked_to_stop && std::chrono::steady_clock::now() >= deadline) {
            std::cerr << "korvat-demo: the run takes too long; stopping it\n";
            run.Signal(platform::ProcessSignal::Interrupt);
            asked_to_stop = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A game still running holds the run's output (it inherits it): end it before reading on.
    g_run_over = true;
    game.join();
    rig.EndGames();
    const int code = run.Wait(10000);
    progress.Show(run.Stdout());
    for (const auto& note : TakeNotes()) progress.Text(note);
    progress.Finish();
    std::ofstream(root / "launcher-stderr.log") << run.Stderr();
    rig.server().Stop();

    std::size_t cached = 0, over_link = 0;
    {
        std::lock_guard<std::mutex> lock(rig.files()->mutex);
        over_link = rig.files()->transfers.size();
    }
    for (const auto& mod : rig.mods()) {
        std::error_code missing;
        cached += fs::file_size(rig.CachePathOf(mod.file.name, mod.Digest()), missing) == mod.file.size;
    }
    std::cout << "\nThe cache holds " << cached << " of the server's " << rig.mods().size() << " mods; the server sent "
              << over_link << " of them over the link, the web server answered "
              << rig.web().RequestCount() << " request(s).";
    std::size_t positions = 0;
    for (const auto& datagram : rig.udp().Received()) positions += datagram.category == 5 && datagram.mac_ok;
    std::cout << "\nThe game server received " << rig.server().ReceivedCount() << " frames ("
              << rig.server().ReceivedBytes() << " bytes) over TLS and " << positions
              << " signed positions over UDP; the game started " << rig.GameStarts().size() << " time(s).\n"
              << "Run ended with exit code " << code << ": " << ExitMeaning(code) << (g_interrupted ? " (interrupted)" : "")
              << "\nLogs: " << rig.log_file().string() << "\n      " << (root / "launcher-stderr.log").string() << "\n";
    if (code == 0 && !played) {
        std::cout << "The game did not play its traffic: the demo fails.\n";
        return 1;
    }
    return code;
}
