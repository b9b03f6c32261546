// URL parsing and redirect resolution: the input is a URL, a NUL, and a location. A parsed URL
// never carries a byte that could end the request line, and its target starts with '/'.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "content/http_url.h"

namespace {

void CheckParsed(const Http::Url& url) {
    if (url.scheme != "http" && url.scheme != "https") std::abort();
    if (url.port == 0 || url.host.empty() || url.target.empty() || url.target[0] != '/') std::abort();
    if (url.target.find('#') != std::string::npos) std::abort();
    for (const std::string* text : {&url.host, &url.target})
        for (unsigned char c : *text)
            if (c <= 0x20 || c == 0x7F) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const auto nul = input.find('\0');
    const std::string text = input.substr(0, nul);
    const std::string location = nul == std::string::npos ? "" : input.substr(nul + 1);

    Http::Url url;
    if (!Http::ParseUrl(text, url)) return 0;
    CheckParsed(url);
    const std::string next = Http::ResolveLocation(url, location);
    Http::Url next_url;
    if (Http::ParseUrl(next, next_url)) CheckParsed(next_url);
    return 0;
}
