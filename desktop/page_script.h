// The script that every page of the application gets at document start, before its own
// scripts: window.__KORVAT__ with invoke, transformCallback and the window's label, over the
// script message channel "korvat".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace desktop {

inline constexpr const char* kMessageChannel = "korvat";

std::string page_script(const std::string& window_label);

// The script that hands the page one answer of a call (`ok` false: its promise is rejected).
std::string answer_script(long long call_id, bool ok, const nlohmann::ordered_json& value);
// The script that calls the page's callback `callback_id` with `value`.
std::string callback_script(long long callback_id, const nlohmann::ordered_json& value);

}  // namespace desktop
