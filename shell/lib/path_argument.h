// Path arguments of the front-end commands. A NUL would cut the name short in the system's
// calls ("known_servers.json\0x" is "known_servers.json" there), and other control characters
// have no place in a folder or file name the player chose; such a path is refused outright.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"

namespace lib {

extern const char* const kControlInPathText;

// Fails with kControlInPathText when `text` holds a C0 control character (NUL included), DEL
// or a C1 control character.
Result<Done> check_path_argument(const std::string& text);
// A UTF-8 text as a path, and a path as UTF-8 text.
std::filesystem::path path_from_text(const std::string& text);
std::string path_text(const std::filesystem::path& path);

}  // namespace lib
