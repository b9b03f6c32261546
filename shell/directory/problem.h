// The shell's one form of a directory failure, and the error object that a command answers to
// the front end when it fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/commands.h"

namespace directory {

struct Ban {
    std::optional<std::string> reason;
    std::optional<std::string> until;
};

struct Maintenance {
    std::optional<std::string> since;
    std::optional<std::string> until;
};

struct Problem {
    std::string code;  // the reply's code; "not_found" for a 404 without one; "network"; "" for local failures
    std::string message;
    std::uint16_t status = 0;  // the reply's HTTP status; 0 when there was no reply
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string> support_url;
    std::optional<std::string> decision_id;
    std::optional<Ban> ban;
    std::optional<Maintenance> maintenance;

    // Only a message: empty code, status 0.
    static Problem from_message(std::string message);
    // The problem read from a failure reply's status and body (an unreadable body is "").
    static Problem from_reply(int status, const std::string& body);
    // A 401 whose code says the access token ran out or the session ended: worth one refresh.
    bool wants_refresh() const;
};

// "signed_out", "not signed in", 0.
Problem signed_out_problem();
// The same test as Problem::wants_refresh.
bool is_access_token_refused(const Problem& problem);
// A 401 that says the sign-in itself has ended ("token_invalid", "session_expired",
// "session_revoked"); "token_expired" only says an access token ran out.
bool is_sign_in_ended(const Problem& problem);

// The error object: "code", "message", "status" always; "ban", "retry_after", "support_url",
// "decision_id", "maintenance" only when present; members sorted by name.
nlohmann::json problem_json(const Problem& problem);
// A command's error value made from a problem.
lib::CommandAnswer command_error(Problem problem);
// "the directory returned {}" for a status: "503 Service Unavailable", "599 <unknown status code>".
std::string status_text(int status);

}  // namespace directory
