// Small text helpers of the shell.
#pragma once

#include <string>

namespace lib {

// `text` without ASCII white space at either end.
std::string trim_blanks(const std::string& text);

}  // namespace lib
