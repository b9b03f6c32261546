/*
 * Sets up one test CA and launcher folder per process on first use; both accessors share that
 * instance, which lasts until the process exits.
 */
#include "support/test_ca_trust.h"

#include <stdexcept>

#include "base/launcher.h"
#include "support/temp_folder.h"

namespace testsupport {
namespace {

struct Trust {
    testkit::TestCa ca;
    korvat_test::TempFolder folder;

    Trust() {
        // Throwing leaves the static unset, so the next call tries again.
        if (!ca.WriteCertificate(folder.path() / "cacert.pem")) throw std::runtime_error("cannot write cacert.pem");
        LauncherDirectory(folder.path().string() + "/");
    }
};

Trust& Instance() {
    static Trust trust;
    return trust;
}

}  // namespace

const testkit::TestCa& TrustedTestCa() { return Instance().ca; }
std::filesystem::path TrustedLauncherFolder() { return Instance().folder.path(); }

}  // namespace testsupport
