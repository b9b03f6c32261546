// The install of a release waits for the release-signature check; until it is wired in, no
// release is installed (fail closed: nothing unverified reaches the game's folder).
#include "modinstall/ensure.h"

namespace modinstall {

lib::Result<ModResult> install_release(lib::AppContext&, const ModRelease&, const std::string&, const std::string&,
                                       const std::filesystem::path&, bool, std::stop_token) {
    return lib::fail(std::string("this build cannot verify client-mod releases yet"));
}

}  // namespace modinstall
