// What the client-mod tests share: a data folder of their own (the game's user folder is its
// default below it), the directory double over TLS, a release key made with minisign at test
// time, archives made with zip and signed with minisign, and korvat-testkit-shell started
// against all of them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sockets.h"
#include "base/net.h"
#include "support/command_output.h"
#include "support/shell_runner.h"
#include "support/temp_folder.h"
#include "support/test_ca_trust.h"
#include "testkit/directory_server.h"

namespace korvat_test {

namespace fs = std::filesystem;

inline std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// sha256sum's answer for a file.
inline std::string Sha256Sum(const fs::path& path) {
    return CommandOutput("sha256sum " + ShellQuote(path.string())).substr(0, 64);
}

class ModTest : public ::testing::Test {
protected:
    void SetUp() override {
        data = temp.path() / "data";
        fs::create_directories(data);
        ca_file = temp.path() / "ca.pem";
        testsupport::TrustedTestCa().WriteCertificate(ca_file);
        directory = std::make_unique<testkit::DirectoryServer>(testsupport::TrustedTestCa());
        keys_file = temp.path() / "update-keys.pub";
        const std::string release_key = MakeKey("release");
        const std::string other_key = MakeKey("other");
        WriteBytes(keys_file, "# test keys\nrelease " + release_key + "\nbeta " + release_key + "\nbeta " + other_key + "\n");
    }

    // A minisign key pair in the temporary folder; answers the public key line.
    std::string MakeKey(const std::string& name) {
        const fs::path pub = temp.path() / (name + ".pub");
        const fs::path sec = temp.path() / (name + ".key");
        int code = -1;
        CommandOutput("minisign -G -W -p " + ShellQuote(pub.string()) + " -s " + ShellQuote(sec.string()) +
                          " >/dev/null 2>&1",
                      &code);
        EXPECT_EQ(code, 0) << "minisign -G failed";
        const std::string text = ReadBytes(pub);
        std::string line = text.substr(text.find('\n') + 1);
        return line.substr(0, line.find('\n'));
    }

    // A real archive made by zip, holding one script that names the version.
    std::string MakeZip(const std::string& version) {
        const fs::path staging = temp.path() / ("zip-" + version);
        WriteBytes(staging / "scripts" / "korvat" / "modScript.lua", "-- Korvat client mod " + version + "\n");
        const fs::path out = temp.path() / ("Korvat-" + version + ".zip");
        int code = -1;
        CommandOutput("cd " + ShellQuote(staging.string()) + " && zip -q -r -X " + ShellQuote(out.string()) + " .", &code);
        EXPECT_EQ(code, 0) << "zip failed";
        return ReadBytes(out);
    }

    // The minisign signature of `bytes` with the named key and a trusted comment of TAB-separated
    // pieces.
    std::string Sign(const std::string& bytes, const std::string& comment, const std::string& key = "release") {
        const fs::path file = temp.path() / "to-sign.bin";
        const fs::path sig = temp.path() / "to-sign.minisig";
        WriteBytes(file, bytes);
        int code = -1;
        CommandOutput("minisign -S -s " + ShellQuote((temp.path() / (key + ".key")).string()) + " -m " +
                          ShellQuote(file.string()) + " -x " + ShellQuote(sig.string()) + " -t " + ShellQuote(comment) +
                          " >/dev/null 2>&1",
                      &code);
        EXPECT_EQ(code, 0) << "minisign -S failed";
        return ReadBytes(sig);
    }

    static std::string Comment(const std::string& version, const std::string& branch = "release",
                               const std::string& file = "Korvat.zip") {
        return "timestamp:1766000000\tkind:mod\tversion:" + version + "\tbranch:" + branch + "\tfile:" + file;
    }

    // A release of `version` signed for what it is, published on `branch`.
    testkit::ModReleaseFile Release(const std::string& version, const std::string& branch = "release") {
        testkit::ModReleaseFile r;
        r.version = version;
        r.content = MakeZip(version);
        r.signature = Sign(r.content, Comment(version, branch));
        return r;
    }

    void TearDown() override {
        if (refusing_ != Net::kInvalidSocket) Net::CloseSocket(refusing_);
    }

    // From now on the shell is sent to an address that refuses every connect: a port bound
    // without listening, which stays bound so no other test's server can take it meanwhile.
    void MakeDirectoryUnreachable() {
        refusing_ = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
        ASSERT_TRUE(platform::Bind(refusing_, platform::LoopbackV4(0)));
        directory_url = "https://127.0.0.1:" + std::to_string(Net::LocalPort(refusing_));
    }

    std::vector<std::string> ShellArguments() const {
        return {"--directory-url", directory_url.empty() ? directory->BaseUrl() : directory_url, "--cacert", ca_file.string(), "--data-dir", data.string(),
                "--update-keys", keys_file.string()};
    }

    // The default user folder below the data folder, and the client mod's files in it.
    fs::path UserDir() const { return data / "BeamNG" / "BeamNG.drive"; }
    fs::path ModFolder() const { return UserDir() / "current" / "mods" / "multiplayer"; }
    fs::path Archive() const { return ModFolder() / "Korvat.zip"; }
    fs::path VersionFile() const { return ModFolder() / "Korvat.zip.version"; }
    fs::path PartFile() const { return ModFolder() / "Korvat.zip.part"; }
    fs::path DevCopy() const { return UserDir() / "current" / "mods" / "unpacked" / "korvat"; }

    // One command through its own runner: the answer line and the events it printed.
    struct Run {
        nlohmann::json answer;
        std::vector<nlohmann::json> events;
        std::string out;
    };
    Run Command(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
        ShellRunner shell(ShellArguments());
        EXPECT_TRUE(shell.started());
        shell.Send(1, cmd, args);
        Run run;
        run.answer = shell.Answer(1);
        EXPECT_EQ(shell.Finish(), 0);
        for (const auto& e : shell.Events())
            if (e["event"] == "mod-progress") run.events.push_back(e["payload"]);
        run.out = shell.Stdout() + shell.Stderr();
        return run;
    }

    static std::vector<std::string> Phases(const Run& run) {
        std::vector<std::string> phases;
        for (const auto& e : run.events) phases.push_back(e["phase"].get<std::string>());
        return phases;
    }

    TempFolder temp;
    fs::path data;
    fs::path ca_file;
    fs::path keys_file;
    std::unique_ptr<testkit::DirectoryServer> directory;
    std::string directory_url;  // when set, in place of the double's

private:
    Net::Socket refusing_ = Net::kInvalidSocket;
};

}  // namespace korvat_test
