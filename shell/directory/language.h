// The process-wide language of the shell's directory requests ("Accept-Language"), which the
// front end sets with the command directory_language. English until the first call.
#pragma once

#include <string>

namespace directory {

bool use_russian();
// Russian when `lang`, trimmed, equals "ru" in any ASCII letter case; English otherwise.
void set_directory_language(const std::string& lang);
// "ru" or "en".
std::string request_language();

}  // namespace directory
