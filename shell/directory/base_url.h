// The directory service's base address: scheme and host, no trailing slash. It is built in (the
// same setting the session core uses) and fixed once per process on first use; request paths
// are appended to it ("/v1/play/tickets").
#pragma once

#include <string>

namespace directory {

std::string base_url();
std::string init_base_url();

// `text` without white space at either end and without every "/" at its end; never fails.
std::string normalize_base_url(const std::string& text);

// The refresh-token prefix of the service (five characters), from the same settings.
std::string refresh_token_prefix();

}  // namespace directory
