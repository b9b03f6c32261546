#include "platform/message_box.h"

#include "wide.h"

namespace platform {

BoxAnswer AskYesNo(const std::string& caption, const std::string& text) {
    // No owner window: the box is the task's own, in front of the others, with the warning icon.
    const int answer = ::MessageBoxW(nullptr, win32::Wide(text).c_str(), win32::Wide(caption).c_str(),
                                     MB_YESNO | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND | MB_TASKMODAL);
    if (answer == IDYES) return BoxAnswer::Yes;
    if (answer == IDNO) return BoxAnswer::No;
    return BoxAnswer::Failed;
}

}  // namespace platform
