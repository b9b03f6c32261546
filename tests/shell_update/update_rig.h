// What the self-update's tests share: the directory double with its release shelf, release keys
// made with minisign, a key list file, the test CA file, the data folder, an installed copy of
// the runner (with "uninstall.exe" beside it) and a stand-in installer that records its
// arguments.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/release_signing.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"
#include "testkit/directory_server.h"

namespace korvat_test {

class UpdateRig {
public:
    UpdateRig();

    testkit::DirectoryServer& server() { return *server_; }
    ReleaseSigner& signer() { return signer_; }
    const SigningKey& release_key() const { return release_; }
    const SigningKey& beta_key() const { return beta_; }
    const std::filesystem::path& root() const { return temp_.path(); }
    std::filesystem::path updates_dir() const { return temp_.path() / "data" / "Korvat" / "updates"; }
    std::filesystem::path interface_log() const;

    struct Installer {
        std::string version;
        std::string content;
        std::string branch = "release";
        const SigningKey* key = nullptr;         // the key of the branch when none
        std::optional<std::string> comment;      // the proper installer comment when none
        bool legacy = false;
        bool base64 = false;                     // publish the signature in base64
    };
    // Writes and signs the installer, serves it as /files/<installer name>, and answers the
    // record for the directory (not yet published).
    nlohmann::json MakeInstaller(const Installer& installer);
    // The record and its file for `version`, published on its branch.
    nlohmann::json Publish(const Installer& installer);
    // A cached installer record (as update.json holds it) whose file is placed in the updates
    // folder, signed for its branch.
    nlohmann::json CacheInstaller(const std::string& version, const std::string& branch = "release");

    // The runner's options: directory, CA, data folder, keys, short timings, plus `extra`.
    std::vector<std::string> Args(const std::vector<std::string>& extra = {}) const;
    // The runner copied into a folder with "uninstall.exe" beside it (made once).
    std::filesystem::path InstalledCopy();
    // A stand-in installer runner: a script that appends its arguments, one line per start, to
    // installer_calls().
    std::filesystem::path Recorder();
    std::vector<std::string> InstallerCalls() const;

    void WriteState(const nlohmann::json& state);
    nlohmann::json ReadState() const;  // null when missing
    std::string UpdateLog() const;

private:
    TempFolder temp_;
    std::unique_ptr<testkit::DirectoryServer> server_;
    ReleaseSigner signer_;
    SigningKey release_, beta_;
    std::filesystem::path keys_file_, ca_file_;
    std::filesystem::path installed_copy_;
};

// Waits until a line of the runner's output satisfies `match`; false after timeout_ms.
bool WaitForLine(ShellRunner& shell, const std::function<bool(const nlohmann::json&)>& match, int timeout_ms = 20000);

}  // namespace korvat_test
