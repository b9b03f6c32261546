// Resume of a session after its TLS link broke: new connections within the server's window,
// spaced by the back-off, each repeating the Hello and sending Resume with the client id and the
// token of the last Welcome. Runs on the server-link thread while the link counts as broken.
#pragma once

#include <string>

#include "link/resume_backoff.h"
#include "link/server_link.h"

namespace ServerLink {

// One episode: true when the link is up again, false when the session is over (terminate set).
// What the game must hear of it, and the packets that arrive meanwhile, go to `peer`: the peer
// of the link's run.
bool ResumeLoop(const std::string& address, int port, const std::string& server_key, Peer& peer);
// One attempt: 0 resumed, 1 failed (another may follow), 2 refused (the episode ends).
int TryResume(const std::string& address, int port, const std::string& server_key, std::string& text, Peer& peer);
// 0 when the session may be resumed; otherwise the first condition that failed: 1 the launcher
// ended it, 2 the server refused it, 3 it is terminating, 4 the Welcome carried no token.
int ResumeBlockReason(bool ending_logged, bool refused, bool terminate, bool has_token);

}  // namespace ServerLink
