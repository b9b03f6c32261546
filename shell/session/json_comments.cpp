/*
 * Removes comments in a single pass over the text, with in_string deciding whether a slash can
 * open a comment or is plain content.
 */
#include "session/json_comments.h"

namespace session {

std::string strip_json_comments(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (in_string) {
            out.push_back(c);
            // Copies the backslash and the next character together, so an escaped quote does not
            // end the string: in "a\"//b" the two slashes are still inside it and stay. An escaped
            // backslash is also used up as a pair, so the quote after it does close the string.
            if (c == '\\' && i + 1 < text.size()) {
                out.push_back(text[i + 1]);
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out.push_back(c);
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            const auto end = text.find('\n', i + 2);
            if (end == std::string::npos) break;
            i = end;  // the line feed itself is copied
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto end = text.find("*/", i + 2);
            if (end == std::string::npos) break;
            i = end + 2;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

}  // namespace session
