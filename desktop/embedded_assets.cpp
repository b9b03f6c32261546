#include "embedded_assets.h"

namespace desktop {

namespace {

// Until the asset set is built into the program, its pages are not there: every lookup misses.
class NoAssets final : public AssetSource {
public:
    std::optional<Asset> lookup(std::string_view) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<const AssetSource> embedded_assets() { return std::make_shared<NoAssets>(); }

}  // namespace desktop
