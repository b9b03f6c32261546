#include "common/launcher_cfg.h"

#include "common/utf8.h"

namespace common {

nlohmann::json read_launcher_cfg(std::string_view text) {
    // The JSON reader checks UTF-8 inside strings only; a comment could carry anything.
    if (!is_valid_utf8(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                 /*ignore_comments=*/true);
}

}  // namespace common
