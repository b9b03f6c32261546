// The shell's test seams as options of a test program: korvat-testkit-shell and
// korvat-testkit-desktop take the same ones from this one table.
//
//   --directory-url URL  --cacert FILE  --data-dir DIR  --refresh-prefix TEXT
//   --update-keys FILE   --update-timings lookup=MS,connect=MS,read=MS,restart=MS,watchdog=MS
//   --installer-runner PROGRAM  --rollback-answer yes|no|fail  --process-filter same-path|under:DIR
//   --permit-issuer URL  --permit-signer KID=PUBLICKEY...  --timing NAME=MS...
//   --session-timing NAME=MS...  --record-opener FILE  --pipe-folder DIR
//   --discord-presence CYCLE_MS  --presence-handshake-ms MS  --game-window-timing NAME=MS...
//
// --timing takes the names of the core's timings record, --session-timing those of the session
// bridge's waits (previous_session_ms, stop_ms, wait_step_ms). --data-dir is the local
// application data folder: the shell's "Korvat" folder, its interface.log and the credential
// store (DIR/korvat/credentials) live under it. A bad value ends the program with 64.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/settings_testing.h"

namespace testkit {

struct ShellSeams {
    std::string program;  // for the messages of a bad value
    // Writes a line of the program's output: the rollback question's {"prompt": {...}}.
    std::function<void(const nlohmann::ordered_json&)> print;

    Directory::Settings settings = Directory::ProductionSettings();
    bool presence = false;  // --discord-presence: the program starts the presence thread
    bool signers_given = false;
    std::filesystem::path data_dir;
};

// When argv[i] names a seam, takes it and its value (i moves past both) and answers true.
bool take_shell_seam(ShellSeams& seams, int& i, int argc, char** argv);

// Sets what the options gathered once the command line has been read: the directory's
// settings and the data folder.
void apply_shell_seams(const ShellSeams& seams);

}  // namespace testkit
