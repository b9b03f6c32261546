// Where the pages of the application's own origin come from: the program's embedded asset set,
// or a test page in a test build.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct Asset {
    std::string bytes;  // the whole body, decompressed
    std::string mime;   // "text/html", "text/javascript", ...
};

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The asset at `path` ("/index.html"), or none.
    virtual std::optional<Asset> lookup(std::string_view path) const = 0;
    // Script sources in the hash-source form ("'sha256-...'") that the content security policy
    // of `page` allows besides the application's own origin; none by default.
    virtual std::vector<std::string> script_hashes(std::string_view page) const {
        (void)page;
        return {};
    }
};

}  // namespace desktop
