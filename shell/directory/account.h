// account_get: the signed-in player's account from "/v1/me", with one refresh and one retry when
// the service refuses the access token as run out; and the account object that every command
// answers for an account (account_get, auth_restore, an approved browser sign-in).
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "directory/problem.h"
#include "directory/sign_in.h"
#include "lib/result.h"

namespace directory {

// The service's account reply, read strictly.
struct Me {
    std::int64_t account_id = 0;
    std::string username;
    std::vector<std::string> roles;
    std::optional<std::string> avatar_url, banner_url;
    std::string banner_color;
    std::optional<std::string> created_at;
    std::vector<Warning> warnings;

    static lib::Result<Me> read(const nlohmann::json& value);
    AccountRecord record() const;
};

// {"id", "username", "roles", then "avatar_url", "banner_url", "banner_color", "created_at"
// when held, then "warnings" when not empty}.
nlohmann::ordered_json account_json(const AccountRecord& account);

lib::Result<AccountRecord, Problem> account_get(Directory& directory, std::stop_token stop = {});

}  // namespace directory
