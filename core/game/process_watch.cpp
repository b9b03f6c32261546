/*
 * Follows one process after another until the game is really gone, then explains the exit and ends
 * the run. Waiting on a process and searching for its successor alternate: when a stub exits, or
 * the game quits quickly with code 0, fresh snapshots are polled for a process that took over, and
 * the wait moves to it. The polling and waiting loops also stop when the run itself has ended, so
 * an empty result can mean either that nothing was found or that the run is over. Callers tell
 * these apart by asking Core::HasEnded.
 */
#include "game/process_watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "game/game_folder.h"
#include "game/mod_db.h"
#include "game/user_folder.h"
#include "link/server_link.h"
#include "base/session_calls.h"
#include "platform/file.h"
#include "platform/process.h"
#include "base/end.h"
#include "base/log.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Game {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point After(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

std::vector<ProcessEntry> SnapshotWithout(std::uint32_t pid, const ImageNames& names) {
    auto list = EnumerateGameProcesses(names);
    // The process that just ended may still be listed; it must not be mistaken for its successor.
    list.erase(std::remove_if(list.begin(), list.end(), [pid](const ProcessEntry& e) { return e.pid == pid; }),
               list.end());
    return list;
}

// One step of the work after the game. The run's own end passes through; anything else is
// logged and the next step runs.
void RunEndStep(const char* what, const std::function<void()>& step) {
    try {
        step();
    } catch (const SessionFinishedException&) {
        throw;
    } catch (const std::exception& e) {
        Log::Error(std::string("After the game, ") + what + " failed: " + e.what());
    } catch (...) {
        Log::Error(std::string("After the game, ") + what + " failed");
    }
}

}  // namespace

FoundProcess FollowLauncherStub(const std::filesystem::path& game_folder, const ImageNames& names, int ms,
                                int extension_ms) {
    auto deadline = After(ms);
    if (Core::HasEnded()) return {};
    std::uint32_t stub = 0;
    for (;;) {
        // The sleep comes before the first look, and it returns false once the run has ended.
        if (!Core::SleepUnlessEnded(Core::GetTimings().game_follow_step_ms)) return {};
        const auto list = EnumerateGameProcesses(names);
        // While no stub has been seen, the parent is 0 and the parent rule is off; afterwards a
        // child of the stub is preferred.
        FoundProcess found = FindGameProcess(list, game_folder, stub, names);
        if (found.pid != 0) return found;
        const std::uint32_t s = FindStubProcess(list, game_folder, names);
        if (s != 0 && s != stub) {
            if (stub == 0) {
                Log::Debug("the launcher stub " + names.stub + " is up (pid " + std::to_string(s) +
                           ") - waiting for the game it starts");
            }
            stub = s;
            // The later of the two times wins, so a new stub can lengthen the wait but not cut it:
            // with 50 s left and an extension of 30 s, the 50 s stand.
            deadline = std::max(deadline, After(extension_ms));
        }
        if (Clock::now() >= deadline || Core::HasEnded()) return {};
    }
}

FoundProcess WaitForOtherCopy(std::uint32_t ended_pid, const std::filesystem::path& game_folder,
                              const ImageNames& names, int ms) {
    auto deadline = After(ms);
    // A process that names the ended one as its parent is the first choice, until a stub appears
    // and takes that place.
    std::uint32_t parent = ended_pid;
    if (Core::HasEnded()) return {};
    for (;;) {
        const auto list = SnapshotWithout(ended_pid, names);
        FoundProcess found = FindGameProcess(list, game_folder, parent, names);
        if (found.pid != 0) return found;
        const std::uint32_t s = FindStubProcess(list, game_folder, names);
        if (s != 0 && s != parent) {
            parent = s;
            deadline = std::max(deadline, After(Core::GetTimings().game_stub_extension_ms.get()));
        }
        // The time is checked after the search, so even a wait of 0 ms gets one look.
        if (Clock::now() >= deadline) return {};
        if (!Core::SleepUnlessEnded(Core::GetTimings().game_copy_step_ms)) return {};
    }
}

