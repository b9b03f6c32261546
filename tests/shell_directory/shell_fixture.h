// The directory double on loopback with the shell's library pointed at it: the test CA trusted
// by the shell's HTTP clients (and by the session core, through the launcher folder), a
// credential store and a local data folder of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "directory/base_url.h"
#include "directory/credential_store.h"
#include "directory/language.h"
#include "directory/sign_in.h"
#include "directory/testing.h"
#include "directory/directory_fixture.h"
#include "lib/testing.h"

namespace shelltest {

class ShellDirectoryTest : public dirtest::OnlineTest {
protected:
    void SetUp() override {
        dirtest::OnlineTest::SetUp();
        ca_file_ = root_ / "ca.pem";
        testsupport::TrustedTestCa().WriteCertificate(ca_file_);
        lib::testing::set_ca_file(ca_file_);
        lib::testing::set_local_app_data(root_ / "local");
        directory::testing::reset_base_url();
        directory::set_directory_language("en");
        state_ = std::make_unique<directory::Directory>(std::make_unique<directory::SystemCredentials>());
    }
    void TearDown() override {
        state_.reset();
        lib::testing::set_ca_file({});
        lib::testing::set_local_app_data({});
        directory::set_directory_language("en");
        dirtest::OnlineTest::TearDown();
        directory::testing::reset_base_url();
    }
    // Points the shell at another base address.
    void UseBaseUrl(const std::string& url) {
        ApplySettings(url);
        directory::testing::reset_base_url();
    }
    // The refresh tokens that the refresh requests carried, in order.
    std::vector<std::string> RefreshTokensSent() const {
        std::vector<std::string> out;
        for (const auto& r : server_->Requests(testkit::kRefreshPath))
            out.push_back(nlohmann::json::parse(r.body).value("refresh_token", ""));
        return out;
    }

    std::filesystem::path ca_file_;
    std::unique_ptr<directory::Directory> state_;
};

}  // namespace shelltest
