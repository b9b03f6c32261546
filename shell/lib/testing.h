// Test seams of the shell's shared helpers: only tests and the test-kit programs include this
// header. The shipped program has none of these overrides.
#pragma once

#include <filesystem>

namespace lib::testing {

// Every HTTP client of the process trusts the certificates in this file in place of the
// system's roots (empty: the system's roots again).
void set_ca_file(const std::filesystem::path& file);
// append_interface_log writes under this folder in place of LOCALAPPDATA (empty: the variable
// again).
void set_local_app_data(const std::filesystem::path& folder);
// Forgets the shared HTTP client, so that the next use builds it again.
void reset_shared_http_client();

}  // namespace lib::testing
