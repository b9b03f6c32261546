// The one strict reader of records: a text is one JSON value with white space around it and
// nothing after it, no member given twice in any object, and each field read with its exact
// type and range. Its errors name what was wrong (with line and column where the parser knows
// them); they never quote the value of a field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace lib::json {

// Deeper nesting than this is refused wherever text from outside is parsed: nlohmann's copy,
// comparison and dump recurse once a level, so a reply of brackets far under any size cap would
// run them out of stack.
inline constexpr int kMaxDepth = 512;

// Parses `text` as one JSON value with nothing but white space after it, nesting no deeper than
// kMaxDepth and holding no NUL byte (nlohmann takes one as the end of the text); a discarded
// value when it is refused. For texts that need none of parse_strict's other rules.
nlohmann::json parse_bounded(std::string_view text);

// Parses `text` as parse_bounded does; a duplicate member anywhere is an error too.
Result<nlohmann::json> parse_strict(const std::string& text);

// Reads the fields of one record. The record comes as an object (other members are ignored) or,
// when `fields` is given, as an array of its members in that declared order. A missing field
// or one of the wrong type or range records the first error; later reads then answer defaults.
// A JSON null counts as absent.
class RecordReader {
public:
    RecordReader(const nlohmann::json& value, std::vector<std::string> fields = {});

    std::string text(const std::string& name);
    std::optional<std::string> optional_text(const std::string& name);
    bool boolean(const std::string& name);
    std::uint64_t u64(const std::string& name);
    std::optional<std::uint64_t> optional_u64(const std::string& name);
    std::int64_t i64(const std::string& name);
    std::optional<std::int64_t> optional_i64(const std::string& name);
    std::optional<std::vector<std::string>> optional_text_list(const std::string& name);
    // The member as a nested value (for a nested record), in place: nullptr when absent. It
    // lives as long as the value the reader reads.
    const nlohmann::json* optional_value(const std::string& name);
    // A JSON null when missing (the error is recorded).
    const nlohmann::json& value(const std::string& name);

    bool ok() const { return !error_; }
    const std::optional<std::string>& error() const { return error_; }
    // Records an error of the caller's own (the first one stands).
    void fail(const std::string& error);

private:
    const nlohmann::json* find(const std::string& name);
    const nlohmann::json* need(const std::string& name);
    void wrong(const std::string& name, const char* expected);

    const nlohmann::json& value_;
    std::vector<std::string> fields_;
    std::optional<std::string> error_;
};

}  // namespace lib::json
