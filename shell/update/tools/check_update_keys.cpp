// Run as a step of the build: the build fails unless the compiled-in release-key list parses
// and names at least one key for each channel. A list that does not parse fails closed at run
// time (no update can be verified), so a bad line must never reach a release.
#include <cstdio>
#include <set>
#include <string>

#include "update/signature.h"

int main() {
    auto keys = update::parse_key_list(update::shipped_key_list());
    if (!keys) {
        std::fprintf(stderr, "update-keys.pub: %s\n", keys.error().c_str());
        return 1;
    }
    std::set<std::string> channels;
    for (const auto& key : keys.value()) channels.insert(key.channel);
    for (const char* channel : {"release", "beta"}) {
        if (!channels.count(channel)) {
            std::fprintf(stderr, "update-keys.pub: no key for the %s channel\n", channel);
            return 1;
        }
    }
    std::printf("update-keys.pub: %zu keys\n", keys.value().size());
    return 0;
}
