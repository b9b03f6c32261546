// Signing out and bringing a stored sign-in back. Both hold the refresh lock for their whole
// exchange with the service, so they never interleave with a refresh or a browser sign-in's
// final step.
#pragma once

#include <optional>
#include <stop_token>
#include <string>

#include "directory/problem.h"
#include "directory/sign_in.h"
#include "lib/result.h"

namespace directory {

// Asks the service to end the session of `refresh_token` and waits for the reply head; the
// outcome is not reported.
void logout(const std::string& base_url, const std::string& refresh_token, std::stop_token stop = {});

// Forgets the sign-in here at once (also a browser sign-in under way), then tells the service.
void auth_logout(Directory& directory, std::stop_token stop = {});

// One refresh with the stored sign-in: its account, or none when there is no sign-in to
// restore (nothing stored, or the service says the sign-in has ended).
lib::Result<std::optional<AccountRecord>, Problem> auth_restore(Directory& directory, std::stop_token stop = {});

}  // namespace directory
