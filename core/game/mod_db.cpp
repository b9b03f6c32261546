#include "game/mod_db.h"

#include <nlohmann/json.hpp>

#include "content/managed_mods.h"
#include "game/process_list.h"
#include "platform/file.h"
#include "base/log.h"
#include "base/outside_file.h"

namespace Game {
namespace {

// The game's record of every mod the player has, with each one's details: a few megabytes for
// a large collection.
constexpr std::uint64_t kMaxModDbBytes = 64 << 20;

}  // namespace

void EnableClientModInDb(const std::filesystem::path& user_folder) {
    const auto db = user_folder / "mods" / "db.json";
    std::string content;
    if (Core::ReadOutsideFile(db, kMaxModDbBytes, content, "the client mod is not switched on in it") != 0) return;
    auto doc = nlohmann::json::parse(content, nullptr, false, false);
    if (!doc.is_object()) return;
    const auto mods = doc.find("mods");
    if (mods == doc.end() || !mods->is_object()) return;
    bool changed = false;
    for (const char* key : {"multiplayerkorvat", "korvat"}) {
        const auto entry = mods->find(key);
        if (entry == mods->end() || !entry->is_object()) continue;
        const auto active = entry->find("active");
        if (active != entry->end() && !active->is_boolean()) {
            // The game or the player wrote something else there; failing on it would end every
            // later run until the file is edited by hand.
            Log::Warn(std::string("db.json: the entry \"") + key +
                      "\" has an \"active\" value that is neither true nor false; leaving it as it is");
            continue;
        }
        if (active != entry->end() && active->get<bool>()) continue;
        (*entry)["active"] = true;
        changed = true;
    }
    if (!changed) return;
    const std::string compact = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (platform::WriteFileAtomically(db, compact) != 0) Log::Error("Could not write " + PathText(db));
}

void PrepareMultiplayerMods(const std::filesystem::path& user_folder) {
    ContentSync::RemoveManagedMods(user_folder / "mods" / "multiplayer");
    EnableClientModInDb(user_folder);
}

}  // namespace Game
