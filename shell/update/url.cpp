/*
 * Wraps libcurl's URL handle so that callers get plain strings and optionals. parse_url and
 * resolve_url each load a fresh handle and read it through part, which copies the text out before
 * the handle goes; a text that libcurl refuses comes back as no value.
 */
#include "update/url.h"

#include <curl/curl.h>

#include <cstdlib>

namespace update {
namespace {

// Frees the handle on every return path. It must not be copied, as both copies would clean up the
// same handle.
struct Handle {
    CURLU* url = curl_url();
    ~Handle() { curl_url_cleanup(url); }
};

// No value means an absent component as well as a failed read. libcurl allocates the text, so it
// is copied and then released with curl_free.
std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<ParsedUrl> parse_url(const std::string& text) {
    Handle h;
    if (!h.url) return std::nullopt;
    // Any scheme, so that the caller can name a wrong one; no guessing of a missing one.
    if (curl_url_set(h.url, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    ParsedUrl out;
    out.text = text;
    out.scheme = ascii_lower(part(h.url, CURLUPART_SCHEME).value_or(""));
    out.user = part(h.url, CURLUPART_USER).value_or("");
    out.has_password = part(h.url, CURLUPART_PASSWORD).has_value();
    out.host = part(h.url, CURLUPART_HOST).value_or("");
    // A port equal to the scheme's default counts as none.
    if (auto port = part(h.url, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) out.port = std::atoi(port->c_str());
    out.path = part(h.url, CURLUPART_PATH).value_or("");
    out.normalized = part(h.url, CURLUPART_URL).value_or(text);
    if (out.scheme.empty()) return std::nullopt;
    return out;
}

std::string percent_encode(const std::string& value) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (char ch : value) {
        // Goes through unsigned char because a negative char would index hex out of range: byte
        // 0xE9 gives 14 and 9, written as %E9.
        auto c = static_cast<unsigned char>(ch);
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace update

namespace update {
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference) {
    Handle h;
    if (!h.url || curl_url_set(h.url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    // A second set on a loaded handle resolves a relative reference against the address it holds:
    // base path /a/b with reference c gives /a/c. An absolute reference replaces the base.
    if (curl_url_set(h.url, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    return part(h.url, CURLUPART_URL);
}
}  // namespace update
