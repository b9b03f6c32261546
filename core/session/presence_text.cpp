// The activity message and the texts it is made of.
#include <nlohmann/json.hpp>

#include "session/presence.h"
#include "base/text.h"

namespace Presence {

std::string MapName(const std::string& text) {
    std::string rest = text.rfind("/levels/", 0) == 0 ? text.substr(8) : text;
    // Without a slash find gives npos and the whole text is kept; a text that starts with a slash
    // but not with the prefix comes out empty.
    rest = rest.substr(0, rest.find('/'));
    bool at_word_start = true;
    for (char& c : rest) {
        if (c == '_' || c == '-') {
            c = ' ';
            at_word_start = true;
            continue;
        }
        // ASCII letters only: the bytes of a multi-byte UTF-8 character pass through unchanged but
        // still end the word start.
        if (at_word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        at_word_start = false;
    }
    return rest;
}

std::string UrlEncode(const std::string& text) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string out;
    // Read as unsigned so that a byte above 127 gives a table index from 0 to 15 below. Each byte
    // is escaped by itself: "a:80" becomes "a%3A80", since ':' is 0x3A.
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

std::string BuildActivity(std::uint32_t pid, std::int64_t start_time, const std::string& raw_name,
                          const std::string& raw_address, const std::string& raw_state, const std::string& raw_map,
                          std::int32_t players, std::int32_t max_players, std::uint64_t nonce) {
    // The server supplies the name and the map: a text that is not UTF-8 would make the JSON
    // writer throw, so invalid sequences are replaced first.
    const std::string name = SanitizeUtf8(raw_name);
    const std::string address = SanitizeUtf8(raw_address);
    const std::string state = SanitizeUtf8(raw_state);
    const std::string map = SanitizeUtf8(raw_map);
    const Settings settings = CurrentSettings();

    nlohmann::json activity = nlohmann::json::object();
    if (!name.empty()) activity["details"] = name;
    else if (!address.empty()) activity["details"] = "Сервер " + address;
    else activity["details"] = "В лаунчере Korvat";

    const std::string count = std::to_string(players) + "/" + std::to_string(max_players);
    // The map wins over the state text, and a limit of 0 means the count is left out. "West Coast
    // Usa" with 3 of 10 players ends in "(3/10)"; with a non-empty state and no map, the count is
    // not shown at all.
    if (!map.empty()) activity["state"] = "Карта: " + map + (max_players > 0 ? " (" + count + ")" : "");
    else if (!state.empty()) activity["state"] = state;
    else if (max_players > 0) activity["state"] = "Игроков: " + count;
    else activity["state"] = "В игре";

    nlohmann::json buttons = nlohmann::json::array();
    // The server button needs an address to link to; the site button is added regardless, so the
    // array is never empty.
    if (!address.empty())
        buttons.push_back({{"label", "Подключиться к серверу"},
                           {"url", settings.web_site + "/ru/servers/" + UrlEncode(address)}});
    buttons.push_back({{"label", "Перейти на сайт"}, {"url", settings.web_site}});
    activity["buttons"] = buttons;
    if (start_time > 0) activity["timestamps"] = {{"start", start_time}};

    nlohmann::json message = {{"args", {{"activity", activity}, {"pid", pid}}},
                              {"cmd", "SET_ACTIVITY"},
                              {"nonce", std::to_string(nonce)}};
    // Written compactly, with non-ASCII text kept as UTF-8. The replace handler also covers
    // strings not cleaned above, such as the web site from the settings.
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace Presence
