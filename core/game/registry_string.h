// A string value of the registry, the way the game and Steam record their folders.
#pragma once

#include <string>

#include "platform/registry.h"
#include "base/text.h"

// The REG_SZ or REG_EXPAND_SZ value (not expanded) up to its first NUL, from the key in the
// 64-bit view, or in the 32-bit view when the key is missing there. Empty on any failure and for
// values of other types.
WideString ReadRegistryString(platform::RegistryRoot root, const std::string& sub_key, const std::string& value_name);
