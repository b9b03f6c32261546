// Runs of the game thread against the test game program: every run in a process of its own
// (a gtest death test), with shortened waits, and its launcher.log read back afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/child_process.h"
#include "game/launch.h"
#include "korvat/core_api.h"
#include "platform/process.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/log.h"
#include "base/options.h"
#include "base/timings.h"
#include "base/ui_state.h"
#include "platform/known_folders.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test lays out a folder tree, installs copies of one test program under the names the
// launcher looks for, and writes a scenario that tells each copy what to do. The core then runs
// inside EXPECT_EXIT, in a child process, so its memory is lost to the test: results come back
// through the exit code, launcher.log and the record of starts. Programs and scenario must be in
// place before RunCore, and the log and record must be read before RunFolders goes out of scope,
// since its destructor deletes the tree.
const fs::path kGameProgram = korvat_test::BuiltProgram("testkit/korvat-test-game");

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run's folders: the game installation, the user folder, the launcher folder with its log,
// a Steam folder and the scenario of the test game.
struct RunFolders {
    fs::path root;
    fs::path game;
    fs::path user;
    fs::path launcher;
    fs::path steam_exe;
    fs::path record;
    fs::path scenario;
    fs::path quit;  // every copy that runs until told is told by this file

    explicit RunFolders(const std::string& name, bool steam_install) {
        // Tests that loop build several of these with one name in one process; the counter keeps
        // their roots apart, and the process id does so for test programs running side by side.
        static int counter = 0;
        root = fs::temp_directory_path() /
               ("korvat-launch-" + name + "-" + std::to_string(platform::CurrentProcessId()) + "-" +
                std::to_string(++counter));
        // A process id can come round again, so a tree left by an earlier run is cleared before
        // its old log or record could be read as this run's.
        fs::remove_all(root);
        // The steamapps/common layout makes the folder look like a Steam installation, which
        // decides whether the core turns to Steam first or to the executable.
        game = steam_install ? root / "steamapps" / "common" / "BeamNG.drive" : root / "BeamNG.drive";
        user = root / "user";
        launcher = root / "launcher";
        steam_exe = root / "Steam" / "steam.exe";
        record = root / "starts.jsonl";
        scenario = root / "scenario.json";
        quit = root / "quit";
        fs::create_directories(game);
        fs::create_directories(launcher);
        std::ofstream(game / "integrity.json") << "{\"version\":\"0.32.1\"}";
    }
    ~RunFolders() {
        // The copies that outlive the run are told to end and waited for, so that no copy of
        // one case is still running when the next one looks for the game.
        std::ofstream(quit) << "";
        // The record holds the pid of each copy that started. Open fails for one that is already
        // gone, which is then skipped; a live one gets up to 15 s to see the quit file.
        for (const auto& start : Starts()) {
            platform::ProcessHandle copy;
            if (copy.Open(start["pid"].get<std::uint32_t>())) copy.WaitFor(15000);
        }
        // With an error code, remove_all reports a failure by value instead of throwing out of the
        // destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The file name chosen here matters: a copy looks up its part in the scenario by its own file
    // name unless whoever starts it names a role.
    void Install(const fs::path& where) const {
        fs::create_directories(where.parent_path());
        fs::copy_file(kGameProgram, where, fs::copy_options::overwrite_existing);
    }
    // Which of these two places is filled steers the run: a copy here is the game itself, one at
    // StubExe() is the launcher stub that a game is expected to follow.
    fs::path GameExe() const { return game / "Bin64" / "BeamNG.drive.x64.exe"; }
    fs::path StubExe() const { return game / "BeamNG.drive.exe"; }
    void WriteScenario(const json& roles) const {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before any program is started. The record is given as a full path because the copies run
        // in different working directories.
        std::ofstream(scenario) << json{{"record", record.string()}, {"roles", roles}}.dump();
    }
    // A log that does not exist yet reads as an empty string, so the trigger thread can poll this
    // at any time.
    std::string Log() const { return ReadText(launcher / "logs" / "launcher.log"); }
    // One JSON object per line, in the order the copies recorded their start. Without a record
    // file the list is empty, as in runs where nothing could be started.
    std::vector<json> Starts() const {
        std::vector<json> out;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) out.push_back(json::parse(line));
        }
        return out;
    }
};

