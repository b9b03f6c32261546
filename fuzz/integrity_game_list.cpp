// The reader of the game's integrity.json: any text either parses, fails with a reason, or
// throws the JSON library's own type error, which the verification's guard reports.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "integrity/game_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<Integrity::ManifestEntry> entries;
    std::string build, error;
    try {
        if (!Integrity::ParseGameList({reinterpret_cast<const char*>(data), size}, entries, build, error) && error.empty()) {
            __builtin_trap();
        }
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
