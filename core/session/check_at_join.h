// The check at join: the server's check request right after the Welcome is answered with a
// verification at the level it asks for (fetching the reference manifest for a strict check)
// and an integrity report; then the session's verification takes over.
#pragma once

#include "link/packet.h"

namespace Join {

inline constexpr const char* kCheckingGameFilesDetail = "Checking game files";

// On the server-link thread, with a CheckRequest. True when the report was sent and the
// session's verification started; false when the join must fail.
bool CheckAtJoin(const Packet& request);

}  // namespace Join
