#include "platform/message_box.h"

namespace platform {

// There is no desktop message box to show here; the question counts as not shown, which every
// caller treats like No.
BoxAnswer AskYesNo(const std::string&, const std::string&) { return BoxAnswer::Failed; }

}  // namespace platform
