// The launcher as a desktop program: the layer's Program filled from the shell's built-in
// configuration, its start-up clean-up, second-launch hand-over, set-up and command dispatcher.
// `korvat` and its test build share it; only the asset source (and, in the test build, the
// tray and a few test commands) differ.
#pragma once

#include <memory>

#include "desktop/program.h"

namespace desktop {

Program app_program(std::shared_ptr<const AssetSource> assets);

}  // namespace desktop
