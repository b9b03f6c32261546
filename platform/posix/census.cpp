#include "platform/census.h"

#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace {

// Linux lists a process's descriptors and threads as entries of /proc/self; the iterator's own
// descriptor is among them on every call, so counts stay comparable with one another.
int EntriesOf(const char* folder) {
    std::error_code ec;
    int count = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++count;
    return ec ? -1 : count;
}

}  // namespace

int OpenFileCount() { return EntriesOf("/proc/self/fd"); }
int ThreadCount() { return EntriesOf("/proc/self/task"); }

std::int64_t PeakResidentKiB() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return static_cast<std::int64_t>(usage.ru_maxrss);  // KiB on Linux
}

std::vector<std::string> OpenFileNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link;
        const auto target = std::filesystem::read_symlink(it->path(), link);
        names.push_back(it->path().filename().string() + " " + (link ? std::string("?") : target.string()));
    }
    return names;
}

}  // namespace platform
