// Where the pages of the application's own origin come from: the program's embedded asset set,
// or a test page in a test build.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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
    // The content security policy sent with `path`: the configuration's `policy` as it stands
    // unless the source allows scripts of its own in it (the hashes its pages' scripts have).
    virtual std::string content_security_policy(std::string_view path, const std::string& policy) const {
        (void)path;
        return policy;
    }
};

}  // namespace desktop
