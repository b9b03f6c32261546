// The label that the service shows for a browser sign-in.
#include <gtest/gtest.h>

#include <map>

#include "directory/device_sign_in.h"

namespace {

// Builds the label from a map that takes the place of the environment and compares it with a host
// name plus a fixed suffix. COMPUTERNAME is tried before HOSTNAME, and "this PC" is used when
// neither gives a usable name. A variable that is missing from the map is answered with nullopt,
// one of blanks with its text; both fall through.
std::string Label(std::map<std::string, std::string> variables) {
    return directory::device_label(
        [&](const std::string& name) -> std::optional<std::string> {
            auto it = variables.find(name);
            if (it == variables.end()) return std::nullopt;
            return it->second;
        },
        "1.4.2");
}

// The middle dot is written as its two UTF-8 bytes, and the space after the second ends the hex
// escape.
const std::string kSuffix = " \xC2\xB7 Korvat launcher 1.4.2";

// The count constructor of std::string repeats one byte, which cannot build a run of two-byte
// letters.
std::string Repeat(const std::string& piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(DeviceLabel, host_name_from_the_environment_cut_by_characters) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        std::string host;
    };
    // The cut counts characters, not bytes: 60 Cyrillic letters take 120 bytes and keep 112. A
    // name with invalid UTF-8 is passed over whole, not repaired.
    const Case cases[] = {
        {"computer name first", {{"COMPUTERNAME", "RIG"}, {"HOSTNAME", "other"}}, "RIG"},
        {"blanks fall through", {{"COMPUTERNAME", " \t "}, {"HOSTNAME", "box"}}, "box"},
        {"trimmed, Unicode blanks too", {{"COMPUTERNAME", "\xE3\x80\x80 rig \xC2\xA0"}}, "rig"},
        {"neither", {}, "this PC"},
        {"invalid UTF-8 does not count", {{"COMPUTERNAME", "ri\xFFg"}, {"HOSTNAME", "box"}}, "box"},
        {"60 characters keep 56", {{"COMPUTERNAME", std::string(60, 'a')}}, std::string(56, 'a')},
        {"56 stay whole", {{"COMPUTERNAME", std::string(56, 'b')}}, std::string(56, 'b')},
        {"60 Cyrillic letters keep 56", {{"COMPUTERNAME", Repeat("\xD0\x96", 60)}}, Repeat("\xD0\x96", 56)},
        // Control characters are dropped before the cut, so they take no room and never reach
        // the page that shows the label.
        {"controls dropped", {{"COMPUTERNAME", "ri\ng\x1b[31m\x7f\xC2\x85"}}, "rig[31m"},
        {"controls before the cut", {{"COMPUTERNAME", std::string(10, '\x01') + std::string(60, 'c')}}, std::string(56, 'c')},
        {"only controls fall through", {{"COMPUTERNAME", "\x01\x02"}, {"HOSTNAME", "box"}}, "box"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Label(c.variables), c.host + kSuffix);
    }
    // With at most 56 characters of host name the label stays within 80.
    EXPECT_EQ(kSuffix.size(), 25u);  // 24 characters, the middle dot two bytes
}

}  // namespace
