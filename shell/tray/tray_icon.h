// The tray's built-in image.
#pragma once

#include <vector>

namespace tray {

// A 32 by 32 PNG image, 8-bit RGBA, not interlaced.
const std::vector<unsigned char>& tray_icon_png();

}  // namespace tray
