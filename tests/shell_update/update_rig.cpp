/*
 * Builds the surroundings of a self-update inside one temporary folder, next to a local directory
 * server. The constructor makes the keys, the key list and the CA file, whose paths Args then
 * hands to the runner. MakeInstaller signs and serves an installer; Publish adds its record to a
 * branch, while CacheInstaller places the file in the updates folder as if it had been downloaded.
 * Tests write the state before they start the runner, and the reading methods go back to the disk
 * on each call, so they can be polled while it runs.
 */
#include "update_rig.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/child_process.h"
#include "support/command_output.h"
#include "support/test_ca_trust.h"

namespace korvat_test {
namespace {

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A missing file reads as an empty string, so UpdateLog and InstallerCalls can be used before
// anything has been written.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string base64(const std::string& bytes) {
    // The oracle is the base64 tool, not our encoder.
    const std::filesystem::path tmp = std::filesystem::temp_directory_path() /
                                      ("korvat-b64-" + std::to_string(std::hash<std::string>{}(bytes)));
    write_file(tmp, bytes);
    // -w0 turns off line wrapping, which keeps the encoded signature on one line.
    std::string out = CommandOutput("base64 -w0 " + ShellQuote(tmp.string()));
    std::filesystem::remove(tmp);
    return out;
}

}  // namespace

// signer_ is built from temp_.path(), so temp_ must stay declared before it in the class.
UpdateRig::UpdateRig()
    : server_(std::make_unique<testkit::DirectoryServer>(testsupport::TrustedTestCa())),
      signer_(temp_.path() / "keys") {
    release_ = signer_.MakeKey("release");
    beta_ = signer_.MakeKey("beta");
    keys_file_ = temp_.path() / "update-keys.pub";
    // Both public keys are listed, so that installers of either branch can be verified.
    write_file(keys_file_, ReleaseSigner::KeyList({release_, beta_}));
    ca_file_ = temp_.path() / "ca.pem";
    testsupport::TrustedTestCa().WriteCertificate(ca_file_);
}

std::filesystem::path UpdateRig::interface_log() const {
    return temp_.path() / "data" / "Korvat" / "helper" / "logs" / "interface.log";
}

// The file has to be on disk before it is signed and hashed, since both work on its path.
nlohmann::json UpdateRig::MakeInstaller(const Installer& in) {
    const std::string name = "Korvat-Setup-" + in.version + ".exe";
    const std::filesystem::path file = temp_.path() / "published" / in.version / name;
    write_file(file, in.content);
    // An explicit key wins, which allows an installer to be signed with a key that is not its
    // branch's. Otherwise "beta" takes the beta key and any other branch the release key.
    const SigningKey& key = in.key ? *in.key : (in.branch == "beta" ? beta_ : release_);
    std::string sig = signer_.Sign(key, file, in.comment.value_or(ReleaseSigner::InstallerComment(in.version, in.branch, name)),
                                   in.legacy);
    server_->releases().AddFile(name, in.content);
    // sha256sum prints the digest followed by the file name; the first 64 characters are the
    // digest in hex.
    const std::string sha = CommandOutput("sha256sum " + ShellQuote(file.string())).substr(0, 64);
    return {{"version", in.version},
            {"sha256", sha},
            {"signature", in.base64 ? base64(sig) : sig},
            {"url", server_->FileUrl(name)},
            {"size", in.content.size()},
            {"artifact", "nsis"}};
}

nlohmann::json UpdateRig::Publish(const Installer& in) {
    nlohmann::json record = MakeInstaller(in);
    server_->releases().Publish(in.branch, record);
    return record;
}

// Goes through MakeInstaller for a real digest and signature, so the file is served as well, but
// it is not published on a branch.
nlohmann::json UpdateRig::CacheInstaller(const std::string& version, const std::string& branch) {
    nlohmann::json record = MakeInstaller({version, "installer of " + version, branch});
    const std::string name = "Korvat-Setup-" + version + ".exe";
    // Must be the same bytes as given to MakeInstaller, or the digest and signature in the record
    // would not fit the cached file.
    write_file(updates_dir() / name, "installer of " + version);
    return {{"version", version},
            {"branch", branch},
            {"file", name},
            {"sha256", record["sha256"]},
            {"signature", record["signature"]}};
}

std::vector<std::string> UpdateRig::Args(const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"--directory-url", server_->BaseUrl(), "--cacert", ca_file_.string(),
                                     "--data-dir",      (temp_.path() / "data").string(),
                                     "--update-keys",   keys_file_.string(),
                                     "--update-timings", "lookup=8000,connect=5000,read=3000,restart=100,watchdog=300",
                                     "--process-filter", "same-path"};
    // Added last, so that a test can repeat an option with a value of its own, as the first start
    // test does with --update-timings.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

std::filesystem::path UpdateRig::InstalledCopy() {
    if (!installed_copy_.empty()) return installed_copy_;
    const std::filesystem::path folder = temp_.path() / "app";
    std::filesystem::create_directories(folder);
    installed_copy_ = folder / "korvat-testkit-shell";
    const auto built = BuiltProgram("testkit/korvat-testkit-shell");
    std::error_code ec;
    // A hard link saves copying the program. It can fail, for instance across file systems, and
    // then a real copy is made.
    std::filesystem::create_hard_link(built, installed_copy_, ec);
    if (ec) std::filesystem::copy_file(built, installed_copy_);
    // An empty file is enough: its presence makes the runner count as an installed copy.
    write_file(folder / "uninstall.exe", "");
    return installed_copy_;
}

std::filesystem::path UpdateRig::Recorder() {
    const std::filesystem::path script = temp_.path() / "record-installer.sh";
    // "$*" joins the arguments with spaces into one line, and >> keeps the lines of earlier
    // starts.
    write_file(script, "#!/bin/sh\necho \"$*\" >> " + ShellQuote((temp_.path() / "installer-calls").string()) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

std::vector<std::string> UpdateRig::InstallerCalls() const {
    std::vector<std::string> calls;
    std::istringstream in(read_file(temp_.path() / "installer-calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
}

void UpdateRig::WriteState(const nlohmann::json& state) { write_file(updates_dir() / "update.json", state.dump(2)); }

nlohmann::json UpdateRig::ReadState() const {
    if (!std::filesystem::exists(updates_dir() / "update.json")) return nullptr;
    return nlohmann::json::parse(read_file(updates_dir() / "update.json"));
}

std::string UpdateRig::UpdateLog() const { return read_file(updates_dir() / "update.log"); }

// Goes through all the lines so far on every round, so a line that came before the call counts
// too, and `match` may see the same line many times. It is not called while there is no output at
// all.
bool WaitForLine(ShellRunner& shell, const std::function<bool(const nlohmann::json&)>& match, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : shell.Lines())
            if (match(line)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace korvat_test
