// The application's own origin: a URI scheme of ours whose pages come from the asset source,
// registered as secure (its pages are secure contexts) and CORS-enabled (module scripts load
// from it), each response with the content security policy as a header.
#pragma once

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "desktop/asset_source.h"

namespace desktop {

inline constexpr const char* kAssetScheme = "korvat-app";

class AssetScheme {
public:
    AssetScheme(std::shared_ptr<const AssetSource> assets, std::string content_security_policy);
    // Serves the scheme in every view of `context`; the scheme object must outlive it.
    void register_on(WebKitWebContext* context);

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    void serve(WebKitURISchemeRequest* request) const;

    std::shared_ptr<const AssetSource> assets_;
    std::string policy_;
};

}  // namespace desktop