// What the core process does besides the game thread: once `marker` is in the log, wait
// `delay_ms`, then stop the run and/or create a file.
struct Trigger {
    // Left empty, no trigger thread is started and the run ends by itself.
    std::string marker;
    int delay_ms = 0;
    bool stop = false;
    fs::path touch;
};

struct RunSetup {
    std::vector<std::string> game_args;
    // Applied after Shorten, so a test sets just the waits it cares about and keeps the short
    // values for the rest.
    std::function<void(Core::Timings&)> timings;
    bool steam_found = false;
    // This wins over url_starts_game: a link that fails starts nothing. As the default, it makes a
    // run that reaches the link unexpectedly show up as a failed Steam launch.
    bool url_fails = true;
    bool url_starts_game = false;  // the link handler starts the game, as Steam would
    bool state_sink_throws = false;
    Trigger trigger;
};

void Shorten(Core::Timings& t) {
    t.game_failed_start_pause_ms = 50;
    t.game_steam_appear_ms = 5000;
    t.game_stub_extension_ms = 2000;
    t.game_stub_successor_ms = 5000;
    t.game_copy_successor_ms = 3000;
    // Normal quits in these tests last 400 ms or more and so lie above this limit. The test of a
    // copy taking over raises it to 5000, which leaves its 100 ms run well below even on a slow
    // machine.
    t.game_quick_quit_ms = 300;
    // Longer than any scripted run that ends by its own time, so an exit counts as one during
    // start-up unless the test lowers this, as the error exit does with 400.
    t.game_early_stop_ms = 30000;
    t.game_follow_step_ms = 50;
    t.game_copy_step_ms = 50;
}

// The body of the core's process: the game thread, as the start-up starts it, until the run ends.
[[noreturn]] void RunCore(const RunFolders& f, const RunSetup& setup) {
    // A run that hangs fails the test instead of holding it up.
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(40));
        // 99 is none of the codes the tests expect (0, 4 and 130), so a hang cannot pass for a
        // proper end.
        std::_Exit(99);
    }).detach();

    // The environment is inherited, so this reaches the game, the stub and steam.exe, and also the
    // copies that those start in turn.
    platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", f.scenario.string());
    // With no role set, the first copies find their part by file name.
    platform::SetEnvironment("KORVAT_TEST_GAME_ROLE", std::nullopt);
    // Steam is found through the registry store, as the launcher finds it on a player's machine.
    const fs::path registry = f.root / "registry.json";
    platform::SetEnvironment("KORVAT_REGISTRY_FILE", registry.string());
    // Otherwise the registry file is never written, and that is how a test says that Steam is not
    // found.
    if (setup.steam_found) {
        std::ofstream(registry) << json{{"HKEY_CURRENT_USER", {{"Software\\Valve\\Steam", {{"SteamExe", f.steam_exe.string()}}}}}}.dump();
    }
    // The results follow ShellExecute, where a value above 32 means success: 42 is a link that was
    // accepted, 2 a failure, which the log repeats as "ShellExecute returned 2". Holding f by
    // reference is fine because RunCore never returns.
    platform::SetUrlOpener([&f, setup](const std::string&) {
        if (setup.url_fails) return 2;
        std::uint32_t pid = 0;
        if (setup.url_starts_game && platform::StartProcess(f.GameExe(), {}, f.game, pid) != 0) return 2;
        return 42;
    });
    // Only this run's own copies count: tests running beside it start copies of their own.
    platform::SetProcessListFilter([root = f.root.string() + "/"](const platform::ProcessInfo& p) {
        // rfind from position 0 is a prefix test. The slash added to the root keeps a folder
        // ending in "-1" from also matching the copies of one ending in "-10".
        return p.image_path.string().rfind(root, 0) == 0;
    });

    core_prepare();
    // Must come before Log::Open, so that the log lands in this run's folder, where f.Log() reads
    // it.
    LauncherDirectory(f.launcher / "");
    Log::Open();
    // The reset goes first; after the assignments it would wipe out the arguments and the user
    // folder.
    Core::ResetOptions();
    Core::CurrentOptions().game_args = setup.game_args;
    fs::create_directories(f.user);
    Core::CurrentOptions().user_path = f.user.string();
    Shorten(Core::MutableTimings());
    if (setup.timings) setup.timings(Core::MutableTimings());

    if (!setup.trigger.marker.empty()) {
        std::thread([&f, trigger = setup.trigger] {
            // Each pass reads the whole log again, so a marker written between two looks is not
            // missed. If it never appears, the 40 s limit ends the process.
            while (f.Log().find(trigger.marker) == std::string::npos) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(trigger.delay_ms));
            if (!trigger.touch.empty()) std::ofstream(trigger.touch) << "";
            if (trigger.stop) core_stop();
        }).detach();
    }

    if (setup.state_sink_throws) {
        // The shell's state sink fails when the end of the game resets the state.
        UiState::Set(UiState::Loading, "Starting BeamNG.drive");
        core_set_sinks([](const char*) { throw std::runtime_error("the shell refused the state"); }, nullptr);
    }
    Game::StartLaunchThread(f.game);
    while (!Core::HasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The end is awaited and the game thread joined before the process goes, so the log lines of
    // the work after the game are written by the time the test reads them.
    Core::WaitEndClosed();
    Game::JoinLaunchThread();
    // _Exit runs no destructors and no exit handlers: the detached threads lose nothing they still
    // use, and the folders stay for the test to read.
    std::_Exit(Core::ExitCode());
}

