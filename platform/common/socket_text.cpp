/*
 * Turns a socket error code into a short phrase for messages, with a fixed wording for the listed
 * codes and the bare number for others, so the result is never empty.
 */
#include "platform/sockets.h"

#include <string>

namespace platform {

std::string SocketErrorText(int winsock_error) {
    switch (winsock_error) {
        case sockerr::kTimedOut: return "timed out";
        case sockerr::kConnectionRefused: return "connection refused";
        case sockerr::kConnectionReset: return "connection reset";
        case sockerr::kAddressInUse: return "address in use";
        case sockerr::kAccessDenied: return "access denied";
        case sockerr::kHostNotFound: return "host not found";
        case sockerr::kTryAgain: return "name lookup failed temporarily";
        case sockerr::kHostUnreachable: return "host unreachable";
        case sockerr::kNetworkUnreachable: return "network unreachable";
        // An unlisted code keeps its decimal value, sign included: -1 would read "error -1".
        default: return "error " + std::to_string(winsock_error);
    }
}

}  // namespace platform
