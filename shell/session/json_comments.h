// Launcher.cfg allows // and /* */ comments; the shell removes them before it parses the file.
#pragma once

#include <string>

namespace session {

// The text without its comments. Strings are copied whole (an escaped quote stays inside); a
// line comment keeps its line feed; a block comment leaves nothing; an unended comment drops the
// rest of the text.
std::string strip_json_comments(const std::string& text);

}  // namespace session
