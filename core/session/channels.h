// Where the game channels meet the join: the session's side of the relay.
#pragma once

#include "game/relay.h"

namespace Relay {

// Datagrams go out on the datagram link, the game-file checks' frames to the session's
// re-checks. It holds nothing of a run, so the one object serves every run of the process.
ServerSide& SessionSide();

}  // namespace Relay
