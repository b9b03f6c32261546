/*
 * Turns URL text into a Url and back, and makes a redirect's Location absolute. ParseUrl cuts the
 * text into scheme, authority and target, checking each part in a local Url before handing it
 * over. ResolveLocation only builds text and validates nothing, so its result has to go through
 * ParseUrl, which also removes any fragment. Both directions share DefaultPort, so a default port
 * that was filled in is left out again by Authority.
 */
#include "content/http_url.h"

#include <algorithm>

#include "base/text.h"

namespace Http {
namespace {

std::uint16_t DefaultPort(const std::string& scheme) { return scheme == "https" ? 443 : 80; }

// Control bytes, space and DEL would end the request line or the Host header early and let a
// server-supplied Location add text of its own to the next request.
bool HasUnsafeByte(const std::string& text) {
    // Unsigned, so that bytes from 0x80 up pass instead of comparing as negative.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return true;
    return false;
}

bool ParsePort(const std::string& text, std::uint16_t& port) {
    // Five digits keep the value at 99999 or less, so the sum cannot overflow before the range
    // check.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) followed by "://".
bool StartsWithScheme(const std::string& text) {
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (text.empty() || !is_alpha(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        // The first colon decides: "mailto:x" is not taken as absolute.
        if (c == ':') return text.compare(i, 3, "://") == 0;
        if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

std::string Url::Authority() const {
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != DefaultPort(scheme)) text += ":" + std::to_string(port);
    return text;
}

std::string Url::Origin() const { return scheme + "://" + Authority(); }

bool ParseUrl(const std::string& text, Url& out) {
    if (text.size() < 3 || HasUnsafeByte(text)) return false;
    const auto sep = text.find("://");
    if (sep == std::string::npos) return false;
    Url url;
    url.scheme = ToLowerAscii(text.substr(0, sep));
    if (url.scheme != "http" && url.scheme != "https") return false;

    const std::size_t start = sep + 3;
    // With no delimiter the search gives npos, which the minimum turns into the text's length.
    const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
    std::string authority = text.substr(start, end - start);
    const auto at = authority.rfind('@');
    // User information is dropped: "user:pw@host:81" leaves "host:81".
    if (at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty()) return false;

    std::string port_text;
    // Colons inside an IPv6 literal would be mistaken for the port separator, so the brackets are
    // handled first.
    if (authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        url.host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = authority.rfind(':');
        if (colon == std::string::npos) {
            url.host = authority;
        } else {
            url.host = authority.substr(0, colon);
            port_text = authority.substr(colon + 1);
        }
    }
    if (url.host.empty()) return false;
    // "host:" with nothing after the colon also gets the default port.
    if (port_text.empty()) {
        url.port = DefaultPort(url.scheme);
    } else if (!ParsePort(port_text, url.port)) {
        return false;
    }

    std::string target = text.substr(end);
    const auto hash = target.find('#');
    if (hash != std::string::npos) target.erase(hash);
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    url.target = std::move(target);
    out = std::move(url);
    return true;
}

std::string ResolveLocation(const Url& current, const std::string& location) {
    // "/next?from=https://elsewhere" is relative: only a scheme at the very start makes a
    // location absolute.
    if (StartsWithScheme(location)) return location;
    if (location.compare(0, 2, "//") == 0) return current.scheme + ":" + location;
    if (!location.empty() && location[0] == '/') return current.Origin() + location;
    // The query goes first, since a slash in it would be taken for the end of the directory:
    // "/a/b?p=/c" gives "/a/b", then "/a/".
    std::string directory = current.target.substr(0, current.target.find('?'));
    directory.erase(directory.rfind('/') + 1);
    return current.Origin() + directory + location;
}

}  // namespace Http
