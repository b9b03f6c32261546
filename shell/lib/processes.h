// A scan of the running processes by executable name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lib {

// The ids of the processes whose executable file name, with ASCII letters lowered, equals one of
// `names` exactly (the names must already be lower case). The snapshot's order; several ids for
// one name when several copies run. Never fails: no snapshot gives an empty list.
std::vector<std::uint32_t> find_processes(const std::vector<std::string>& names);

}  // namespace lib
