#include "lib/app_context.h"

#include "platform/message_box.h"

namespace lib {

YesNo AppContext::ask_yes_no(const std::string& caption, const std::string& text, const std::function<bool()>&) {
    // The system's box cannot be taken back: it is answered, or it fails at once.
    switch (platform::AskYesNo(caption, text)) {
    case platform::BoxAnswer::Yes: return YesNo::Yes;
    case platform::BoxAnswer::No: return YesNo::No;
    default: return YesNo::Failed;
    }
}

}  // namespace lib
