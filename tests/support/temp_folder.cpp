/*
 * Makes a uniquely named folder under the system's temporary directory and deletes it on
 * destruction.
 */
#include "support/temp_folder.h"

#include <atomic>
#include <chrono>
#include <string>

#include "platform/process.h"

namespace korvat_test {

TempFolder::TempFolder() {
    static std::atomic<int> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter keeps names apart when two folders are made in one clock tick.
    path_ = std::filesystem::temp_directory_path() /
            ("korvat-test-" + std::to_string(platform::CurrentProcessId()) + "-" + std::to_string(now) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // With the error code a failed removal is ignored instead of throwing from the destructor.
    std::filesystem::remove_all(path_, ec);
}

}  // namespace korvat_test
