/*
 * Creates folders with their parents, reporting failures as results, and places the helper folder
 * inside the application's data folder.
 */
#include "lib/helper_dir.h"

#include <system_error>

#include "lib/folders.h"

namespace lib {

Result<Done> create_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // Looked at only when creation gave no error, since is_directory writes to ec as well.
    if (!ec && !std::filesystem::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return fail("cannot create " + folder.string() + ": " + ec.message());
    return Done{};
}

Result<std::filesystem::path> helper_dir(const AppContext& app) {
    auto base = app_data_dir(app);
    if (!base) return fail(base.error());
    std::filesystem::path folder = base.value() / "helper";
    if (auto made = create_folder(folder); !made) return fail(made.error());
    return folder;
}

}  // namespace lib
