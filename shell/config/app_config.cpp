/*
 * Answers what the built-in settings say about the window, the commands its page may call, and
 * which addresses count as the application's own. The grant sets are merged at compile time into
 * one sorted table, kGrants, which is_permitted searches and permitted_command reads by index.
 * is_permitted takes the verdict on the origin as a flag and does not work it out; is_own_origin
 * and is_own_page are the tests here that yield one.
 */
#include "config/app_config.h"

#include <algorithm>

namespace config {
namespace {

using Name = std::string_view;

// The default sets of the layer's services: what a page may ask of each without changing
// anything, plus event subscription.
constexpr Name kPathDefault[] = {"plugin:path|basename", "plugin:path|dirname", "plugin:path|extname",
                                 "plugin:path|is_absolute", "plugin:path|join", "plugin:path|normalize",
                                 "plugin:path|resolve", "plugin:path|resolve_directory"};
constexpr Name kEventDefault[] = {"plugin:event|emit", "plugin:event|emit_to", "plugin:event|listen",
                                  "plugin:event|unlisten"};
constexpr Name kWindowDefault[] = {
    "plugin:window|available_monitors", "plugin:window|current_monitor", "plugin:window|get_all_windows",
    "plugin:window|inner_position",     "plugin:window|inner_size",      "plugin:window|is_closable",
    "plugin:window|is_decorated",       "plugin:window|is_focused",      "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",     "plugin:window|is_maximized",    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",       "plugin:window|is_resizable",    "plugin:window|is_visible",
    "plugin:window|outer_position",     "plugin:window|outer_size",      "plugin:window|primary_monitor",
    "plugin:window|scale_factor",       "plugin:window|theme",           "plugin:window|title"};
constexpr Name kWebviewDefault[] = {"plugin:webview|get_all_webviews", "plugin:webview|webview_position",
                                    "plugin:webview|webview_size"};
constexpr Name kAppDefault[] = {"plugin:app|identifier", "plugin:app|name", "plugin:app|version"};
constexpr Name kImageDefault[] = {"plugin:image|from_bytes", "plugin:image|new", "plugin:image|rgba",
                                  "plugin:image|size"};
constexpr Name kResourcesDefault[] = {"plugin:resources|close"};
constexpr Name kMenuDefault[] = {"plugin:menu|get", "plugin:menu|is_checked", "plugin:menu|is_enabled",
                                 "plugin:menu|items", "plugin:menu|text"};
constexpr Name kTrayDefault[] = {"plugin:tray|get_by_id"};
constexpr Name kOpenerDefault[] = {"plugin:opener|open_url"};
// Granted one by one besides the default sets.
constexpr Name kSingleGrants[] = {
    "plugin:window|center",          "plugin:window|close",           "plugin:window|hide",
    "plugin:window|maximize",        "plugin:window|minimize",        "plugin:window|set_always_on_top",
    "plugin:window|set_focus",       "plugin:window|set_fullscreen",  "plugin:window|set_min_size",
    "plugin:window|set_resizable",   "plugin:window|set_size",        "plugin:window|show",
    "plugin:window|start_dragging",  "plugin:window|toggle_maximize", "plugin:window|unmaximize",
    "plugin:window|unminimize",      "plugin:dialog|open",            "plugin:deep-link|get_current"};

// 69 names as the sets stand. A new name in a set is counted by itself, but a new set must be
// entered both here and in resolve_grants: added only there, it writes past the array and
// compilation fails; counted only here, it leaves empty names in the table.
constexpr std::size_t kGrantCount = std::size(kPathDefault) + std::size(kEventDefault) + std::size(kWindowDefault) +
                                    std::size(kWebviewDefault) + std::size(kAppDefault) + std::size(kImageDefault) +
                                    std::size(kResourcesDefault) + std::size(kMenuDefault) + std::size(kTrayDefault) +
                                    std::size(kOpenerDefault) + std::size(kSingleGrants);

// The table resolved while the program is compiled: every grant once, in byte order, so that a
// check at run time is a binary search by name.
constexpr std::array<Name, kGrantCount> resolve_grants() {
    std::array<Name, kGrantCount> out{};
    std::size_t n = 0;
    auto add = [&](const auto& set) {
        for (Name name : set) out[n++] = name;
    };
    add(kPathDefault);
    add(kEventDefault);
    add(kWindowDefault);
    add(kWebviewDefault);
    add(kAppDefault);
    add(kImageDefault);
    add(kResourcesDefault);
    add(kMenuDefault);
    add(kTrayDefault);
    add(kOpenerDefault);
    add(kSingleGrants);
    // is_permitted's binary search needs this same byte order, so the order inside the sets above
    // is free. "plugin:app|identifier" comes first and "plugin:window|unminimize" last.
    std::sort(out.begin(), out.end());
    return out;
}
constexpr std::array<Name, kGrantCount> kGrants = resolve_grants();
// Comparing neighbours finds every repeat only because the table is sorted. A repeat would also
// make permitted_command_count too high.
static_assert(std::adjacent_find(kGrants.begin(), kGrants.end()) == kGrants.end(), "a grant is listed twice");

// Filled by a lambda that may run at program start, not at compile time, so a static initialiser
// in another source file must not count on finding it ready. The window starts hidden and without
// a frame; kSingleGrants lets its page show, drag, minimize and close it.
const lib::WindowSettings kMainWindow = [] {
    lib::WindowSettings w;
    w.label = std::string(kMainWindowLabel);
    w.url = "index.html";
    w.title = "Korvat";
    w.width = 400;
    w.height = 480;
    w.min_width = 400;
    w.min_height = 400;
    w.resizable = false;
    w.maximizable = true;
    w.minimizable = true;
    w.closable = true;
    w.visible = false;
    w.focus = true;
    w.decorations = false;
    w.shadow = true;
    w.center = true;
    w.zoom_hotkeys = false;
    w.drag_drop = true;
    return w;
}();

}  // namespace

// The pointer is to a static object: it stays valid while the program runs and the caller must not
// free it. The label is compared exactly, so "Main" gives null.
const lib::WindowSettings* find_window(std::string_view label) {
    return label == kMainWindowLabel ? &kMainWindow : nullptr;
}

// Both conditions on the caller come before the table, so a granted name is still refused to
// another window or origin. The name must match in full: "plugin:window" alone is not permitted.
bool is_permitted(std::string_view window_label, bool own_origin, std::string_view service_command) {
    if (!own_origin || window_label != kMainWindowLabel) return false;
    return std::binary_search(kGrants.begin(), kGrants.end(), service_command);
}

std::size_t permitted_command_count() { return kGrants.size(); }
// An index at or past the count gives an empty name instead of reading beyond the table.
std::string_view permitted_command(std::size_t index) { return index < kGrants.size() ? kGrants[index] : Name{}; }

bool is_own_origin(std::string_view origin) { return origin == kOwnOrigin; }

bool is_own_page(std::string_view url) {
    // substr shortens its result when the address is shorter than the origin, so such an address
    // compares unequal and nothing is read past its end.
    if (url.substr(0, kOwnOrigin.size()) != kOwnOrigin) return false;
    if (url.size() == kOwnOrigin.size()) return true;
    const char next = url[kOwnOrigin.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace config
