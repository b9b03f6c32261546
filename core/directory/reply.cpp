/*
 * Turns the members of a problem reply into fields, and those fields into the text a player reads.
 * ReadProblem goes through readers that give an empty text or 0 for anything unexpected, so
 * ErrorText can test for emptiness and leave a part out. IsRetryable tells callers whether a
 * failure looks temporary.
 */
#include "directory/reply.h"

#include <chrono>

#include "directory/settings.h"
#include "directory/time_text.h"

namespace Directory {
namespace {

constexpr std::int64_t kMoscowOffset = 10800;  // UTC+3, the zone the maintenance sentence names
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::int64_t UnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string JsonString(const nlohmann::json& value, const char* member) {
    if (!value.is_object()) return {};
    auto it = value.find(member);
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// Clamps to 0 through kMaxRetryAfter before narrowing to int: 3000000 gives 2592000, -5 gives 0,
// and the text "30" gives 0 because it is not a number.
int ReadRetryAfter(const nlohmann::json& object, const char* member) {
    if (!object.is_object()) return 0;
    auto it = object.find(member);
    if (it == object.end() || !it->is_number_integer()) return 0;
    if (it->is_number_unsigned()) {
        auto u = it->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(kMaxRetryAfter) ? kMaxRetryAfter : static_cast<int>(u);
    }
    auto v = it->get<std::int64_t>();
    if (v < 0) return 0;
    return v > kMaxRetryAfter ? kMaxRetryAfter : static_cast<int>(v);
}

int RetryAfterHeader(const std::string& value) {
    // Seven digits are at most 9999999, so the sum below cannot overflow an int.
    if (value.empty() || value.size() > 7) return 0;
    int n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
    }
    return n > kMaxRetryAfter ? kMaxRetryAfter : n;
}

void Reply::ReadProblem(const nlohmann::json& object, Reply& reply) {
    reply.code = JsonString(object, "code");
    reply.detail = JsonString(object, "detail");
    if (reply.detail.empty()) reply.detail = JsonString(object, "title");
    reply.retry_after = ReadRetryAfter(object, "retry_after");
    if (object.is_object()) {
        auto ban = object.find("ban");
        if (ban != object.end() && ban->is_object()) {
            reply.ban_reason = JsonString(*ban, "reason");
            reply.ban_until = JsonString(*ban, "until");
            // ErrorText recognises a ban by a non-empty reason, so a ban sent without one needs
            // this text to be shown at all.
            if (reply.ban_reason.empty()) reply.ban_reason = "none given";
        }
        auto maintenance = object.find("maintenance");
        if (maintenance != object.end()) reply.maintenance_until = JsonString(*maintenance, "until");
    }
    reply.support_url = JsonString(object, "support_url");
    reply.decision_id = JsonString(object, "decision_id");
}

std::string Reply::ErrorText() const {
    if (!received) return "could not reach the directory: " + detail;
    if (status == 503 && code == "maintenance") return MaintenanceText(UnixNow());
    // The first text available wins: the detail, then the code, then the bare status number.
    std::string text = !detail.empty() ? detail : !code.empty() ? code : "the directory returned " + std::to_string(status);
    if (!ban_reason.empty()) {
        text += " Reason: " + ban_reason;
        // A ban without an end date is worded as permanent.
        text += !ban_until.empty() ? ", until " + TimestampText(ban_until) + "." : ", permanent.";
    }
    if (retry_after > 0) text += " (wait " + DurationText(retry_after) + ")";
    if (!support_url.empty()) text += " Help: " + support_url;
    if (!decision_id.empty()) text += " (reference " + decision_id + ")";
    return text;
}

std::string Reply::MaintenanceText(std::int64_t now) const {
    std::string base = !detail.empty() ? detail : "Maintenance is in progress.";
    std::string updates = "Updates: " + CurrentSettings().status_page_host;
    std::int64_t until = 0;
    // No time is promised when the end is missing, unreadable or already past.
    if (!ParseUtcTimestamp(maintenance_until, until) || now >= until)
        return base + " The work is taking longer than planned. " + updates;
    // Both moments are shifted before they are split, so the days compared below are Moscow days.
    // An end at 22:30 UTC on 1 January becomes 01:30 on 2 January; read at noon UTC on the 1st, it
    // is shown as "2 Jan, 01:30".
    CivilTime end = ToCivilTime(until + kMoscowOffset);
    CivilTime today = ToCivilTime(now + kMoscowOffset);
    std::string time = TwoDigits(end.hour) + ":" + TwoDigits(end.minute);
    // The service's own sentence may already name this time, which would then appear twice.
    if (base.find(time) != std::string::npos) return base + " " + updates;
    std::string when = time;
    if (end.year != today.year || end.month != today.month || end.day != today.day)
        when = std::to_string(end.day) + " " + kMonths[end.month - 1] + ", " + time;
    return base + " We expect to be back by " + when + " Moscow time. " + updates;
}

bool Reply::IsRetryable() const {
    if (!received) return true;
    if (status < 500 || status > 599) return false;
    // A 5xx with no code counts as temporary; a code outside this list makes even a 5xx final.
    return code.empty() || code == "internal" || code == "unavailable" || code == "bad_gateway" ||
           code == "service_unavailable" || code == "gateway_timeout";
}

}  // namespace Directory