// Plain substring checks, blind to order and count. Texts are cut where a varying duration or pid
// stands, as in "s and exited with 0x00000000". A missing log satisfies every absent text, so the
// present ones are what prove that the run got that far.
void ExpectInLog(const std::string& log, const std::vector<std::string>& present,
                 const std::vector<std::string>& absent) {
    for (const auto& text : present) EXPECT_NE(log.find(text), std::string::npos) << "missing: " << text << "\n" << log;
    for (const auto& text : absent) EXPECT_EQ(log.find(text), std::string::npos) << "unexpected: " << text << "\n" << log;
}

json Role(int run_ms, int exit_code = 0) { return {{"run_ms", run_ms}, {"exit_code", exit_code}}; }

class GameRun : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so an unbuilt test game gives
        // one clear message instead of a failed copy in each test.
        ASSERT_TRUE(fs::exists(kGameProgram)) << kGameProgram;
    }
};

// The lines that only a diagnosed end of the game writes.
const std::vector<std::string> kDiagnosis = {"the game ran for ", "exit code could not be read",
                                             "game closed - launcher closing soon", "Could not wait on the game"};

TEST_F(GameRun, normal_exit_ends_the_run_with_0_and_passes_the_arguments_as_a_list) {
    RunFolders f("normal", false);
    f.Install(f.GameExe());
    f.WriteScenario({{"BeamNG.drive.x64.exe", Role(800)}});
    RunSetup setup;
    // The blank and the quote would split or vanish if the arguments were joined and parsed
    // carelessly; the record must show the same four elements.
    setup.game_args = {"-gfx", "dx11", "two words", "quote\"inside"};
    EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
    ExpectInLog(f.Log(),
                {"BeamNG.drive launched", "attached to " + f.GameExe().string() + " pid ",
                 "s and exited with 0x00000000 (a normal quit)", "game closed - launcher closing soon"},
                {"took over", "Warn", "Error"});
    const auto starts = f.Starts();
    // An ASSERT, because the lines below index the first start.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["args"], json(setup.game_args));
    // The game starts in the installation folder, not in Bin64 beside its executable.
    EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), f.game);
}

