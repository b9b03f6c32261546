// The owner of a listening TCP port, from the kernel's socket tables and the processes' open
// descriptors.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process.h"

namespace platform {
namespace {

constexpr const char* kListenState = "0A";

// The inode of the first row of /proc/net/<table> that listens on `port`, or 0.
unsigned long ListeningInode(const char* table, std::uint16_t port) {
    // Through the file layer, whose descriptors a program started meanwhile never inherits; a
    // row is 150 bytes, so the cap holds tens of thousands of sockets.
    std::string text;
    if (ReadRegularFile(std::string("/proc/net/") + table, 16 << 20, text) != 0) return 0;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the column heads
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        if (!(row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
            continue;
        }
        const auto colon = local.rfind(':');
        if (colon == std::string::npos || state != kListenState) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        return inode;
    }
    return 0;
}

std::vector<std::uint32_t> Pids() {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir("/proc");
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        unsigned long pid = std::strtoul(e->d_name, &end, 10);
        if (*e->d_name >= '1' && *e->d_name <= '9' && *end == '\0' && pid <= 0xFFFFFFFFul) {
            pids.push_back(static_cast<std::uint32_t>(pid));
        }
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

bool HoldsSocket(std::uint32_t pid, const std::string& target) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;  // gone, or another user's
    bool found = false;
    char link[64];
    while (!found) {
        dirent* e = ::readdir(dir);
        if (!e) break;
        if (e->d_name[0] == '.') continue;
        ssize_t n = ::readlink((folder + "/" + e->d_name).c_str(), link, sizeof link - 1);
        if (n > 0) found = target.compare(0, std::string::npos, link, static_cast<std::size_t>(n)) == 0;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

PortListener ListeningPortOwner(std::uint16_t port) {
    PortListener out;
    unsigned long inode = ListeningInode("tcp", port);
    // A dual-stack listener on the IPv6 wildcard holds the IPv4 port as well.
    if (inode == 0) inode = ListeningInode("tcp6", port);
    if (inode == 0) return out;
    out.listening = true;
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    for (std::uint32_t pid : Pids()) {
        if (HoldsSocket(pid, target)) {
            out.pid_known = true;
            out.pid = pid;
            break;
        }
    }
    return out;
}

}  // namespace platform
