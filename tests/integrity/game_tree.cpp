/*
 * Builds a small game installation on disk and has outside tools describe it, so the code under
 * test is measured against answers it did not compute. The constructor works in a fixed order:
 * files and archive first, then integrity.json over them, then the reference text, which also
 * covers integrity.json. That text is kept in memory and is compressed or parsed only on request.
 * Later calls to Write or WriteArchive change the tree but not the kept text, so a test can alter
 * the game and still compare it with the state first built.
 */
#include "integrity/game_tree.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/command_output.h"

namespace fs = std::filesystem;
using korvat_test::CommandOutput;
using korvat_test::ShellQuote;

namespace integrity_test {
namespace {

// Reads in binary so that size and digest are those of the bytes on disk. A file that can't be
// opened gives an empty string.
std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string XxhHex(const std::string& data) {
    // Room for 16 digits and the closing null. The cast below fits the value to %llx on platforms
    // where a 64-bit integer is an unsigned long.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(XXH64(data.data(), data.size(), 0)));
    return buf;
}

}  // namespace

std::map<std::string, std::string> GameTree::ArchiveMembers() {
    // Member names must hold no blanks, because the constructor reads them back from unzip's
    // listing as single words.
    return {{"a.txt", "alpha"}, {"b.txt", "bravo bravo"}, {"dir/c.txt", "charlie"}};
}

void GameTree::Write(const std::string& relative, const std::string& content) const {
    const fs::path p = game_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

void GameTree::WriteArchive(const std::map<std::string, std::string>& members) const {
    // Staging lies beside the game folder, not in it, so its loose copies don't end up in the
    // lists made from the game tree.
    const fs::path staging = tmp_.path() / "staging";
    fs::remove_all(staging);
    std::string names;
    for (const auto& [name, content] : members) {
        fs::create_directories((staging / name).parent_path());
        std::ofstream(staging / name, std::ios::binary) << content;
        names += " " + ShellQuote(name);
    }
    const fs::path zip = game_ / "content" / "vehicles.zip";
    fs::create_directories(zip.parent_path());
    // The zip tool adds to an archive that already exists, so members left out of the new set
    // would survive without this.
    fs::remove(zip);
    int code = 0;
    // Changing into staging makes the member names relative. -0 stores without compression and -X
    // leaves out extra file attributes; the && makes a failed cd show in the exit code too.
    CommandOutput("cd " + ShellQuote(staging.string()) + " && zip -q -0 -X " + ShellQuote(zip.string()) + names, &code);
    EXPECT_EQ(code, 0) << "zip failed";
}

GameTree::GameTree() {
    game_ = tmp_.path() / "BeamNG.drive";
    cache_ = tmp_.path() / "cache";
    user_ = tmp_.path() / "user";
    fs::create_directories(cache_);
    fs::create_directories(user_);
    Write("lua/ge/main.lua", "print('main')\n");
    Write("lua/common/util.lua", "return {}\n");
    Write("ui/app.js", "console.log(1)\n");
    Write("ui/index.html", "<html></html>\n");
    Write("scripts/init.cs", "exec();\n");
    Write("art/big.dds", std::string(4096, 'd'));
    Write("bin64/BeamNG.drive.x64.exe", "MZ-game");
    Write("bin64/engine.dll", "MZ-engine");
    Write("BeamNG.drive.exe", "MZ-stub");
    WriteArchive(ArchiveMembers());

    // The game's own list, written before the manifest so the manifest lists it too.
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(game_)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    // Directory iteration has no set order; sorting makes the lists the same on each run.
    std::sort(files.begin(), files.end());
    nlohmann::json data = nlohmann::json::array();
    for (const auto& f : files) {
        const std::string content = ReadAll(f);
        // Names here begin with a slash, as in "/ui/app.js", while the reference list further down
        // writes the same file as "ui/app.js".
        data.push_back({"/" + f.lexically_relative(game_).generic_string(), content.size(), XxhHex(content)});
    }
    // An entry for a file that the tree does not hold.
    data.push_back({"/startup.ini", 10, "0000000000000000"});
    Write("integrity.json", nlohmann::json{{"buildinfo", "0.32.1.0.12345"}, {"integritydata", data}}.dump());
    // Added only after it is written: integrity.json can't list its own digest, but the reference
    // does list it.
    files.push_back(game_ / "integrity.json");

    std::string quoted;
    for (const auto& f : files) quoted += " " + ShellQuote(f.string());
    std::istringstream sums(CommandOutput("sha256sum" + quoted));
    nlohmann::json root = nlohmann::json::array();
    for (const auto& f : files) {
        std::string sha, name;
        // One digest and one path per file, in the order they were passed. The path is read only
        // to step over it, and one with a blank in it would shift all the reads after it.
        sums >> sha >> name;
        root.push_back({f.lexically_relative(game_).generic_string(), fs::file_size(f), sha});
    }
    // Member CRC-32 as unzip reports them.
    nlohmann::json members = nlohmann::json::array();
    std::istringstream listing(CommandOutput("unzip -v " + ShellQuote((game_ / "content" / "vehicles.zip").string())));
    std::string line;
    while (std::getline(listing, line)) {
        std::istringstream cols(line);
        std::string length, method, size, ratio, date, time, crc, name;
        if (!(cols >> length >> method >> size >> ratio >> date >> time >> crc >> name)) continue;
        // Titles and rulings also have eight columns and get past the test above, but their second
        // column is not "Stored". The archive and totals lines already fell out for having too few
        // columns.
        if (method != "Stored" || crc.size() != 8) continue;
        members.push_back({name, std::stoull(length), crc});
    }
    // Catches a listing in another layout, which would otherwise leave the reference short of
    // members without a word.
    EXPECT_EQ(members.size(), ArchiveMembers().size());
    reference_json_ = nlohmann::json{{"format", 2},
                                     {"game", "BeamNG.drive"},
                                     {"build", 12345},
                                     {"root", root},
                                     {"root_complete", true},
                                     {"archives", {{"content/vehicles.zip", members}}},
                                     {"volatile", {"*.log", "settings/"}}}
                          .dump();
}

std::string GameTree::ReferenceBytes(bool stated_size) const {
    const fs::path json = tmp_.path() / "reference.json";
    std::ofstream(json, std::ios::binary | std::ios::trunc) << reference_json_;
    const std::string q = ShellQuote(json.string());
    // Given a file, zstd knows the length and writes it into the frame header; fed through a pipe
    // it can't know it in advance, so the frame carries no content size.
    return CommandOutput(stated_size ? "zstd -q -c " + q : "cat " + q + " | zstd -q -c -");
}

Integrity::Manifest GameTree::Reference(bool stated_size) const {
    Integrity::Manifest m;
    std::string error;
    // A failed parse is reported with its reason, but the manifest is still returned as the parser
    // left it.
    EXPECT_TRUE(Integrity::ParseManifest(ReferenceBytes(stated_size), m, error)) << error;
    return m;
}

}  // namespace integrity_test
