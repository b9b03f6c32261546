// A question with Yes and No to the user outside any window (a warning, in front of other
// windows), blocking the calling thread until it is answered.
#pragma once

#include <string>

namespace platform {

enum class BoxAnswer { Yes, No, Failed };
BoxAnswer AskYesNo(const std::string& caption, const std::string& text);

}  // namespace platform
