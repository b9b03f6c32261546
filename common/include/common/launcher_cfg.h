// Launcher.cfg's text as both halves read it: UTF-8 throughout, one JSON value with "//" and
// "/* */" comments allowed between its tokens. The stricter of the two readers the halves had:
// a comment that never ends, a comment inside a token and bytes that are not UTF-8 (in a
// comment too) make the text unreadable, where a reader that cut comments out first would have
// let a cut-off file or a glued token through. A NUL byte and nesting deeper than 512 levels
// are refused too.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

namespace common {

// A Launcher.cfg longer than this is not read by either half.
inline constexpr std::uint64_t kMaxLauncherCfgBytes = 1 << 20;

// The value, or a discarded one when the text is not readable under the rules above.
nlohmann::json read_launcher_cfg(std::string_view text);

}  // namespace common
