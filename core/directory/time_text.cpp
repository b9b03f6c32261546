/*
 * Converts between UTC timestamps, Unix seconds and short texts by integer arithmetic alone,
 * without the system's time zone or locale. ParseUtcTimestamp goes from text to seconds and
 * ToCivilTime from seconds to calendar fields; a caller that wants another zone adds its offset
 * before the second step.
 */
#include "directory/time_text.h"

namespace Directory {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // Years are counted from March, which puts the leap day last. For 1970-01-01 the year becomes
    // 1969, with era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Does not check the length; the caller must know that the whole range lies inside the text.
bool Digits(const std::string& t, std::size_t from, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

// Plain division rounds toward zero; this rounds down, so second -1 falls on day -1 at 23:59.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string DurationText(std::int64_t s) {
    if (s <= 59) return std::to_string(s) + " s";
    if (s <= 3599) {
        std::string text = std::to_string(s / 60) + " min";
        if (s % 60 != 0) text += " " + std::to_string(s % 60) + " s";
        return text;
    }
    // From one hour up the seconds are dropped: 3725 gives "1 h 2 min", while 90 gives "1 min 30
    // s".
    std::string text = std::to_string(s / 3600) + " h";
    if ((s % 3600) / 60 != 0) text += " " + std::to_string((s % 3600) / 60) + " min";
    return text;
}

std::string TimestampText(const std::string& t) {
    // Text of another shape is returned unchanged. "2024-05-01T12:30:45Z" becomes "2024-05-01
    // 12:30 UTC".
    if (t.size() < 16 || t[10] != 'T') return t;
    std::string text = t.substr(0, 10) + " " + t.substr(11, 5);
    if (t.back() == 'Z') text += " UTC";
    return text;
}

bool ParseUtcTimestamp(const std::string& t, std::int64_t& unix_seconds) {
    // The length test comes first because the fixed positions after it are read without further
    // checks. Whatever stands between the seconds and the final Z, such as a fraction, is ignored.
    if (t.size() < 20 || t.back() != 'Z' || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
        t[16] != ':')
        return false;
    int year, month, day, hour, minute, second;
    if (!Digits(t, 0, 4, year) || !Digits(t, 5, 2, month) || !Digits(t, 8, 2, day) || !Digits(t, 11, 2, hour) ||
        !Digits(t, 14, 2, minute) || !Digits(t, 17, 2, second))
        return false;
    // Second 60 admits a leap second, which counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
    unix_seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

CivilTime ToCivilTime(std::int64_t unix_seconds) {
    std::int64_t days = FloorDiv(unix_seconds, 86400);
    std::int64_t rest = unix_seconds - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    CivilTime c;
    c.day = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next calendar year.
    c.month = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<std::int32_t>(rest / 3600);
    c.minute = static_cast<std::int32_t>((rest % 3600) / 60);
    return c;
}

std::string TwoDigits(std::int64_t n) { return n < 10 ? "0" + std::to_string(n) : std::to_string(n); }

}  // namespace Directory
