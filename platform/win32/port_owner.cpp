// The owner of a listening TCP port, from the IP Helper's listener tables with owner ids.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/process.h"

namespace platform {
namespace {

// The rows of one family's listener table; empty when the table cannot be read.
template <typename Table>
std::vector<unsigned char> ListenerTable(ULONG family) {
    DWORD size = 0;
    // First for its size: an empty buffer must be reported as too small.
    if (::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0) !=
        ERROR_INSUFFICIENT_BUFFER) {
        return {};
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::vector<unsigned char> buffer(size + sizeof(Table));
        DWORD have = static_cast<DWORD>(buffer.size());
        const DWORD rc = ::GetExtendedTcpTable(buffer.data(), &have, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        size = have;  // the table grew meanwhile
    }
    return {};
}

template <typename Table>
void Scan(ULONG family, std::uint16_t port, PortListener& out) {
    const auto buffer = ListenerTable<Table>(family);
    if (buffer.empty()) return;
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        if (ntohs(static_cast<u_short>(row.dwLocalPort)) != port) continue;
        out.listening = true;
        // Process 0 (the idle process) never listens: a 0 is a table without its owners, as
        // Wine gives, and must not be named as a process that is gone.
        const auto pid = static_cast<std::uint32_t>(row.dwOwningPid);
        if (pid == 0) continue;
        if (!out.pid_known || pid < out.pid) out.pid = pid;
        out.pid_known = true;
    }
}

}  // namespace

PortListener ListeningPortOwner(std::uint16_t port) {
    PortListener out;
    Scan<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, out);
    // A dual-stack listener on the IPv6 wildcard holds the IPv4 port as well.
    if (!out.listening) Scan<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, out);
    return out;
}

}  // namespace platform
