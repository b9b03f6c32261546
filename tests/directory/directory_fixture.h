// A temporary launcher folder and credential store for one test, and the settings that make the
// core trust a test signer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "directory/settings_testing.h"
#include "platform/credentials.h"
#include "directory/credentials.h"
#include "platform/file.h"
#include "base/end.h"
#include "base/launcher.h"
#include "base/timings.h"
#include "support/test_ca_trust.h"
#include "testkit/directory_server.h"
#include "testkit/jws.h"

namespace dirtest {

inline std::filesystem::path MakeTempFolder(const std::string& tag) {
    std::random_device rd;
    auto path = std::filesystem::temp_directory_path() /
                ("korvat-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
    return path;
}

class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The core trusts the test CA through the "cacert.pem" of the launcher folder, which it
        // reads with its first https connection.
        const testkit::TestCa& ca = testsupport::TrustedTestCa();
        root_ = MakeTempFolder("dir");
        std::filesystem::create_directories(root_ / "launcher");
        ca.WriteCertificate(root_ / "launcher" / "cacert.pem");
        platform::SetCredentialFolderForTests(root_ / "credentials");
        LauncherDirectory(root_ / "launcher" / "korvat-launcher");
        ApplySettings("https://127.0.0.1:9");
    }
    void TearDown() override {
        platform::SetFaultHook({});
        platform::SetCredentialFolderForTests({});
        Directory::Testing::RestoreProductionSettings();
        Core::ResetTimings();
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    void ApplySettings(const std::string& base_url) {
        Directory::Settings s = Directory::ProductionSettings();
        s.base_url = base_url;
        s.issuer = minter_.issuer;
        s.permit_signers = {{minter_.kid, minter_.key.public_b64}};
        Directory::Testing::ReplaceSettings(s);
    }
    std::filesystem::path launcher_folder() const { return root_ / "launcher"; }

    std::filesystem::path root_;
    testkit::PermitMinter minter_;
};

// The same with the directory double running and the core pointed at it.
class OnlineTest : public DirectoryTest {
protected:
    void SetUp() override {
        DirectoryTest::SetUp();
        server_ = std::make_unique<testkit::DirectoryServer>(testsupport::TrustedTestCa(), minter_);
        ApplySettings(server_->BaseUrl());
    }
    void TearDown() override {
        server_.reset();
        DirectoryTest::TearDown();
    }
    // Leaves the shell's sign-in in the store, as after a browser sign-in.
    std::string SignIn(std::int64_t account = 17, const std::string& name = "Racer") {
        std::string token = server_->IssueRefreshToken(account, name);
        std::string error;
        EXPECT_TRUE(Directory::EntryStore(Directory::kRefreshTokenEntry).write(token, error)) << error;
        return token;
    }
    std::string Stored(const char* entry) { return Directory::EntryStore(entry).read().value; }
    // A base address where nothing listens.
    static std::string UnreachableUrl() { return "https://127.0.0.1:1"; }

    std::unique_ptr<testkit::DirectoryServer> server_;
};

}  // namespace dirtest