TEST_F(GameRun, a_failure_in_the_work_after_the_game_still_ends_the_run) {
    RunFolders f("endfail", false);
    f.Install(f.GameExe());
    f.WriteScenario({{"BeamNG.drive.x64.exe", Role(400)}});
    RunSetup setup;
    setup.state_sink_throws = true;
    // The exception from the sink must change nothing in the result: the code stays 0 and the
    // failure shows up as a log line.
    EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
    ExpectInLog(f.Log(), {"game closed - launcher closing soon",
                          "After the game, resetting the state failed: the shell refused the state"},
                {});
}

TEST_F(GameRun, launcher_stub_is_followed_to_the_game_it_starts) {
    RunFolders f("stub", false);
    // Nothing is installed at GameExe(), so the stub is what gets started, and the game proper is
    // found by following it.
    const fs::path real = f.game / "game" / "BeamNG.drive.x64.exe";
    f.Install(f.StubExe());
    f.Install(real);
    // The stub starts the game and lives for 100 ms, while the game runs for 600 ms and so is
    // still there when the stub's end is noticed.
    f.WriteScenario({{"BeamNG.drive.exe", {{"start", {{"program", real.string()}, {"role", "game"}}}, {"run_ms", 100}}},
                     {"game", Role(600)}});
    EXPECT_EXIT(RunCore(f, {}), ::testing::ExitedWithCode(0), "");
    const std::string log = f.Log();
    ExpectInLog(log,
                {"attached to " + f.StubExe().string() + " pid ",
                 "the process that exited was the launcher stub; attaching to BeamNG.drive.x64.exe pid ",
                 "attached to " + real.string() + " pid ", "the game has exited (its exit code could not be read)",
                 "game closed - launcher closing soon"},
                {"no BeamNG.drive.x64.exe followed it"});
    // ExpectInLog ignores order, so the hand-over is checked here: the stub's end is reported
    // before the second attach.
    EXPECT_LT(log.find("launcher stub; attaching"), log.find("attached to " + real.string()));
}

TEST_F(GameRun, a_stub_that_no_game_follows_is_explained_and_ends_the_run_with_0) {
    RunFolders f("lonestub", false);
    f.Install(f.StubExe());
    f.WriteScenario({{"BeamNG.drive.exe", Role(50)}});
    RunSetup setup;
    // No game ever comes, so this wait runs its full length; 300 ms instead of 5000 keeps the test
    // short.
    setup.timings = [](Core::Timings& t) { t.game_stub_successor_ms = 300; };
    EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
    ExpectInLog(f.Log(),
                {"attached to " + f.StubExe().string() + " pid ",
                 "the launcher stub exited and no BeamNG.drive.x64.exe followed it",
                 "s and exited with 0x00000000 (a normal quit)", "game closed - launcher closing soon"},
                {"attaching to BeamNG.drive.x64.exe"});
}

TEST_F(GameRun, a_copy_that_takes_over_after_a_quick_quit_is_followed) {
    RunFolders f("copy", false);
    f.Install(f.GameExe());
    // Both copies share one file name, so the second needs a role of its own. Without it, it would
    // take the first one's entry and start yet another copy.
    f.WriteScenario({{"BeamNG.drive.x64.exe", {{"start", {{"program", f.GameExe().string()}, {"role", "second"}}},
                                              {"run_ms", 100}}},
                     {"second", Role(600)}});
    RunSetup setup;
    setup.timings = [](Core::Timings& t) { t.game_quick_quit_ms = 5000; };
    EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
    ExpectInLog(f.Log(),
                {"s with code 0 and another copy took over (pid ", "following it instead of ending the session",
                 "the game has exited (its exit code could not be read)", "game closed - launcher closing soon"},
                {});
    // Exactly two: the first copy and the one it started. A third would mean that the core had
    // launched the game again instead of following.
    EXPECT_EQ(f.Starts().size(), 2u);
}

