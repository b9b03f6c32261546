// The application's built-in configuration: its identity, the one window it opens, the content
// security policy of its pages, the deep-link schemes, the package information and the
// permission table of the main window. All of it is compiled in; nothing is read at run time.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "lib/windows.h"

namespace config {

inline constexpr std::string_view kProductName = "Korvat";
inline constexpr std::string_view kVersion = "1.4.2";
inline constexpr std::string_view kIdentifier = "com.korvat.launcher";

// The policy sent with every page of the application's own assets, word for word (four blanks
// stand before the development server's web socket).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' asset: "
    "http://asset.localhost https: data: http://127.0.0.1:* http://localhost:*; connect-src ipc: "
    "http://ipc.localhost http://127.0.0.1:*    ws://127.0.0.1:5174; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";
static_assert(kContentSecurityPolicy.size() == 309);

// The schemes of the links that start the application ({"desktop": {"schemes": [...]}}).
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes = {"korvat"};

struct PackageInfo {
    std::string_view name;
    unsigned major, minor, patch;
    std::string_view authors;
    std::string_view description;
    std::string_view crate_name;
};
inline constexpr PackageInfo kPackage{"Korvat", 1, 4, 2, "Korvat", "Korvat launcher", "korvat-launcher"};

// Where the application's own pages come from: the desktop layer serves the assets under this
// scheme and host, and a page of any other origin gets none of the grants below and no answer.
inline constexpr std::string_view kAssetScheme = "korvat-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kOwnOrigin = "korvat-app://localhost";

// The label of the one window, whose settings are hidden when made, 400 by 480, centred, no
// frame, not resizable.
inline constexpr std::string_view kMainWindowLabel = "main";
// The window of the configuration with that label, or null.
const lib::WindowSettings* find_window(std::string_view label);

// The permission table: the commands of the desktop layer's own services ("plugin:window|hide")
// that the page of `window_label` may call. Only the window "main" holds grants, and only for
// pages of the application's own origin. The application's own commands are not in the table:
// the dispatcher takes every one of them.
bool is_permitted(std::string_view window_label, bool own_origin, std::string_view service_command);
// Every granted service command, in byte order.
std::size_t permitted_command_count();
std::string_view permitted_command(std::size_t index);

// True for exactly the application's own origin ("korvat-app://localhost"), as a web view
// reports the origin of a message's page.
bool is_own_origin(std::string_view origin);
// True for an address of a page of the application's own origin: the origin followed by the
// end, "/", "?" or "#". "korvat-app://localhost.example/" is another origin.
bool is_own_page(std::string_view url);

}  // namespace config
