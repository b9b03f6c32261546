/*
 * Matches a process snapshot against the wanted names, lowering A to Z by hand so that the locale
 * plays no part.
 */
#include "lib/processes.h"

#include <algorithm>

#include "platform/process.h"

namespace lib {

std::vector<std::uint32_t> find_processes(const std::vector<std::string>& names) {
    std::vector<std::uint32_t> ids;
    try {
        for (const auto& process : platform::ListProcesses()) {
            std::string name = process.image_name;
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (std::find(names.begin(), names.end(), name) != names.end()) ids.push_back(process.pid);
        }
    } catch (...) {
        // Ids gathered before the throw are dropped too.
        return {};
    }
    return ids;
}

}  // namespace lib