TEST_F(GameRun, an_error_exit_after_the_start_up_time_is_explained_without_the_log_pointer) {
    RunFolders f("error", false);
    f.Install(f.GameExe());
    f.WriteScenario({{"BeamNG.drive.x64.exe", Role(800, 3)}});
    RunSetup setup;
    // The game runs for 800 ms, twice this limit, so its exit with code 3 falls after the start-up
    // time and the log must not point to beamng.log. The launcher itself still ends with 0.
    setup.timings = [](Core::Timings& t) { t.game_early_stop_ms = 400; };
    EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
    ExpectInLog(f.Log(), {"s and exited with 0x00000003", "game closed - launcher closing soon"},
                {"CRASHED", "beamng.log"});
}

TEST_F(GameRun, a_crash_during_start_up_points_to_the_games_own_log) {
    RunFolders f("crash", false);
    f.Install(f.GameExe());
    // Lies below the user folder that RunCore puts in the options, which is where the core gets
    // the path it prints.
    const fs::path beamng_log = f.user / "current" / "beamng.log";
    // Signal 11 shows up in the log as 0xC0000000 plus 11, which is 0xC000000B and reads as a
    // Windows exception code. The 100 ms run is far below the 30 s start-up limit, so the pointer
    // to the game's log is expected too.
    f.WriteScenario({{"BeamNG.drive.x64.exe", {{"write_file", {{"path", beamng_log.string()}, {"text", "boom\n"}}},
                                              {"run_ms", 100},
                                              {"signal", 11}}}});
    EXPECT_EXIT(RunCore(f, {}), ::testing::ExitedWithCode(0), "");
    ExpectInLog(f.Log(),
                {"s and exited with 0xC000000B -- that is a Windows exception code, i.e. the game CRASHED",
                 "the game stopped during startup -- its own log says why: " + beamng_log.string()},
                {});
    EXPECT_TRUE(fs::exists(beamng_log));
}

TEST_F(GameRun, missing_executable_without_steam_ends_the_run_with_4) {
    RunFolders f("missing", false);
    // With nothing installed and the link failing by default, both ways of starting are used up
    // and the run ends with 4. The message speaks of 5 s, but the pause here is 50 ms.
    f.WriteScenario(json::object());
    EXPECT_EXIT(RunCore(f, {}), ::testing::ExitedWithCode(4), "");
    ExpectInLog(f.Log(),
                {"the game's executable is not at " + f.StubExe().string(),
                 "asking Steam to start BeamNG.drive (steam://run/284160)", "Steam launch failed (ShellExecute returned 2)",
                 "The game could not be started (through Steam, or by its executable); the launcher closes in 5 s."},
                kDiagnosis);
}

