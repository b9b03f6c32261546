// The game's ini files and the path texts in them: any bytes must read into a value or none,
// and the path rules must never throw.
#include <cstdint>
#include <string>
#include <vector>

#include "game/game_folder.h"
#include "game/ini.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)Game::ReadInstallPathIni(text);
    std::string value;
    for (const char* section : {"", "filesystem"}) {
        for (const char* key : {"UserPath", "userFolder"}) {
            if (!Game::ReadIniValue(text, section, key, value)) continue;
            // A found value is not empty and trimmed. It may still begin or end with a quote: the
            // quotes are removed before the second trim, so '"a"\r"' reads as 'a"'.
            auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
            if (value.empty() || blank(value.front()) || blank(value.back())) __builtin_trap();
            (void)Game::ResolveIniPath(value, "/base");
        }
    }
    // Every reference named as unset stays in the text as written.
    std::vector<std::string> unset;
    const std::string expanded = Game::ExpandPercentVars(text, &unset);
    for (const auto& name : unset)
        if (expanded.find("%" + name + "%") == std::string::npos) __builtin_trap();
    (void)Game::ExpandPathVars(Utf8ToWide(text));
    return 0;
}
