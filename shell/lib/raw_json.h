// JSON texts that an answer carries as they came. A service's list is handed to the front end
// without being read into values and written again: it is located in the reply, checked as
// JSON, and its characters are copied into the answer unchanged (white space, member order and
// number forms kept), which costs one scan and one copy however long the list is.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace lib::json {

// A node that write_answer writes as `text` itself (moved in, not copied). `text` must be one
// valid JSON value (as member_text answers it).
nlohmann::ordered_json raw_json(std::string text);
// `value` as compact JSON, as dump() writes it, with each raw_json node's text in its place.
// Invalid UTF-8 in strings is replaced, as the answer writer does elsewhere.
std::string write_answer(const nlohmann::ordered_json& value);

// The text of the member `name` of the object that `text` holds: the whole text must be one
// JSON object (white space around it), valid in every part; `name` must occur exactly once
// among its own members (members of nested values do not count; other members may repeat).
// Errors name the fault and its byte offset; they never quote the text.
Result<std::string_view> member_text(std::string_view text, std::string_view name);

}  // namespace lib::json
