#include "session/core_main.h"

#include <string>

#include "directory/guest.h"
#include "directory/join_ticket.h"
#include "directory/permit_token.h"
#include "game/command_channel.h"
#include "game/game_folder.h"
#include "game/launch.h"
#include "game/relay.h"
#include "game/steam.h"
#include "game/user_folder.h"
#include "session/channels.h"
#include "integrity/startup_check.h"
#include "platform/registry.h"
#include "base/command_line.h"
#include "base/config.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/log.h"
#include "base/loopback_token.h"
#include "base/options.h"
#include "base/ports.h"
#include "session/presence.h"
#include "session/session.h"
#include "base/text.h"
#include "base/timings.h"
#include "base/ui_state.h"

namespace Core {
namespace {

// The end check between steps: another thread (a stop, the game thread) may have ended the run.
#define KORVAT_END_CHECK()                  \
    do {                                    \
        if (HasEnded()) return ExitCode();  \
    } while (0)

int RunSteps(int argc, char** argv) {
    const CommandLineScan scan = ScanCommandLine(argc, argv);
    if (scan.missing_value) {
        // Before the log and Launcher.cfg: without its data folder the run would write both
        // beside the program.
        Log::WriteWithoutFile(Log::Category::Error, *scan.missing_value);
        Finish(scan.missing_code, *scan.missing_value);
    }
    SetLauncherFolderFromArguments(argc, argv);
    Log::Open();
    if (Permit::UsableSignerCount(Permit::TrustedKeys()) == 0) {
        Log::Warn("This build holds no usable permit-signing key of the directory service (a release placeholder): "
                  "every permit will be refused as not trusted");
    }
    Config::Load(true, LauncherDirectory(), scan.overridden_members);
    ParseOptions(argc, argv, CurrentOptions());
    KORVAT_END_CHECK();
    HandOverJoinTicket();
    // The registry's stand-in on POSIX lies beside Launcher.cfg (Windows has the real one).
    platform::SetRegistryStoreFile(LauncherDirectory() / "registry.json");
    Game::AddWineSteamKey();
    FindGame();
    KORVAT_END_CHECK();
    Ports::Setup();
    if (HasEnded()) {
        // The end's closers may have run before the ports were reserved: release them here.
        Ports::ReleaseReserved();
        return ExitCode();
    }
    // The check of the game's files blocks this thread; its outcome never stops the run.
    if (const auto& level = CurrentOptions().verify_level) {
        Integrity::RunStartupCheck(*level, Game::GameFolder(), CacheFolder());
    }
    KORVAT_END_CHECK();
    Game::PrepareUserFolder(Game::GameFolder());
    LoopbackToken::Create(Game::UserFolder);
    // The relay listener: the game may connect its traffic channel from now on; the session's
    // side takes the re-checks' packets out of the server's traffic.
    Relay::InstallChannels();
    Relay::StartAcceptThread(Relay::SessionSide());
    // The start-up join to the options' server: returns once the join holds the server for the
    // game (at once without a server); a join that fails before it holds ends the run.
    Session::JoinFromOptions();
    KORVAT_END_CHECK();
    UiState::Set(UiState::Loading, CurrentOptions().no_launch ? "Waiting for BeamNG.drive to be started"
                                                              : "Starting BeamNG.drive");
    KORVAT_END_CHECK();
    Game::StartLaunchThread(Game::GameFolder());
    UiState::Set(UiState::Loading, "Waiting for the game to finish loading");
    // The command channel serves the game here on this thread until the run ends.
    CommandChannel::Loop();
    return ExitCode();
}

#undef KORVAT_END_CHECK

}  // namespace

void FindGame() {
    try {
        Game::FindGameFolder();
    } catch (const SessionFinishedException&) {
        // The end of a search that found nothing has said why in its own line already.
        throw;
    } catch (const std::exception& e) {
        Log::Error(std::string("Failure in FindGame: ") + e.what());
        throw;
    }
}

void SetLauncherFolderFromArguments(int argc, char** argv) {
    if (const auto value = ScanCommandLine(argc, argv).data_dir) {
        std::string folder = *value;
        // The folder is the value itself: LauncherDirectory keeps what is before the last separator.
        if (folder.empty() || (folder.back() != '\\' && folder.back() != '/')) folder += '/';
        LauncherDirectory(PathFromUtf8(folder));  // empty when the value is not UTF-8
    } else {
        const std::string program = argc > 0 && argv[0] ? argv[0] : "";
        LauncherDirectory(std::filesystem::path(WideToUtf8Lenient(Utf8ToWide(program))));
    }
}

void HandOverJoinTicket() {
    Options& options = CurrentOptions();
    Directory::SetGuest(options.guest);
    Directory::PendingJoinTicket().Set(options.ticket, options.account_ticket);
    options.ticket.clear();
}

int Main(int argc, char** argv) {
    ResetOptions();
    try {
        return RunSteps(argc, argv);
    } catch (const SessionFinishedException& e) {
        return e.code();
    } catch (const std::exception& e) {
        Log::Error(std::string("The launcher stopped on an error: ") + e.what());
        return 1;
    }
}

}  // namespace Core
