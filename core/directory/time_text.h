// Small text and time functions behind the directory's user-facing sentences.
#pragma once

#include <cstdint>
#include <string>

namespace Directory {

struct CivilTime {
    std::int64_t year = 1970;
    std::int32_t month = 1, day = 1, hour = 0, minute = 0;
};

// "45 s", "1 min 1 s", "1 h 2 min" (leftover seconds of an hour count are dropped).
std::string DurationText(std::int64_t seconds);
// "2025-03-01T12:30:00Z" -> "2025-03-01 12:30 UTC"; other forms unchanged.
std::string TimestampText(const std::string& timestamp);
// "YYYY-MM-DDTHH:MM:SS[fraction]Z" to Unix seconds; false on any violation.
bool ParseUtcTimestamp(const std::string& text, std::int64_t& unix_seconds);
CivilTime ToCivilTime(std::int64_t unix_seconds);
std::string TwoDigits(std::int64_t n);

}  // namespace Directory
