#include "support/test_ca_trust.h"

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>

#include "runtime/launcher.h"

namespace testsupport {
namespace {

struct Trust {
    testkit::TestCa ca;
    std::filesystem::path folder;

    Trust() {
        std::random_device random;
        folder = std::filesystem::temp_directory_path() /
                 ("korvat-trust-" + std::to_string(random()) + "-" +
                  std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(folder);
        if (!ca.WriteCertificate(folder / "cacert.pem")) throw std::runtime_error("cannot write cacert.pem");
        LauncherDirectory(folder.string() + "/");
    }
    ~Trust() {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

Trust& Instance() {
    static Trust trust;
    return trust;
}

}  // namespace

const testkit::TestCa& TrustedTestCa() { return Instance().ca; }
std::filesystem::path TrustedLauncherFolder() { return Instance().folder; }

}  // namespace testsupport
