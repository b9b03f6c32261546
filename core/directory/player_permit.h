// The player permit for one server: fresh from the directory, or the cached one when the
// directory cannot be reached.
#pragma once

#include <string>

namespace Permit {

// `fresh` is true only when the permit has just come from the directory.
std::string RequestPlayerPermit(const std::string& host_id, const std::string& installation_key, bool& fresh,
                                bool account_required);

}  // namespace Permit
