// A temporary launcher folder and credential store for one test, and the settings that make the
// core trust a test signer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "directory/settings_testing.h"
#include "platform/credentials.h"
#include "platform/file.h"
#include "runtime/launcher.h"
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
        root_ = MakeTempFolder("dir");
        platform::SetCredentialFolderForTests(root_ / "credentials");
        LauncherDirectory(root_ / "launcher" / "korvat-launcher");
        ApplySettings("https://127.0.0.1:9");
    }
    void TearDown() override {
        platform::SetFaultHook({});
        platform::SetCredentialFolderForTests({});
        Directory::Testing::RestoreProductionSettings();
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

}  // namespace dirtest
