// The run's guest flag: set once by start-up from "--guest", before any directory request, and
// only read afterwards. A guest never refreshes a sign-in and sends no access token.
#pragma once

namespace Directory {

void SetGuest(bool guest);
bool IsGuest();

}  // namespace Directory
