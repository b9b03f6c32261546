// Browser sign-in by device code: the service hands out a device code and a short user code; the
// player approves the user code in any browser while the front end polls. The device code lives
// only in memory (SessionState::pending_device_code) and is never answered or logged. The shell
// neither times the polls nor watches the code's expiry: the caller paces the polls, and the
// service's "expired" ends a code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/problem.h"
#include "directory/sign_in.h"
#include "lib/result.h"

namespace directory {

struct DeviceStartReply {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::uint64_t> interval;

    static lib::Result<DeviceStartReply> read(const nlohmann::json& value);
};

struct DeviceStartView {
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 600;
    std::uint64_t interval = 5;

    nlohmann::ordered_json to_json() const;
};

enum class PollStatus { Pending, SlowDown, Expired, Denied, Approved };

struct PollAnswer {
    PollStatus status = PollStatus::Pending;
    std::optional<AccountRecord> account;  // when approved

    nlohmann::ordered_json to_json() const;
};

using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The label the service shows for this sign-in: the host name (from "COMPUTERNAME", else
// "HOSTNAME", else "this PC"), cut so that the label holds at most 80 characters, and
// " · Korvat launcher <version>".
std::string device_label(const Environment& environment, const std::string& version);

// Clears the pending device code when it is `code`; true when it did.
bool clear_pending_device_code(Directory& directory, const std::string& code);

lib::Result<DeviceStartView, Problem> auth_device_start(Directory& directory, const std::string& label,
                                                        std::stop_token stop = {});
lib::Result<PollAnswer, Problem> auth_device_poll(Directory& directory, std::stop_token stop = {});
void auth_device_cancel(Directory& directory);

// "the browser sign-in was cancelled", code "cancelled", status 0.
Problem cancelled_problem();

}  // namespace directory
