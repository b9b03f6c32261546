/*
 * Turns byte counts into the texts of the loading screen and the log, and limits how often they
 * are issued. DownloadProgress is told the size of each block through Advance, which updates
 * position, speed and percentage and then decides separately about screen and log. It has no lock
 * and is to be used from one thread.
 */
#include "content/progress.h"

#include <cstdio>

#include "base/log.h"
#include "base/ui_state.h"

namespace ContentSync {

std::string ProgressLabel(const Mod& mod, int index, int total) {
    return std::to_string(index) + "/" + std::to_string(total) + ": " + mod.file_name;
}

std::string MegabytesText(std::uint64_t bytes) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1048576.0);
    return text;
}

std::string SpeedText(std::uint64_t bytes_per_second) {
    if (bytes_per_second >= 1048576) return MegabytesText(bytes_per_second) + " MB/s";
    // Rounds to the nearest KB: 1535 gives 1 and 1536 gives 2. Just below the limit, 1048575 gives
    // "1024 KB/s".
    return std::to_string((bytes_per_second + 512) >> 10) + " KB/s";
}

void ShowDownloadProgress(const std::string& label, int percent, std::uint64_t bytes, std::uint64_t total,
                          std::uint64_t speed) {
    std::string detail = "Downloading Resource " + label + " (" + std::to_string(percent) + "%, " +
                         MegabytesText(bytes) + "/" + MegabytesText(total) + " MB";
    // The speed is 0 until the first measurement, about a second in, and is left out until then.
    if (speed != 0) detail += ", " + SpeedText(speed);
    UiState::Set(UiState::Loading, detail + ")");
}

DownloadProgress::DownloadProgress(std::string label, std::string prefix, std::uint64_t file_size, std::uint64_t start)
    : label_(std::move(label)), prefix_(std::move(prefix)), file_size_(file_size) {
    Restart(start);
}

// The values -1 and -100 make the first Advance both show and log, even at 0 percent. Starting the
// measured position at `start` keeps resumed bytes out of the speed.
void DownloadProgress::Restart(std::uint64_t start) {
    position_ = start;
    measured_position_ = start;
    last_shown_ = -1;
    last_logged_ = -100;
    speed_ = 0;
    shown_at_ = logged_at_ = measured_at_ = Clock::now();
}

void DownloadProgress::Advance(std::uint64_t bytes) {
    using std::chrono::milliseconds;
    position_ += bytes;
    const auto now = Clock::now();
    const auto since_measure = std::chrono::duration_cast<milliseconds>(now - measured_at_).count();
    if (since_measure >= 1000) {
        // Averages over the time since the last measurement, at least one second: 3145728 bytes in
        // 1500 ms give 2097152, shown as "2.0 MB/s".
        speed_ = (position_ - measured_position_) * 1000 / static_cast<std::uint64_t>(since_measure);
        measured_at_ = now;
        measured_position_ = position_;
    }
    // An empty file counts as complete, which also avoids dividing by zero. The product stays far
    // below 2^64 for the sizes validation admits.
    const int percent = file_size_ == 0 ? 100 : static_cast<int>(position_ * 100 / file_size_);
    if (percent != last_shown_ || now - shown_at_ >= milliseconds(500)) {
        ShowDownloadProgress(label_, percent, position_, file_size_, speed_);
        last_shown_ = percent;
        shown_at_ = now;
    }
    // The percentage is compared with the last one logged, not with multiples of ten: after a line
    // at 7, the next is due at 17 unless time or the end comes first.
    if (position_ == file_size_ || percent >= last_logged_ + 10 || now - logged_at_ >= milliseconds(500)) {
        Log::Mods(prefix_ + " " + std::to_string(percent) + "% (" + MegabytesText(position_) + "/" +
                  MegabytesText(file_size_) + " MB)");
        last_logged_ = percent;
        logged_at_ = now;
    }
}

}  // namespace ContentSync
