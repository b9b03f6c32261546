// The progress texts of content sync and the rule both downloads apply after every block.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "content/mod.h"

namespace ContentSync {

// "3/12: trackpack.zip"
std::string ProgressLabel(const Mod& mod, int index, int total);
// bytes / 1048576 with one decimal place.
std::string MegabytesText(std::uint64_t bytes);
// "1.0 MB/s" from 1048576 up, else "(value + 512) >> 10 KB/s".
std::string SpeedText(std::uint64_t bytes_per_second);
void ShowDownloadProgress(const std::string& label, int percent, std::uint64_t bytes, std::uint64_t total,
                          std::uint64_t speed);

// The state of one download's progress: the interface state at most every percent or 0.5 s, a
// Mods line every 10 percent or 0.5 s and at the end.
class DownloadProgress {
public:
    // `prefix` starts each Mods line (the file name, or the label).
    DownloadProgress(std::string label, std::string prefix, std::uint64_t file_size, std::uint64_t start);
    // A download that starts over from byte 0.
    void Restart(std::uint64_t start);
    void Advance(std::uint64_t bytes);
    std::uint64_t position() const { return position_; }

private:
    using Clock = std::chrono::steady_clock;
    std::string label_;
    std::string prefix_;
    std::uint64_t file_size_;
    std::uint64_t position_ = 0;
    int last_shown_ = -1;
    int last_logged_ = -100;
    Clock::time_point shown_at_;
    Clock::time_point logged_at_;
    Clock::time_point measured_at_;
    std::uint64_t speed_ = 0;
    std::uint64_t measured_position_ = 0;
};

}  // namespace ContentSync
