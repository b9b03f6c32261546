// Test seams of the self-update: only tests and the test-kit programs include this header. The
// shipped program reads its release keys from the list compiled into it and nowhere else.
#pragma once

#include <optional>
#include <string>

namespace update::testing {

// Release keys are read from this key list text in place of the compiled-in one (none: the
// compiled-in list again). The text is parsed exactly as the compiled-in list is.
void set_trusted_key_list(std::optional<std::string> text);

}  // namespace update::testing
