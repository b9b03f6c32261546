// The strict record reader on the directory's success replies (token reply, play ticket): any
// text is read or refused without a crash, and a text that parses writes back to a text that
// parses to the same value (the reader accepts nothing that it could not have written).
#include <cstdint>
#include <string>

#include "directory/play_ticket.h"
#include "directory/sign_in.h"
#include "lib/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto value = lib::json::parse_strict(text);
    if (!value) return 0;
    auto again = lib::json::parse_strict(value.value().dump());
    if (!again || again.value() != value.value()) __builtin_trap();
    (void)directory::SessionTokens::read(value.value());
    if (auto ticket = directory::PlayTicket::read(value.value())) (void)ticket->to_json().dump();
    return 0;
}
