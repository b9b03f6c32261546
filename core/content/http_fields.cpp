// The small helpers of the HTTP client: header look-up, trimming, credential headers, the
// User-Agent.
#include "content/http_client.h"

#include "base/launcher.h"
#include "base/text.h"

namespace Http {

// The comparison is exact, so the caller passes the name in lower case, the form in which
// ParseHeaderLines stores names. With duplicates the first one wins, and an absent header looks
// the same as an empty value.
std::string Response::Header(const std::string& lower_case_name) const {
    for (const auto& [name, value] : headers)
        if (name == lower_case_name) return value;
    return {};
}

std::string TrimBlanks(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // Only the tail also loses "\r" and "\n", so "close\r" becomes "close".
    const auto last = text.find_last_not_of(" \t\r\n");
    if (last == std::string::npos || last < first) return {};
    return text.substr(first, last - first + 1);
}

void DropCredentialHeaders(HeaderList& headers) {
    std::erase_if(headers, [](const auto& header) {
        // Lower-cased because the list may hold names in any spelling.
        const std::string name = ToLowerAscii(header.first);
        return name == "authorization" || name == "cookie" || name == "proxy-authorization";
    });
}

bool IsRedirectStatus(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string UserAgent() { return "Korvat-Launcher/" + LauncherVersion() + " (core)"; }

}  // namespace Http
