// The test CA that the core trusts in this test process: its certificate is the "cacert.pem" of
// a launcher folder of the process's own. The core reads that file once, with its first https
// connection, so call this before any https request of the process.
#pragma once

#include <filesystem>

#include "testkit/test_ca.h"

namespace testsupport {

const testkit::TestCa& TrustedTestCa();
// The launcher folder that holds the trusted "cacert.pem".
std::filesystem::path TrustedLauncherFolder();

}  // namespace testsupport
