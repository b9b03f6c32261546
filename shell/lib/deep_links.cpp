/*
 * Recognises links of one scheme and keeps the current ones. The constructor filters the start-up
 * arguments; a later launch's command line replaces the list and is announced to the front end. A
 * mutex guards the list, since both sides may run on different threads.
 */
#include "lib/deep_links.h"

#include <nlohmann/json.hpp>

#include "lib/app_context.h"

namespace lib {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_link_of_scheme(const std::string& text, const std::string& scheme) {
    const auto colon = text.find(':');
    // Refuses text with nothing before or after the first colon, such as ":x" or "abc:".
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    if (!ascii_letter(text[0])) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const char c = text[i];
        if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    // Read as unsigned, so bytes from 0x80 up, as in UTF-8 text, are not negative and pass.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7F) return false;
    // Equal lengths keep scheme[i] in range below and refuse a mere prefix.
    if (colon != scheme.size()) return false;
    for (std::size_t i = 0; i < colon; ++i)
        if (lower(text[i]) != lower(scheme[i])) return false;
    return true;
}

DeepLinks::DeepLinks(std::string scheme, const std::vector<std::string>& arguments) : scheme_(std::move(scheme)) {
    for (const auto& argument : arguments)
        if (is_link_of_scheme(argument, scheme_)) current_.push_back(argument);
}

std::optional<std::vector<std::string>> DeepLinks::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_.empty()) return std::nullopt;
    return current_;
}

bool DeepLinks::handle_command_line(AppContext& app, const std::vector<std::string>& command_line) {
    // The size is tested first, so element 1 exists when it is read.
    if (command_line.size() != 2 || !is_link_of_scheme(command_line[1], scheme_)) return false;
    {
        // The block ends the lock before the event goes out, so a listener that asks for current()
        // at once is not blocked and already gets the new link.
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = {command_line[1]};
    }
    (void)app.emit("deep-link://new-url", nlohmann::ordered_json::array({command_line[1]}));
    return true;
}

}  // namespace lib
