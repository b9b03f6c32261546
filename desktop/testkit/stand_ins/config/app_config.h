// Stand-in of the shell's built-in configuration for the desktop layer's test build, until the
// shell's own lands; the same names and values.
#pragma once

#include <array>
#include <string_view>

#include "lib/windows.h"

namespace config {

inline constexpr const char* kProductName = "Korvat";
inline constexpr const char* kIdentifier = "com.korvat.launcher";
inline constexpr const char* kVersion = "1.4.2";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
    "http://asset.localhost https: data: http://127.0.0.1:* http://localhost:*; connect-src ipc: "
    "http://ipc.localhost http://127.0.0.1:*    ws://127.0.0.1:5174; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes{"korvat"};

const lib::WindowSettings* find_window(std::string_view label);
bool is_permitted(std::string_view window_label, bool own_origin, std::string_view service_command);

}  // namespace config
