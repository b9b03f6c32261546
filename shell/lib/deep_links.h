// The deep-link service: the links with which the application was started, and the link that a
// later launch hands over. The host program starts the launcher with such a link.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace lib {

class AppContext;

// True when `text` is a URL of `scheme` (compared without regard to ASCII case): a valid scheme
// name, a ':' and at least one further character, and no blank or control character anywhere.
bool is_link_of_scheme(const std::string& text, const std::string& scheme);

class DeepLinks {
public:
    // `arguments` is the process's command line without the program path; every one of them that
    // is a link of `scheme` is a start-up link.
    DeepLinks(std::string scheme, const std::vector<std::string>& arguments);

    // The current links: the start-up links until a later launch hands one over; none when
    // there are none.
    std::optional<std::vector<std::string>> current() const;

    // A later launch's command line, the program path first. Only a line of exactly the path
    // and one link of the scheme counts: that link becomes the current one and the page gets
    // "deep-link://new-url" with a list holding it. Answers whether the line counted.
    bool handle_command_line(AppContext& app, const std::vector<std::string>& command_line);

private:
    std::string scheme_;
    mutable std::mutex mutex_;
    std::vector<std::string> current_;
};

}  // namespace lib