TEST_F(GameRun, a_copy_running_before_the_run_is_attached_to) {
    for (const bool outside : {false, true}) {
        SCOPED_TRACE(outside ? "outside the game folder" : "under the game folder");
        RunFolders f("attach", true);
        // The only copy running, wherever it lies, is taken; one outside is named in a Warn line.
        const fs::path exe = outside ? f.root / "elsewhere" / "BeamNG.drive.x64.exe" : f.GameExe();
        f.Install(exe);
        const fs::path ready = f.root / "ready";
        // The ready file tells the test that the copy is up. The copy then runs until the quit
        // file appears, with 600000 ms as an upper bound.
        f.WriteScenario({{"BeamNG.drive.x64.exe",
                          {{"ready_file", ready.string()}, {"until_file", f.quit.string()}, {"run_ms", 600000}}}});
        // This copy is started by the test itself, outside RunCore, so it needs the scenario in
        // this process's environment.
        platform::SetEnvironment("KORVAT_TEST_GAME_SCENARIO", f.scenario.string());
        std::uint32_t pid = 0;
        ASSERT_EQ(platform::StartProcess(exe, {}, exe.parent_path(), pid), 0);
        platform::ProcessHandle copy;
        ASSERT_TRUE(copy.Open(pid));
        while (!fs::exists(ready)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

        RunSetup setup;
        setup.steam_found = true;  // not started: the running copy comes first
        // The quit file is created once the log says "attached to", so the copy cannot end before
        // the core has taken hold of it.
        setup.trigger = {"attached to", 0, false, f.quit};
        EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(copy.WaitFor(10000), platform::ProcessHandle::Wait::Ended);
        const std::string pick = "the only running BeamNG.drive.x64.exe (pid " + std::to_string(pid) + ", " +
                                 exe.string() + ") is not under the game folder " + f.game.string();
        ExpectInLog(f.Log(),
                    {"BeamNG.drive is already running - attaching to that copy instead of starting another",
                     "attached to " + exe.string() + " pid " + std::to_string(pid), "game closed - launcher closing soon"},
                    {"asking Steam", "BeamNG.drive launched"});
        // The warning must appear for the copy outside the game folder and must be missing for the
        // one inside.
        ExpectInLog(f.Log(), outside ? std::vector<std::string>{pick + " - using it anyway"} : std::vector<std::string>{},
                    outside ? std::vector<std::string>{} : std::vector<std::string>{"is not under the game folder"});
    }
}

TEST_F(GameRun, steam_install_asks_steam_exe_with_applaunch_and_the_arguments) {
    RunFolders f("steam", true);
    f.Install(f.GameExe());
    f.Install(f.steam_exe);
    f.WriteScenario({{"steam.exe", {{"start", {{"program", f.GameExe().string()}, {"role", "game"}}}}},
                     {"game", Role(500)}});
    RunSetup setup;
    setup.steam_found = true;
    setup.game_args = {"-gfx", "vk", "two words"};
    EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(0), "");
    // The log shows a command line with quotes around "two words", while the record below shows
    // that steam.exe received it as one argument without them.
    ExpectInLog(f.Log(),
                {"asking Steam to start the game: \"" + f.steam_exe.string() + "\" -applaunch 284160 -gfx vk \"two words\"",
                 "BeamNG.drive launched via Steam", "attached to " + f.GameExe().string(),
                 "game closed - launcher closing soon"},
                {"steam://", "the game's executable"});
    const auto starts = f.Starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["image"], "steam.exe");
    EXPECT_EQ(starts[0]["args"], json({"-applaunch", "284160", "-gfx", "vk", "two words"}));
    EXPECT_EQ(fs::path(starts[0]["cwd"].get<std::string>()), f.steam_exe.parent_path());
    EXPECT_EQ(starts[1]["role"], "game");
}

// The ways of asking Steam and their fall-backs, on a Steam installation.
TEST_F(GameRun, steam_ways_fall_back_as_the_table_says) {
    struct Case {
        const char* name;
        bool steam_found;
        bool steam_runs;       // steam.exe is a program (else a file that cannot be run)
        bool steam_starts_game;
        bool url_fails;
        int code;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"link with arguments", false, false, false, false, 0,
         {"asking Steam to start BeamNG.drive (steam://run/284160)",
          "started through the steam:// link, which does not carry launch arguments", "BeamNG.drive launched via Steam",
          "game closed - launcher closing soon"},
         {"the game's executable"}},
        {"steam.exe will not run", true, false, false, false, 0,
         {"could not run steam.exe - falling back to the steam:// link", "BeamNG.drive launched via Steam"}, {}},
        {"link refused: the executable", false, false, false, true, 0,
         {"Steam launch failed (ShellExecute returned 2)", "BeamNG.drive launched", "game closed - launcher closing soon"},
         {"via Steam"}},
        {"asked but no game: no executable", true, true, false, false, 4,
         {"Steam was asked to start BeamNG.drive, but the game process never appeared",
          "The game could not be started (through Steam, or by its executable); the launcher closes in 5 s."},
         {"starting ", "BeamNG.drive launched"}},
    };
    // The last row ends with 4 although the game's executable is installed: once steam.exe has
    // taken the request, the core does not start the executable itself, where a refused link in
    // the row before does lead to it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolders f("steamway", true);
        f.Install(f.GameExe());
        if (c.steam_runs) {
            f.Install(f.steam_exe);
        } else {
            fs::create_directories(f.steam_exe.parent_path());
            // The file exists, so Steam is found, but starting it fails, which is what sends the
            // run on to the link.
            std::ofstream(f.steam_exe) << "not a program";
        }
        f.WriteScenario({{"steam.exe", c.steam_starts_game ? json{{"start", {{"program", f.GameExe().string()}}}} : json::object()},
                         {"BeamNG.drive.x64.exe", Role(400)}});
        RunSetup setup;
        setup.game_args = {"-gfx", "dx11"};
        setup.steam_found = c.steam_found;
        setup.url_fails = c.url_fails;
        // A link that works also brings the game up, as the core then waits for the process to
        // appear.
        setup.url_starts_game = !c.url_fails;
        // The last row sits through this whole wait; in the others the game has to show up within
        // it.
        setup.timings = [](Core::Timings& t) { t.game_steam_appear_ms = 500; };
        EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(c.code), "");
        ExpectInLog(f.Log(), c.present, c.absent);
    }
}

