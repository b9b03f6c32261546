// The program's own front end: the asset set built into the executable.
#pragma once

#include <memory>

#include "desktop/asset_source.h"

namespace desktop {

std::shared_ptr<const AssetSource> embedded_assets();

}  // namespace desktop
