// Stand-in of the shell's set-up hook for the desktop layer's test build.
#pragma once

#include "lib/app_context.h"
#include "lib/result.h"

namespace setup {

lib::Result<lib::Done> app_setup(lib::AppContext& app);

}  // namespace setup
