// The result of one directory request, with the fields of the service's problem reply pulled
// out, and the user-facing sentences built from a failed reply.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace Directory {

inline constexpr int kMaxRetryAfter = 2592000;  // 30 days

struct Reply {
    bool received = false;
    int status = 0;
    std::string body;
    nlohmann::json json;  // null when the body is empty or not JSON
    std::string etag;
    std::string code;
    std::string detail;  // the problem's detail or title; the transport's text when nothing arrived
    int retry_after = 0;
    std::string ban_reason;
    std::string ban_until;
    std::string support_url;
    std::string decision_id;
    std::string maintenance_until;

    bool ok() const { return received && status >= 200 && status <= 299; }

    // Reads the problem members of a JSON object into `reply`. A member of the wrong type reads
    // as absent; the others stand.
    static void ReadProblem(const nlohmann::json& object, Reply& reply);
    std::string ErrorText() const;
    std::string MaintenanceText(std::int64_t now) const;
    bool IsRetryable() const;
};

int ReadRetryAfter(const nlohmann::json& object, const char* member);
// The member when `value` is an object and the member a string; else "" (never throws).
std::string JsonString(const nlohmann::json& value, const char* member);
// Reads a "retry-after" header: 1 to 7 decimal digits, capped at 30 days; else 0.
int RetryAfterHeader(const std::string& value);

}  // namespace Directory
