// korvat-testkit-shell against the directory double: a data folder, credential store and trusted
// test CA of the test's own, and the check that nothing secret left the shell.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "directory/credentials.h"
#include "platform/credentials.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"
#include "support/test_ca_trust.h"
#include "testkit/directory_server.h"

namespace shelltest {

using korvat_test::ShellRunner;

class WholeShell : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<testkit::DirectoryServer>(testsupport::TrustedTestCa());
        testsupport::TrustedTestCa().WriteCertificate(temp_.path() / "ca.pem");
        platform::SetCredentialFolderForTests(data_dir() / "korvat" / "credentials");
    }
    void TearDown() override { platform::SetCredentialFolderForTests({}); }

    std::filesystem::path data_dir() const { return temp_.path() / "local"; }
    std::vector<std::string> Seams(const std::string& url = "") const {
        return {"--directory-url", url.empty() ? server_->BaseUrl() : url, "--cacert",
                (temp_.path() / "ca.pem").string(), "--data-dir", data_dir().string()};
    }
    // Leaves a sign-in in the runner's store, as after a browser sign-in.
    std::string SignIn() {
        std::string token = server_->IssueRefreshToken(17, "Racer"), error;
        EXPECT_TRUE(Directory::EntryStore(Directory::kRefreshTokenEntry).write(token, error)) << error;
        return token;
    }
    std::string InterfaceLog() const {
        std::ifstream in(data_dir() / "Korvat" / "helper" / "logs" / "interface.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // No token that the service issued appears in what the shell printed or logged.
    void ExpectNoSecrets(const ShellRunner& shell) {
        const std::string everything = shell.Stdout() + shell.Stderr() + InterfaceLog();
        auto tokens = server_->IssuedTokens();
        ASSERT_FALSE(tokens.empty());
        for (const auto& t : tokens) EXPECT_EQ(everything.find(t), std::string::npos) << "leaked " << t;
        for (const auto& c : server_->IssuedDeviceCodes())
            EXPECT_EQ(everything.find(c), std::string::npos) << "leaked " << c;
        EXPECT_EQ(everything.find("Bearer"), std::string::npos);
    }

    korvat_test::TempFolder temp_;
    std::unique_ptr<testkit::DirectoryServer> server_;
};

}  // namespace shelltest
