#include "content/mod.h"

#include "base/text.h"

namespace ContentSync {

bool Mod::HasUrl() const {
    const std::string lower = ToLowerAscii(url.substr(0, 8));
    return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace ContentSync
