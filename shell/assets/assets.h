// The front end embedded in the program: every file the main window's page may request, kept as
// one brotli stream each and found through a perfect-hash table made when the program is built.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct Asset {
    std::string_view path;                   // as the page names it: "/index.html"
    std::span<const unsigned char> compressed;  // one brotli stream
    std::size_t plain_size = 0;
};

// The asset at exactly this path (bytes compared as they are, letter case included), or null.
// One hash and one comparison; allocates nothing.
const Asset* lookup(std::string_view path);

// Every asset, in slot order.
std::span<const Asset> entries();

// The asset's plain bytes. Throws std::runtime_error when the embedded stream does not decode to
// its recorded size (a broken build, never a request's fault).
std::string decompress(const Asset& asset);

// The media type by the path's extension ("text/html", "text/javascript", ...);
// "application/octet-stream" for one not known.
std::string_view mime_type(std::string_view path);

// The hash source of the served script, in the policy's form: 'sha256-<base64 digest>'.
std::string_view script_hash();

// The hash sources of a page's inline scripts (none for "/index.html"; none for an unknown page).
std::span<const std::string_view> inline_script_hashes(std::string_view page);

// The script sources a page's policy allows besides the own origin: the script hash, then the
// page's inline-script hashes.
std::vector<std::string_view> script_sources(std::string_view page);

// The policy with the given sources appended to its script-src directive (a directive named in
// any letter case); a policy without one gets a script-src directive of these sources at the end.
std::string with_script_sources(std::string_view policy, std::span<const std::string_view> sources);

// The application's content security policy as it is sent with a page: the script hash and the
// page's inline-script hashes added to script-src.
std::string content_security_policy(std::string_view page = "/index.html");

// What the web view is answered for a request path: "/" stands for "/index.html".
struct Served {
    std::string bytes;
    std::string_view mime;
};
std::optional<Served> serve(std::string_view path);

}  // namespace assets
