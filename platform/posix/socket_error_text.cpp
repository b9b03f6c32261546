#include <cerrno>
#include <string>
#include <system_error>

#include "platform/sockets.h"

namespace platform {
namespace {

// Every errno that the mapping table turns into a Winsock number, in the table's order, so that
// a number goes back to the first errno that stands for it (EWOULDBLOCK before EINPROGRESS).
constexpr int kMappedErrnos[] = {EINTR,      EACCES,      EPERM,        EINVAL,     EWOULDBLOCK, EINPROGRESS,
                                 EALREADY,   ENOTSOCK,    EBADF,        EMSGSIZE,   EADDRINUSE,  EADDRNOTAVAIL,
                                 ENETDOWN,   ENETUNREACH, ECONNABORTED, ECONNRESET, EPIPE,       ENOBUFS,
                                 ENOMEM,     ENOTCONN,    ESHUTDOWN,    ETIMEDOUT,  ECONNREFUSED, EHOSTUNREACH};

}  // namespace

std::string SystemErrorForLog(int winsock_error) {
    int number = -1;
    for (const int e : kMappedErrnos) {
        if (MapSystemError(e) == winsock_error) {
            number = e;
            break;
        }
    }
    // An errno without a Winsock counterpart passes the table unchanged.
    if (number < 0 && winsock_error > 0 && winsock_error < 10000) number = winsock_error;
    if (number < 0) {
        switch (winsock_error) {
            case sockerr::kHostNotFound: return "host not found";
            case sockerr::kTryAgain: return "name lookup failed temporarily";
            default: return "error " + std::to_string(winsock_error);
        }
    }
    return std::to_string(number) + " (" + std::generic_category().message(number) + ")";
}

std::string PortOwnerCommand(std::uint16_t port) { return "ss -ltnp 'sport = :" + std::to_string(port) + "'"; }

std::string PortAccessDeniedText() {
    return "may not be opened by this user (the ports below the unprivileged start need privileges; see: sysctl "
           "net.ipv4.ip_unprivileged_port_start)";
}

}  // namespace platform
