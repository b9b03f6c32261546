// Absolute addresses as the self-update reads them (libcurl's URL parser), and the
// percent-encoding of query values.
#pragma once

#include <optional>
#include <string>

namespace update {

struct ParsedUrl {
    std::string text;    // the address as given
    std::string scheme;  // lower case
    std::string user;
    bool has_password = false;
    std::string host;    // as parsed ("" when none); an IPv6 host in brackets
    std::optional<int> port;  // only when the address names one
    std::string path;    // dot segments resolved, percent escapes kept
    std::string normalized;  // the whole address as parsed: what is requested
};

std::optional<ParsedUrl> parse_url(const std::string& text);
// Every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) as %XX.
std::string percent_encode(const std::string& value);
std::string ascii_lower(std::string text);

}  // namespace update

namespace update {
// `reference` (absolute, or relative as in a Location header) read against `base`.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);
}  // namespace update
