// The self-update's folder and the test that tells an installed copy from a loose one.
#pragma once

#include <filesystem>

#include "lib/app_context.h"
#include "lib/result.h"

namespace update {

// app_data_dir + "updates"; not created here. The error texts of app_data_dir pass through.
lib::Result<std::filesystem::path> updates_dir(const lib::AppContext& app);

inline constexpr const char* kNotInstalledText =
    "this copy was not installed by the Korvat installer; update it from the download page";
// Succeeds when an entry named "uninstall.exe" (of any kind) stands beside the running
// executable; otherwise the refusal kNotInstalledText.
lib::Result<lib::Done> check_installed_copy();

}  // namespace update
