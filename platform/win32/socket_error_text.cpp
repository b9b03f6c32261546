#include <string>

#include "platform/sockets.h"

namespace platform {

// The Winsock numbers are Windows' own: they are printed as they are.
std::string SystemErrorForLog(int winsock_error) { return std::to_string(winsock_error); }

std::string PortOwnerCommand(std::uint16_t port) { return "netstat -ano | findstr " + std::to_string(port); }

std::string PortAccessDeniedText() {
    return "is reserved by Windows (an excluded port range; see: netsh interface ipv4 show excludedportrange "
           "protocol=tcp)";
}

}  // namespace platform