// A stop during each of the game thread's waits: the run keeps the stop's code and nothing is
// diagnosed. The waits are long, so a wait that could not be cut runs into the time limit.
TEST_F(GameRun, a_stop_during_each_wait_ends_the_run_with_130_and_no_diagnosis) {
    struct Case {
        const char* name;
        bool steam_install;
        bool steam_found;
        const char* marker;
        // Counted from the marker, and it has to land inside the wait under test. The stub and the
        // quick copy live for 50 ms, so a stop 500 ms after "attached to" comes when they are gone
        // and the search for a successor is under way.
        int delay_ms;
    };
    const Case cases[] = {
        {"game-wait", false, false, "attached to", 200},
        {"steam-appear", true, true, "asking Steam to start the game", 200},
        {"stub-successor", false, false, "attached to", 500},
        {"copy-successor", false, false, "attached to", 500},
        {"failed-pause", false, false, "the launcher closes in 5 s", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunFolders f(c.name, c.steam_install);
        const std::string name = c.name;
        const fs::path quit = f.quit;
        if (name == "game-wait") {
            f.Install(f.GameExe());
            // The stop leaves this game running; the destructor of RunFolders creates the quit
            // file and waits for it.
            f.WriteScenario({{"BeamNG.drive.x64.exe", {{"until_file", quit.string()}, {"run_ms", 600000}}}});
        } else if (name == "steam-appear") {
            f.Install(f.steam_exe);  // a Steam that never starts the game
            f.WriteScenario(json::object());
        } else if (name == "stub-successor") {
            f.Install(f.StubExe());
            f.WriteScenario({{"BeamNG.drive.exe", Role(50)}});
        } else if (name == "copy-successor") {
            f.Install(f.GameExe());
            f.WriteScenario({{"BeamNG.drive.x64.exe", Role(50)}});
        } else {
            // No program is installed and the link fails, so the run goes straight to the pause
            // after a failed start.
            f.WriteScenario(json::object());
        }
        RunSetup setup;
        setup.steam_found = c.steam_found;
        setup.trigger = {c.marker, c.delay_ms, true, {}};
        setup.timings = [](Core::Timings& t) {
            // 600000 ms is far beyond the 40 s limit of RunCore, so a wait that ignored the stop
            // would give 99 instead of 130. The quick-quit limit is raised as well, so that a 50
            // ms run leads to the search for another copy.
            t.game_failed_start_pause_ms = 600000;
            t.game_steam_appear_ms = 600000;
            t.game_stub_successor_ms = 600000;
            t.game_copy_successor_ms = 600000;
            t.game_quick_quit_ms = 600000;
        };
        EXPECT_EXIT(RunCore(f, setup), ::testing::ExitedWithCode(130), "");
        // The marker proves that the run reached the point where the stop was set off; the next
        // check shows that no wait ended by running out of time.
        ExpectInLog(f.Log(), {c.marker}, kDiagnosis);
        ExpectInLog(f.Log(), {}, {"never appeared", "followed it"});
    }
}

}  // namespace
