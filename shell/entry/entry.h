// The program entry's own steps: the clean-up of the outdated directory.url beside the program,
// and the answer to a second launch (its command line goes to the deep-link service and the main
// window comes forward).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app_context.h"

namespace entry {

// The address at which the directory service was reached in the past; older launchers wrote it
// into directory.url.
inline constexpr std::string_view kRetiredDirectoryUrl = "http://203.0.113.7:8080";

// Deletes directory.url in the running program's folder when its address line names the
// retired address; every failure is handled inside (a failed deletion is logged).
void remove_legacy_directory_url();
// The same for the directory.url in `folder`.
void remove_legacy_directory_url_in(const std::filesystem::path& folder);
// The address line of a directory.url text: the first line that is neither empty nor a comment
// ("#"), trimmed; none when there is none.
std::string directory_url_address_line(std::string_view text);

// A later launch's command line (the program path first) and working folder, in the running
// instance: the deep-link service takes the line, then the main window comes forward.
void on_second_instance(lib::AppContext& app, const std::vector<std::string>& args, const std::string& cwd);

// The launcher is started by the host program with a link of its scheme ("korvat://..."); a
// start without one (by hand, from the menu or a terminal, with or without --help) has nothing
// to do, and says so on standard error and in interface.log before the page ends it.
void note_start_without_link(lib::AppContext& app);
// The text of that note.
std::string start_without_link_text();

// Un-minimises, shows and focuses the window "main", each failure ignored; nothing when there
// is no such window or it is not one made with its own web view.
void reveal_main_window(lib::AppContext& app);

}  // namespace entry
