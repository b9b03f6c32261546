/*
 * Parses JSON under limits and reads typed fields from the result. parse_bounded answers a
 * discarded value for text it refuses, while parse_strict also refuses repeated member names and
 * answers the reason; both watch nlohmann's parse events and leave the parser by throwing.
 * RecordReader takes fields by name from an object or by position from an array. It keeps its
 * first error and then answers empty values, so fields can be read in a row before the error is
 * looked at.
 */
#include "lib/strict_json.h"

#include <algorithm>
#include <limits>
#include <set>

namespace lib::json {
namespace {

// This and TooDeep lie outside nlohmann's exception types, so the handlers can tell them from a
// parse error.
struct Duplicate {
    std::string key;
};
struct TooDeep {};

using Event = nlohmann::json::parse_event_t;

// At a start event the depth counts the containers already open, 0 for the outermost, so kMaxDepth
// of them may nest.
bool too_deep(int depth, Event event) {
    return depth >= kMaxDepth && (event == Event::object_start || event == Event::array_start);
}

// nlohmann's text of a parse error without the part that quotes the text read ("last read:
// '...'", "parsing '...'"): a reply may carry a token, and errors reach the log.
std::string unquoted(const char* what) {
    std::string text = what;
    for (const char* quoting : {"; last read:", " parsing '"}) {
        auto at = text.find(quoting);
        // Cuts to the end of the message, not to a closing quote, since the quoted text may hold
        // quotes itself.
        if (at != std::string::npos) text.erase(at);
    }
    return text;
}

}  // namespace

nlohmann::json parse_bounded(std::string_view text) {
    // nlohmann's lexer takes a NUL as the end of input, so whatever followed it would go unread.
    if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
    auto check = [](int depth, Event event, nlohmann::json&) {
        // Answering false would only discard the value while the parser went on deeper; throwing
        // stops it.
        if (too_deep(depth, event)) throw TooDeep{};
        return true;
    };
    try {
        // A syntax error gives a discarded value here, so callers must test is_discarded().
        return nlohmann::json::parse(text, check, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    } catch (const TooDeep&) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
}

Result<nlohmann::json> parse_strict(const std::string& text) {
    if (auto nul = text.find('\0'); nul != std::string::npos)
        return fail("a NUL byte at byte " + std::to_string(nul));
    std::vector<std::set<std::string>> open;  // the member names of each object being read
    auto check = [&open](int depth, Event event, nlohmann::json& parsed) {
        if (too_deep(depth, event)) throw TooDeep{};
        switch (event) {
        case Event::object_start: open.emplace_back(); break;
        case Event::object_end:
            if (!open.empty()) open.pop_back();
            break;
        case Event::key:
            // The last set belongs to the innermost open object: {"a":{"a":1}} passes,
            // {"a":1,"a":2} throws at the second key. Names arrive decoded, so an escaped spelling
            // counts as the same name.
            if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second)
                throw Duplicate{parsed.get<std::string>()};
            break;
        default: break;
        }
        return true;
    };
    try {
        // strict parsing: nothing but white space may follow the value.
        return nlohmann::json::parse(text, check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const Duplicate& d) {
        return fail("duplicate field `" + d.key + "`");
    } catch (const TooDeep&) {
        return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    } catch (const nlohmann::json::exception& e) {
        return fail(unquoted(e.what()));
    }
}

RecordReader::RecordReader(const nlohmann::json& value, std::vector<std::string> fields)
    : value_(value), fields_(std::move(fields)) {
    // An array may be shorter than the field list, its missing tail reading as absent, but not
    // longer. With no field names an array is refused.
    if (value_.is_object()) return;
    if (value_.is_array() && !fields_.empty()) {
        if (value_.size() > fields_.size())
            fail("invalid length " + std::to_string(value_.size()) + ", expected " + std::to_string(fields_.size()) +
                 " elements");
        return;
    }
    fail(std::string("invalid type: ") + value_.type_name() + ", expected a record");
}

void RecordReader::fail(const std::string& error) {
    // The first error stands; those that follow from it change nothing.
    if (!error_) error_ = error;
}

// Null stands for absent, for a JSON null and for every look-up after an error. Otherwise the
// pointer leads into the value being read.
const nlohmann::json* RecordReader::find(const std::string& name) {
    if (error_) return nullptr;
    const nlohmann::json* member = nullptr;
    if (value_.is_object()) {
        auto it = value_.find(name);
        if (it != value_.end()) member = &*it;
    } else if (value_.is_array()) {
        auto at = std::find(fields_.begin(), fields_.end(), name);
        auto index = static_cast<std::size_t>(at - fields_.begin());
        // With fields a and b and the array [7], b has index 1, which is not below the size 1, so
        // it is absent.
        if (at != fields_.end() && index < value_.size()) member = &value_[index];
    }
    return member && !member->is_null() ? member : nullptr;
}

const nlohmann::json* RecordReader::need(const std::string& name) {
    const nlohmann::json* member = find(name);
    // After an earlier error this also runs for members that are present, but fail() then keeps
    // the earlier text.
    if (!member) fail("missing field `" + name + "`");
    return member;
}

void RecordReader::wrong(const std::string& name, const char* expected) {
    fail("invalid type of field `" + name + "`, expected " + expected);
}

std::string RecordReader::text(const std::string& name) {
    const nlohmann::json* m = need(name);
    if (!m) return {};
    if (!m->is_string()) return wrong(name, "a string"), std::string();
    return m->get<std::string>();
}

std::optional<std::string> RecordReader::optional_text(const std::string& name) {
    const nlohmann::json* m = find(name);
    if (!m) return std::nullopt;
    if (!m->is_string()) return wrong(name, "a string"), std::nullopt;
    return m->get<std::string>();
}

bool RecordReader::boolean(const std::string& name) {
    const nlohmann::json* m = need(name);
    if (!m) return false;
    if (!m->is_boolean()) return wrong(name, "a boolean"), false;
    return m->get<bool>();
}

std::optional<std::uint64_t> RecordReader::optional_u64(const std::string& name) {
    const nlohmann::json* m = find(name);
    if (!m) return std::nullopt;
    // The parser stores 5 as unsigned and -5 as signed. This test must come first, because
    // is_number_integer() holds for both.
    if (m->is_number_unsigned()) return m->get<std::uint64_t>();
    if (m->is_number_integer()) return wrong(name, "a non-negative integer"), std::nullopt;
    return wrong(name, "an unsigned 64-bit integer"), std::nullopt;
}

std::uint64_t RecordReader::u64(const std::string& name) {
    if (!need(name)) return 0;
    // 0 also stands for an absent or wrong field; only the noted error tells them apart.
    return optional_u64(name).value_or(0);
}

std::optional<std::int64_t> RecordReader::optional_i64(const std::string& name) {
    const nlohmann::json* m = find(name);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) {
        auto u = m->get<std::uint64_t>();
        // Compared before the cast, which could not hold more: 9223372036854775807 passes,
        // 9223372036854775808 is refused.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return wrong(name, "a signed 64-bit integer"), std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (m->is_number_integer()) return m->get<std::int64_t>();
    return wrong(name, "a signed 64-bit integer"), std::nullopt;
}

std::int64_t RecordReader::i64(const std::string& name) {
    if (!need(name)) return 0;
    return optional_i64(name).value_or(0);
}

std::optional<std::vector<std::string>> RecordReader::optional_text_list(const std::string& name) {
    const nlohmann::json* m = find(name);
    if (!m) return std::nullopt;
    if (!m->is_array()) return wrong(name, "a list of strings"), std::nullopt;
    std::vector<std::string> out;
    for (const auto& item : *m) {
        // One wrong item refuses the whole list. An empty array gives an empty list, unlike an
        // absent field.
        if (!item.is_string()) return wrong(name, "a list of strings"), std::nullopt;
        out.push_back(item.get<std::string>());
    }
    return out;
}

const nlohmann::json* RecordReader::optional_value(const std::string& name) { return find(name); }

const nlohmann::json& RecordReader::value(const std::string& name) {
    // Static, so that the reference answered for a missing field stays valid after the return.
    static const nlohmann::json kNull;
    const nlohmann::json* m = need(name);
    return m ? *m : kNull;
}

}  // namespace lib::json
