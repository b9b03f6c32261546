/*
 * Builds the answer record of the mod commands and the progress events, both as JSON whose members
 * keep the order they are written in.
 */
#include "modinstall/mod_result.h"

#include "modinstall/user_folder.h"

namespace modinstall {
namespace {

// A default-constructed JSON value is null, so an absent version or digest still appears in the
// answer as a member with null instead of being left out.
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

// Members in the record's own order: the answer keeps it.
nlohmann::ordered_json ModResult::to_json() const {
    // Every inner pair starts with a string, so nlohmann's list constructor makes an object of
    // them and not an array of arrays.
    return {{"state", state}, {"version", text_or_null(version)}, {"sha256", text_or_null(sha256)},
            {"path", path}, {"detail", detail}};
}

ModResult mod_result(std::string state, std::optional<std::string> version, std::optional<std::string> sha256,
                     const std::filesystem::path& archive, std::string detail) {
    // The values fill the struct by position, so their order must follow the fields of ModResult.
    return ModResult{std::move(state), std::move(version), std::move(sha256), path_text(archive), std::move(detail)};
}

ModResult dev_result(const std::filesystem::path& archive) {
    return mod_result("dev", std::nullopt, std::nullopt, archive, kDevDetail);
}

void emit_progress(lib::AppContext& app, const std::string& phase, std::uint64_t received, std::uint64_t total,
                   const std::string& detail) {
    nlohmann::ordered_json payload;
    payload["phase"] = phase;
    payload["received"] = received;
    payload["total"] = total;
    payload["detail"] = detail;
    (void)app.emit("mod-progress", payload);
}

void report_progress(lib::AppContext& app, const std::string& phase, const std::string& detail) {
    emit_progress(app, phase, 0, 0, detail);
}

}  // namespace modinstall