WaitResult WaitGameProcess(std::uint32_t pid, bool is_stub, const std::filesystem::path& game_folder,
                           const ImageNames& names) {
    const auto& t = Core::GetTimings();
    WaitResult result;
    int handovers = 0;
    // The bound stops an endless chain of processes that replace each other; after the last pass
    // the result describes the last process that was waited for.
    for (int pass = 0; pass < 8; ++pass) {
        platform::ProcessHandle process;
        if (!process.Open(pid)) {
            // A stub may be gone before it can be opened, so its successor is still looked for.
            // For a game process the result goes back as it stands: not waited on the first pass,
            // or the previous process's figures after a handover.
            if (!is_stub) return result;
            const FoundProcess next = WaitForOtherCopy(pid, game_folder, names, t.game_stub_successor_ms);
            if (next.pid == 0) return result;
            Log::Game("the process that exited was the launcher stub; attaching to " + names.game + " pid " +
                      std::to_string(next.pid));
            result.handovers = ++handovers;
            pid = next.pid;
            is_stub = false;
            continue;
        }
        // The path is taken while the process is open, as it is needed after the exit to tell a
        // stub from the game.
        const std::filesystem::path image = platform::ProcessImagePath(pid);
        const std::string shown = image.empty() ? (is_stub ? names.stub : names.game) : PathText(image);
        Log::Game("attached to " + shown + " pid " + std::to_string(pid));
        const auto opened = Clock::now();

        for (;;) {
            // The slice is kept between 1 and 250 ms, so the end of the run is noticed soon even
            // with a large setting: 1000 becomes 250 and 0 becomes 1.
            const auto w = process.WaitFor(std::max(1, std::min(t.poll_slice_ms.get(), 250)));
            if (w != platform::ProcessHandle::Wait::Running) break;
            if (Core::HasEnded()) return result;
        }
        std::uint32_t code = 0;
        const bool read = process.ExitCode(code);
        // The exit code is read through the handle, so closing has to come after it.
        process.Close();
        result.waited = true;
        result.pid = pid;
        result.image_path = image;
        result.exit_code_read = read;
        result.exit_code = read ? code : 0;
        // Time before the process was opened is not counted, so a game attached to late can look
        // like a short run.
        result.run_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count();
        result.handovers = handovers;

        // The image name can reveal a stub even when the caller took the process for the game.
        const bool stub_like = is_stub || (!image.empty() && ImageNameIs(image, names.stub));
        // A game's exit is final if its code is unreadable or not 0, or if it ran long enough;
        // only a quick exit with code 0 suggests that another copy took over.
        if (!stub_like && (!read || code != 0 || result.run_ms >= t.game_quick_quit_ms)) return result;

        const FoundProcess next = WaitForOtherCopy(pid, game_folder, names,
                                                   stub_like ? t.game_stub_successor_ms : t.game_copy_successor_ms);
        if (next.pid == 0) {
            if (stub_like && !Core::HasEnded()) {
                Log::Warn("the launcher stub exited and no " + names.game + " followed it");
            }
            return result;
        }
        if (stub_like) {
            Log::Game("the process that exited was the launcher stub; attaching to " + names.game + " pid " +
                      std::to_string(next.pid));
        } else {
            Log::Game("the game exited after " + std::to_string(result.run_ms / 1000) +
                      " s with code 0 and another copy took over (pid " + std::to_string(next.pid) +
                      ") - following it instead of ending the session");
        }
        result.handovers = ++handovers;
        pid = next.pid;
        is_stub = false;
    }
    return result;
}

bool WaitForExit(std::uint32_t pid, bool is_stub, const std::filesystem::path& game_folder) {
    const WaitResult r = WaitGameProcess(pid, is_stub, game_folder, GameImageNames());
    // This test comes before the one on r.waited, because a run that ended during the wait leaves
    // it false and would be reported as a failure.
    if (Core::HasEnded()) return true;
    if (!r.waited) {
        Log::Error("Could not wait on the game process");
        return false;
    }
    ExplainExit(r.exit_code_read, r.exit_code, r.run_ms);
    Log::Game("game closed - launcher closing soon");
    return true;
}

void ExplainExit(bool exit_code_read, std::uint32_t exit_code, std::int64_t run_ms) {
    if (!exit_code_read) {
        Log::Debug("the game has exited (its exit code could not be read)");
        return;
    }
    char hex[16];
    // "0x", eight digits and the terminator take 11 of the 16 characters.
    std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(exit_code));
    const std::string text = "the game ran for " + std::to_string(run_ms / 1000) + " s and exited with " + hex;
    if (exit_code == 0) {
        Log::Debug(text + " (a normal quit)");
        return;
    }
    // Codes from 0xC0000000 up are treated as crashes, for example 0xC0000005, an access
    // violation; an exit code of 1 gets the plain text.
    Log::Warn(exit_code >= 0xC0000000u ? text + " -- that is a Windows exception code, i.e. the game CRASHED" : text);
    if (run_ms < Core::GetTimings().game_early_stop_ms) {
        Log::Warn(u"the game stopped during startup -- its own log says why: " +
                  Utf8ToWide(PathText(ResolveUserFolder() / "beamng.log")));
    }
}

std::string WindowsErrorText(std::uint32_t code) {
    std::string text = "error " + std::to_string(code);
    std::string system = platform::SystemErrorText(static_cast<int>(code));
    // Windows ends its message texts with a line break, which would split the log line.
    while (!system.empty() && (system.back() == '\n' || system.back() == '\r' || system.back() == ' ')) {
        system.pop_back();
    }
    if (!system.empty()) text += ": " + system;
    return text;
}

void OnGameEnded(bool ran) {
    // The end of the run must be reached whatever fails in the work before it (a run that lost
    // its game but never ended would wait for a game that is not coming back), and a failing
    // step must not skip the next: each runs in a guard of its own.
    RunEndStep("resetting the state", [] {
        std::string detail;
        const auto state = UiState::Get(detail);
        // The two failure states are kept, so that the reason for the lost connection stays
        // visible after the game has gone.
        if (state != UiState::Idle && state != UiState::ConnectFailed && state != UiState::Disconnected) {
            UiState::Set(UiState::Idle, "");
        }
    });
    RunEndStep("ending the session", [] { Core::CurrentSession().Terminate(); });
    // The session is told to end first, then the link gets a limited time to stop, and the mod
    // folder is touched last.
    RunEndStep("waiting for the server link", [] { ServerLink::WaitUntilStopped(Core::GetTimings().game_link_stop_ms); });
    RunEndStep("tidying the mod folder", [] { PrepareMultiplayerMods(UserFolder()); });
    // Finish must not return: the line below is meant for a game that did not run.
    if (ran) Core::Finish(0, "the game closed");
    Core::Finish(4, "the game could not be started");
}

}  // namespace Game
