/*
 * Handles three events around the program's start: removing an outdated directory.url, receiving a
 * second launch, and noting a start without a link. The clean-up finds the program's folder, reads
 * the file's address line and deletes the file on a match with the retired address. The other two
 * work through services of the AppContext, either of which may be absent.
 */
#include "entry/entry.h"

#include <cerrno>
#include <cstdio>
#include <iterator>

#include "config/app_config.h"
#include "directory/base_url.h"
#include "lib/interface_log.h"
#include "lib/text.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/process.h"

namespace entry {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// substr shortens the count to what is there, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string directory_url_address_line(std::string_view text) {
    while (starts_with(text, kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line feed empties the text, which ends the loop after that line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::string_view trimmed = lib::trim_unicode_white_view(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        return std::string(trimmed);
    }
    return {};
}

void remove_legacy_directory_url_in(const std::filesystem::path& folder) {
    const std::filesystem::path file = folder / "directory.url";
    // An address on a line of its own, maybe below a comment; a longer file is not the old one.
    constexpr std::uint64_t kMaxUrlFileBytes = 65536;
    std::string text;
    // A file that cannot be read, is too long or is not UTF-8 stays where it is.
    if (platform::ReadRegularFile(file, kMaxUrlFileBytes, text) != 0 || !common::is_valid_utf8(text)) return;
    const std::string address = directory_url_address_line(text);
    // Only an address written with its scheme in small letters counts, as older launchers
    // wrote it; anything else may be the player's own setting and stays.
    if (!starts_with(address, "http://") && !starts_with(address, "https://")) return;
    // The address is normalised before the comparison, so the constant has to be in normalised
    // form itself.
    if (directory::normalize_base_url(address) != kRetiredDirectoryUrl) return;
    // A file that is already gone counts as removed and is not logged.
    if (const int error = platform::RemoveFile(file); error != 0 && error != ENOENT)
        lib::append_interface_log("[directory] could not remove legacy " + file.string() + ": " +
                                  platform::SystemErrorText(error));
}

void remove_legacy_directory_url() {
    try {
        const std::filesystem::path program = platform::ExecutablePath();
        if (program.empty() || !program.has_parent_path()) return;
        remove_legacy_directory_url_in(program.parent_path());
    } catch (...) {
        // A path that cannot be handled ends the clean-up; the start goes on.
    }
}

void on_second_instance(lib::AppContext& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
    // The link is handed over before the window comes forward, and the window is revealed even
    // without a deep-link service.
    if (lib::DeepLinks* links = app.deep_links()) links->handle_command_line(app, args);
    reveal_main_window(app);
}

std::string start_without_link_text() {
    const std::string scheme(*std::begin(config::kDeepLinkSchemes));
    return "korvat is started by the host program with a " + scheme + ":// link; started without one it has " +
           "nothing to do and ends";
}

void note_start_without_link(lib::AppContext& app) {
    lib::DeepLinks* links = app.deep_links();
    // Without a deep-link service nothing is known about a link, so nothing is said either.
    if (!links || links->current()) return;
    const std::string text = start_without_link_text();
    std::fprintf(stderr, "korvat: %s\n", text.c_str());
    lib::append_interface_log("[entry] " + text);
}

void reveal_main_window(lib::AppContext& app) {
    lib::WindowTable* windows = app.windows();
    if (!windows) return;
    // The shared pointer keeps the window object alive across the three calls below.
    std::shared_ptr<lib::Window> main = windows->find(std::string(config::kMainWindowLabel));
    if (!main || !main->has_own_webview()) return;
    (void)main->unminimize();
    (void)main->show();
    (void)main->set_focus();
}

}  // namespace entry
