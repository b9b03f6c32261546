// What the player is shown about the session; every Set publishes one JSON text through the
// state sink, in the order in which the changes were stored.
#pragma once

#include <cstdint>
#include <string>

namespace UiState {

enum Code : std::uint8_t {
    Idle = 0, Loading = 1, Done = 2, ConnectFailed = 3, Disconnected = 4, Reconnecting = 5,
    UdpDown = 6, UdpUp = 7,
};

void Set(std::uint8_t code, const std::string& detail);
void SetDisconnected(const std::string& detail);
void SetQueue(std::uint16_t position, std::uint16_t total, const std::string& note);
void ClearQueue();
std::uint8_t Get(std::string& detail);
void SetServerText(const std::string& text);
std::string ServerText();
void ResetSession();

const char* CodeName(std::uint8_t code);
std::string BuildMessage(std::uint8_t code, const std::string& detail, std::uint16_t position,
                         std::uint16_t total, const std::string& note);
void Publish(std::uint8_t code, const std::string& detail, std::uint16_t position, std::uint16_t total,
             const std::string& note);

}  // namespace UiState

// The text as a JSON string; invalid UTF-8 sequences become U+FFFD so the shell can parse it.
std::string JsonEscape(const std::string& text);
