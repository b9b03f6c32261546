// update.json: the self-update's progress between runs (the verified installer waiting to be
// installed, the install that must survive its restart, the installers kept for a rollback, the
// last outcome, the server to rejoin, the version the player skips), and update.log.
//
// Writers change the file only through change_state, which holds one process-wide lock around
// the whole load-change-save (never across a network wait), so that two writers cannot lose each
// other's members. The file is written through a side file and a rename; a file that exists but
// cannot be read as the records is moved aside as update.json.bad with a line in update.log,
// never dropped without a word.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.h"
#include "lib/result.h"

namespace update {

struct CachedInstaller {
    std::string version;
    std::string branch;
    std::string file;
    std::string sha256;
    std::string signature;
    bool operator==(const CachedInstaller&) const = default;
};

struct Pending {
    std::string from;
    std::string to;
    std::uint64_t at = 0;
    std::uint32_t starts = 0;
    std::optional<std::string> join;
    bool rollback = false;
    CachedInstaller installer;
    bool operator==(const Pending&) const = default;
};

struct Report {
    std::string kind;  // "updated", "rolled-back" or "failed"
    std::string from;
    std::string to;
    bool operator==(const Report&) const = default;
};

struct UpdateState {
    std::optional<CachedInstaller> installed;
    std::optional<CachedInstaller> previous;
    std::optional<CachedInstaller> ready;
    std::optional<Pending> pending;
    std::optional<Report> report;
    std::optional<std::string> resume_join;
    std::optional<std::string> skip_version;
    bool operator==(const UpdateState&) const = default;
};

// The file's text form: every member, two-space indentation, no line end after the last "}".
std::string state_text(const UpdateState& state);
// The records from the file's text, or why not.
lib::Result<UpdateState> parse_state(const std::string& text);

// Never fails: a missing file is the empty state; a file that does not read is moved aside as
// update.json.bad (logged) and is the empty state.
UpdateState load_state(const std::filesystem::path& updates_dir);
// Creates the folder, writes update.json.tmp and renames it over update.json. Errors: "cannot
// create {}: {}", "could not write {}: {}", "could not save the update state: {}".
lib::Result<lib::Done> save_state(const std::filesystem::path& updates_dir, const UpdateState& state);

// Loads, lets `change` edit the state, and saves it when `change` answers true, all under the
// state lock. Answers the state as saved (or as loaded when nothing was saved), or the save's
// error text.
lib::Result<UpdateState> change_state(const std::filesystem::path& updates_dir,
                                      const std::function<bool(UpdateState&)>& change);

// update.log: "<unix seconds> <message>\n", deleted first once above 262144 bytes; the message
// also goes to interface.log as "[update] " + message. Never fails.
void append_log(const std::filesystem::path& updates_dir, const std::string& message);

struct UpdateProgress {
    std::string phase;
    std::string version;
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string detail;
};
nlohmann::ordered_json progress_json(const UpdateProgress& progress);
// The event "update-progress"; a failure to emit is ignored.
void emit_progress(lib::AppContext& app, const UpdateProgress& progress);

}  // namespace update
