/*
 * Creates the application's data folder below the context's local data folder, and answers the
 * build's and the context's versions.
 */
#include "lib/folders.h"

#include <system_error>

#include "korvat_version.h"

namespace lib {

const char* build_version() { return KORVAT_VERSION; }

Result<std::filesystem::path> app_data_dir(const AppContext& app) {
    auto base = app.local_data_dir();
    if (!base) return fail("cannot locate the local app data folder: " + base.error());
    std::filesystem::path folder = base.value() / "Korvat";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder)) {
        // A plain file of that name can leave ec clear, so an error is set here to give the
        // message its reason.
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return fail("cannot create " + folder.string() + ": " + ec.message());
    }
    return folder;
}

std::string app_version(const AppContext& app) { return app.version(); }

}  // namespace lib
