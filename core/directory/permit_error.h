// The exception of the permit code: one fixed English message, passed on unchanged to the player
// or to the log. Its texts never carry a token, a key or a proof.
#pragma once

#include <stdexcept>
#include <string>

namespace Permit {

class Error : public std::runtime_error {
public:
    explicit Error(const char* message) : std::runtime_error(message) {}
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace Permit
