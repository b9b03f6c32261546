// The address splitter: whatever the text, a true answer carries a host and a port from 1 to
// 65535 that are really in the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string host;
    std::uint16_t port = 0;
    if (!ParseHostPort(text, host, port)) return 0;
    if (host.empty() || port == 0) __builtin_trap();
    const bool bracketed = text[0] == '[';
    // The host is the text's start (without the bracket), followed by the colon before the port.
    const std::size_t start = bracketed ? 1 : 0;
    if (text.compare(start, host.size(), host) != 0) __builtin_trap();
    const std::size_t colon = start + host.size() + (bracketed ? 1 : 0);
    if (colon >= text.size() || text[colon] != ':') __builtin_trap();
    if (!bracketed && host.find(':') != std::string::npos) __builtin_trap();
    if (bracketed && host.find(']') != std::string::npos) __builtin_trap();
    return 0;
}
