// The launcher's user agent and the one HTTP client that every directory request of the shell
// (and the client mod's release look-up) shares, with its connection pool.
#pragma once

#include <string>

#include "lib/http.h"
#include "lib/result.h"

namespace lib {

// "Korvat-Launcher/" and the build's version.
std::string user_agent();
// Sets the builder's default "User-Agent".
http::ClientBuilder& with_user_agent(http::ClientBuilder& builder);

// The shared client: 20 s per request, the user agent, https only, replies capped at 16 MiB.
// Built once on first use; a failed build is kept as the text "could not create an HTTP client:
// {}" and answered for the rest of the process. A cheap copy that shares the one client.
Result<http::Client> shared_http_client();
Result<http::Client> init_shared_http_client();

}  // namespace lib
