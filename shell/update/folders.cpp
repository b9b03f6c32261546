/*
 * Locates the updates folder under the application's data folder and tests whether the running
 * copy was installed.
 */
#include "update/folders.h"

#include "lib/folders.h"
#include "platform/process.h"

namespace update {

lib::Result<std::filesystem::path> updates_dir(const lib::AppContext& app) {
    auto base = lib::app_data_dir(app);
    if (!base) return lib::fail(base.error());
    return base.value() / "updates";
}

lib::Result<lib::Done> check_installed_copy() {
    const std::filesystem::path exe = platform::ExecutablePath();
    if (exe.empty() || !exe.has_parent_path()) return lib::fail(kNotInstalledText);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as present. A lookup
    // that fails for another reason is refused as well.
    if (std::filesystem::symlink_status(exe.parent_path() / "uninstall.exe", ec).type() ==
            std::filesystem::file_type::not_found ||
        ec)
        return lib::fail(kNotInstalledText);
    return lib::Done{};
}

}  // namespace update
