/*
 * Starts the game, or attaches to a running copy, on one background thread that then follows the
 * process. RunGameThread chooses the order: Steam first for a Steam install, otherwise the
 * executable first. Both start methods end in WaitForExit and return its answer, so a start call
 * can last as long as the game does. The `asked` flag tells RunGameThread that a copy may already
 * be on its way, and OnGameEnded gets the final result.
 */
#include "game/launch.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "game/game_folder.h"
#include "game/steam.h"
#include "game/process_watch.h"
#include "platform/file.h"
#include "platform/process.h"
#include "base/end.h"
#include "base/log.h"
#include "base/options.h"
#include "base/timings.h"

namespace Game {
namespace {

constexpr const char* kSteamAppId = "284160";

// Guards the g_thread handle only and is not held while a thread is being joined.
std::mutex g_thread_mutex;
std::thread g_thread;

// A link counts as an entry even when its target is gone, because it is not followed.
bool EntryExists(const std::filesystem::path& path) {
    platform::FileStatus status;
    return platform::StatPath(path, status, /*no_follow=*/true) == 0 && status.exists;
}

// Ends the run after an error that escaped the game thread; the run must end, or it would wait
// for a game that nobody follows any more.
void EndAfterEscapedError() {
    // Finish throws by design. The exception is swallowed here because the caller is already in a
    // handler of the thread's body, and one that left the thread would terminate the process.
    try {
        Core::Finish(1, "the game thread stopped on an error");
    } catch (...) {
    }
}

void RunGameThread(const std::filesystem::path& game_folder) {
    if (Core::HasEnded()) return;
    const bool steam = IsSteamInstall(game_folder);
    bool asked = false;
    bool ran = false;
    if (steam) ran = StartThroughSteam(game_folder, asked);
    // Skipped once Steam was asked or a running copy was found, even if following it failed: a
    // direct start could then bring up a second copy.
    if (!ran && !asked && !Core::HasEnded()) ran = StartExecutable(game_folder);
    // The Steam way as the executable's fall-back.
    if (!ran && !steam && !Core::HasEnded()) ran = StartThroughSteam(game_folder, asked);
    if (Core::HasEnded()) return;
    if (!ran) {
        Log::Error("The game could not be started (through Steam, or by its executable); the launcher closes in 5 s.");
        // The pause keeps the error visible for a while; if the run ends meanwhile, there is
        // nothing left to report.
        if (!Core::SleepUnlessEnded(Core::GetTimings().game_failed_start_pause_ms)) return;
    }
    OnGameEnded(ran);
}

// Text for the log line only; the start itself passes its arguments as a list.
std::string CommandLineText(const std::filesystem::path& program, const std::string& fixed) {
    return "\"" + PathText(program) + "\"" + fixed + WideToUtf8Lenient(LaunchArguments());
}

}  // namespace

void StartLaunchThread(const std::filesystem::path& game_folder) {
    if (Core::CurrentOptions().no_launch) return;
    // A thread object that still holds a thread would end the process when replaced; the
    // previous run's thread has ended with that run, so joining it here returns at once.
    JoinLaunchThread();
    // Registered before the thread exists, which is harmless since JoinLaunchThread does nothing
    // without a thread. The mutex is taken only afterwards, because JoinLaunchThread locks it too
    // and it is not recursive.
    Core::SetRunEndWait(Core::RunEndWait::LaunchThread, JoinLaunchThread);
    std::lock_guard<std::mutex> lock(g_thread_mutex);
    g_thread = std::thread(LaunchThread, game_folder);
}

void JoinLaunchThread() {
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(g_thread_mutex);
        // The handle is moved out under the lock and joined outside it, so other callers are not
        // blocked for as long as the game runs.
        thread = std::move(g_thread);
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

// Nothing may escape from a thread's body, so every exception is caught here. A run that has ended
// is normal and stays silent; other errors are logged and end the run.
void LaunchThread(std::filesystem::path game_folder) {
    try {
        RunGameThread(game_folder);
    } catch (const SessionFinishedException&) {
        // The run has ended; whoever ended it has said why.
    } catch (const std::exception& e) {
        // Logging has a guard of its own, so that a failure in it cannot keep EndAfterEscapedError
        // from running.
        try {
            Log::Error(std::string("The game thread stopped on an error: ") + e.what());
        } catch (...) {
        }
        EndAfterEscapedError();
    } catch (...) {
        try {
            Log::Error("The game thread stopped on an unknown error");
        } catch (...) {
        }
        EndAfterEscapedError();
    }
}

WideString LaunchArguments() {
    WideString text;
    for (const auto& argument : Core::CurrentOptions().game_args) {
        // The space goes before each argument, so the text can follow a program name or fixed
        // arguments directly: -a and "b c" give one space, -a, one space and the quoted "b c".
        text += u' ';
        text += Utf8ToWide(platform::QuoteCommandLineArgument(argument));
    }
    return text;
}

std::vector<std::string> LaunchArgumentList() { return Core::CurrentOptions().game_args; }

std::filesystem::path ExecutableIn(const std::filesystem::path& game_folder) {
    const auto& names = GameImageNames();
    const auto x64 = game_folder / "Bin64" / names.game;
    // When the 64-bit executable is missing, the stub's path is returned untested; StartExecutable
    // checks it and names it in its warning.
    return EntryExists(x64) ? x64 : game_folder / names.stub;
}

bool StartExecutable(const std::filesystem::path& game_folder) {
    const auto exe = ExecutableIn(game_folder);
    if (!EntryExists(exe)) {
        Log::Warn(u"the game's executable is not at " + Utf8ToWide(PathText(exe)));
        return false;
    }
    Log::Debug(u"starting " + Utf8ToWide(PathText(exe)));
    std::uint32_t pid = 0;
    const int rc = platform::StartProcess(exe, LaunchArgumentList(), game_folder, pid);
    if (rc != 0) {
        Log::Warn("the game's executable would not start (" + WindowsErrorText(static_cast<std::uint32_t>(rc)) + ")");
        return false;
    }
    Log::Game("BeamNG.drive launched");
    // The second argument tells WaitForExit whether the pid belongs to the launcher stub instead
    // of the game itself.
    return WaitForExit(pid, ImageNameIs(exe, GameImageNames().stub), game_folder);
}

bool StartThroughSteam(const std::filesystem::path& game_folder, bool& asked) {
    const auto& names = GameImageNames();
    // Cleared first, so the caller never sees a value from an earlier attempt.
    asked = false;

    // Looked for before anything is started, so a game that is already open is followed instead of
    // doubled.
    const FoundProcess running = FindGameProcess(EnumerateGameProcesses(names), game_folder, 0, names);
    if (running.pid != 0) {
        Log::Warn("BeamNG.drive is already running - attaching to that copy instead of starting another");
        asked = true;
        return WaitForExit(PickRunningCopy(running, game_folder), false, game_folder);
    }

    const auto steam = FindSteam();
    if (!steam.empty()) {
        Log::Debug(u"asking Steam to start the game: " +
                   Utf8ToWide(CommandLineText(steam, std::string(" -applaunch ") + kSteamAppId)));
        std::vector<std::string> arguments{"-applaunch", kSteamAppId};
        for (const auto& a : LaunchArgumentList()) arguments.push_back(a);
        std::uint32_t pid = 0;
        if (platform::StartProcess(steam, arguments, steam.parent_path(), pid) == 0) {
            platform::ReleaseChild(pid);  // Steam's own process is not followed
            asked = true;
        } else {
            Log::Warn("could not run steam.exe - falling back to the steam:// link");
        }
    }
    // Reached when Steam was not found or its program would not start; the link leaves it to the
    // system to find Steam.
    if (!asked) {
        Log::Game(std::string("asking Steam to start BeamNG.drive (steam://run/") + kSteamAppId + ")");
        const int result = platform::OpenUrl(std::string("steam://run/") + kSteamAppId, [] { return Core::HasEnded(); });
        // ShellExecute reports success by a value above 32. On failure `asked` stays false, so
        // RunGameThread may still try the executable of a Steam install.
        if (result <= 32) {
            Log::Error("Steam launch failed (ShellExecute returned " + std::to_string(result) + ")");
            return false;
        }
        if (!Core::CurrentOptions().game_args.empty()) {
            Log::Warn("started through the steam:// link, which does not carry launch arguments");
        }
        asked = true;
    }

    const auto& t = Core::GetTimings();
    // Steam creates the game's process itself, so no pid is known here and the process has to be
    // found by watching for it, within the limits from the timings.
    const FoundProcess found = FollowLauncherStub(game_folder, names, t.game_steam_appear_ms, t.game_stub_extension_ms);
    if (found.pid != 0) {
        Log::Game("BeamNG.drive launched via Steam");
        return WaitForExit(PickRunningCopy(found, game_folder), false, game_folder);
    }
    if (Core::HasEnded()) return false;
    // `asked` stays true here, so no direct start follows: Steam may still bring the game up late.
    Log::Error("Steam was asked to start BeamNG.drive, but the game process never appeared");
    return false;
}

std::uint32_t PickRunningCopy(const FoundProcess& found, const std::filesystem::path& game_folder) {
    // A copy outside the folder is still used; the warning only records that the followed game may
    // be another installation.
    if (found.outside_game_folder) {
        Log::Warn("the only running " + GameImageNames().game + " (pid " + std::to_string(found.pid) + ", " +
                  PathText(found.image_path) + ") is not under the game folder " + PathText(game_folder) +
                  " - using it anyway");
    }
    return found.pid;
}

}  // namespace Game
