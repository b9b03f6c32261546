#include "embedded_assets.h"

#include "assets/assets.h"

namespace desktop {

namespace {

// The asset set built into the program, decompressed as each asset is served.
class EmbeddedAssets final : public AssetSource {
public:
    std::optional<Asset> lookup(std::string_view path) const override {
        auto served = assets::serve(path);
        if (!served) return std::nullopt;
        return Asset{std::move(served->bytes), std::string(served->mime)};
    }
    std::string content_security_policy(std::string_view path, const std::string& policy) const override {
        const auto sources = assets::script_sources(path);
        return assets::with_script_sources(policy, sources);
    }
};

}  // namespace

std::shared_ptr<const AssetSource> embedded_assets() { return std::make_shared<EmbeddedAssets>(); }

}  // namespace desktop
