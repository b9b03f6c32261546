// Test seam of the shell's directory client: only tests and the test-kit programs include this
// header. The directory's address itself comes from the session core's settings seam
// (directory/settings_testing.h), which both halves read.
#pragma once

namespace directory::testing {

// Forgets the fixed base address, so that the next use reads the settings again.
void reset_base_url();

}  // namespace directory::testing
