// server_list: the directory's list of game servers, with conditional requests. No sign-in is
// needed: the request carries neither a bearer token nor the install id. The list itself is
// never read into records: the "items" text of the reply reaches the front end as it came.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/problem.h"
#include "lib/http.h"
#include "lib/result.h"

namespace directory {

struct ServerListAnswer {
    std::optional<std::string> list;  // the raw "items" text; none after a 304
    std::optional<std::string> etag;
    std::optional<std::string> viewer_country;
    std::string directory;

    // {"list" (raw, only when there is one), "etag", "viewer_country", "directory"} in this
    // order; the list moves into the answer.
    nlohmann::ordered_json to_json() &&;
};

// A reply header's value when it is visible ASCII and tabs and not blank, trimmed.
std::optional<std::string> clean_header(const lib::http::Response& reply, const std::string& name);

lib::Result<ServerListAnswer, Problem> server_list(const std::optional<std::string>& etag, std::stop_token stop = {});

}  // namespace directory
