// update_download: brings the installer of the newest release of a channel into the updates
// folder, resuming an interrupted transfer, checks its checksum and signature once the whole
// body is on disk, records it as ready and prunes installers that update.json no longer names.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.h"
#include "lib/result.h"
#include "update/state.h"

namespace update {

// The side file of a partial download: which release the partial bytes belong to.
struct PartMeta {
    std::string url;     // as published
    std::string sha256;  // trimmed, A-Z lowered
    bool operator==(const PartMeta&) const = default;
};
std::optional<PartMeta> read_part_meta(const std::string& bytes);
std::string part_meta_text(const PartMeta& meta);

// Deletes "Korvat-Setup-*" files (and their ".minisig") that no installer record of the state
// names; partial and side files stay. Failures are ignored.
void prune_installers(const std::filesystem::path& updates_dir, const UpdateState& state);
void discard_partial(const std::filesystem::path& partial, const std::filesystem::path& side);
// None for a write that succeeded (error 0), else "could not write {path}: {system text}".
std::optional<std::string> write_error_text(const std::filesystem::path& path, int error);

// The whole command after its channel argument: the status object, or the error text.
lib::Result<nlohmann::ordered_json, std::string> download_update(lib::AppContext& app, const std::string& channel,
                                                         std::stop_token stop);

}  // namespace update
