// play_ticket: a one-time ticket for a server, as a guest (the request carries only the install
// id) or as the signed-in account (with its access token, refreshed once when the service
// refuses it as run out).
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/problem.h"
#include "directory/sign_in.h"
#include "lib/result.h"

namespace directory {

struct PlayTicket {
    std::string ticket;
    std::string name;
    std::string as;

    static lib::Result<PlayTicket> read(const nlohmann::json& value);
    // {"ticket", "name", "as"} in this order.
    nlohmann::ordered_json to_json() const;
};

// {"server": {"host_id": trimmed id}} when the trimmed host id is not empty, else
// {"server": {"address": trimmed address}}.
nlohmann::json ticket_request_body(const std::optional<std::string>& host_id, const std::string& host_addr);

lib::Result<PlayTicket, Problem> play_ticket(Directory& directory, const std::optional<std::string>& host_id,
                                             const std::string& host_addr, bool guest, std::stop_token stop = {});

}  // namespace directory
