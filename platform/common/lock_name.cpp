/*
 * Builds the name byte by byte, so a two-byte UTF-8 letter becomes two dashes and an empty name
 * gives ".lock".
 */
#include "lock_name.h"

namespace platform {

std::string SafeLockName(const std::string& name) {
    std::string safe;
    for (char c : name) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        safe += keep ? c : '-';
    }
    return safe + ".lock";
}

}  // namespace platform
