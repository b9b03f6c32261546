#include "common/launcher_cfg.h"

#include "common/utf8.h"

namespace common {
namespace {

// Deeper nesting than any settings file needs; the reader's stack and the value's own
// destruction stay bounded whatever the file holds.
constexpr int kMostDepth = 512;

struct TooDeep {};

}  // namespace

nlohmann::json read_launcher_cfg(std::string_view text) {
    const nlohmann::json unreadable(nlohmann::json::value_t::discarded);
    // The JSON reader checks UTF-8 inside strings only; a comment could carry anything, a NUL
    // byte included.
    if (text.find('\0') != std::string_view::npos || !is_valid_utf8(text)) return unreadable;
    using Event = nlohmann::json::parse_event_t;
    auto bounded = [](int depth, Event event, nlohmann::json&) {
        if (depth >= kMostDepth && (event == Event::object_start || event == Event::array_start)) throw TooDeep{};
        return true;
    };
    try {
        return nlohmann::json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/false,
                                     /*ignore_comments=*/true);
    } catch (const TooDeep&) {
        return unreadable;
    }
}

}  // namespace common
