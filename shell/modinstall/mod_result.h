// The answer of mod_ensure and mod_status, and the "mod-progress" event.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/app_context.h"

namespace modinstall {

struct ModResult {
    std::string state;  // "dev", "offline", "installed", "updated"; "missing" from mod_status only
    std::optional<std::string> version;
    std::optional<std::string> sha256;  // 64 lower-case hex digits
    std::string path;                   // the archive's full path, also when it does not exist
    std::string detail;                 // a sentence for the player

    nlohmann::ordered_json to_json() const;
};

ModResult mod_result(std::string state, std::optional<std::string> version, std::optional<std::string> sha256,
                     const std::filesystem::path& archive, std::string detail);

// The fixed answers of the states that carry nothing else.
inline constexpr const char* kDevDetail = "Unpacked developer copy at mods/unpacked/korvat is in use";
ModResult dev_result(const std::filesystem::path& archive);

// One "mod-progress" event {phase, received, total, detail}; a failure to emit is ignored.
void emit_progress(lib::AppContext& app, const std::string& phase, std::uint64_t received, std::uint64_t total,
                   const std::string& detail);
// The same with no byte counts.
void report_progress(lib::AppContext& app, const std::string& phase, const std::string& detail);

}  // namespace modinstall
