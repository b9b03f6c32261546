// The built-in values of directory access: korvat/directory_settings.h, which the shell reads too.
#pragma once

#include "korvat/directory_settings.h"
