// Whole runs of korvat-launcher in which a file that the run reads is not a regular file: a
// FIFO that nobody writes to, a link to /dev/zero, a folder (and, for some, a file over its
// reader's cap or one that is not JSON). Each run says so in its own line
// and goes on without the file (or ends as it would without it), and a stop still ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/path_text.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "testkit/child_process.h"
#include "support/machine_fixture.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using korvat_test::ChildProcess;

constexpr int kLimitMs = 30000;
const std::string kError = "Error  \xE2\x80\xBA ";

// Whether `log` has a line that starts with `start` (after its time and tag) and ends with `end`.
bool HasLine(const std::string& log, const std::string& start, const std::string& end) {
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto at = line.find(start);
        if (at != std::string::npos && line.size() >= at + start.size() + end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0)
            return true;
    }
    return false;
}

// The environment of the runs, put back at the end: the local data folder (the game's ini and
// default user folder) and the registry store are the run's own.
class EnvironmentOfRuns {
public:
    EnvironmentOfRuns() {
        for (const char* name : {"XDG_DATA_HOME", "KORVAT_REGISTRY_FILE"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvironmentOfRuns() {
        for (const auto& [name, value] : saved_) platform::SetEnvironment(name, value);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

enum class Kind { Fifo, LinkToZero, Folder, Oversized, NotJson };
constexpr Kind kNotRegular[] = {Kind::Fifo, Kind::LinkToZero, Kind::Folder};

struct Row {
    std::string name;
    fs::path file;                  // relative to the run's data folder
    std::vector<std::string> args;  // beyond the data folder, the port and --no-launch
    std::vector<std::string> left_out;  // of the game's options
    std::string start;              // the run's line about the file: its beginning ...
    std::string end;                // ... and its end (the run's fall-back)
    int code = 130;                 // 130: the run goes on and a stop ends it; else its own end
    std::vector<Kind> kinds{std::begin(kNotRegular), std::end(kNotRegular)};
};

struct RowRun {
    const Row* row;
    Kind kind;
    korvat_test::TempFolder data;
    ChildProcess child;
};

void MakeUnusual(const fs::path& path, Kind kind) {
    std::error_code ec;
    fs::remove_all(path, ec);
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Kind::Fifo: ASSERT_EQ(platform::MakeNamedPipe(path), 0); break;
        case Kind::LinkToZero: fs::create_symlink("/dev/zero", path); break;
        case Kind::Folder: fs::create_directories(path); break;
        case Kind::Oversized:
            // Sparse: one byte over the cap costs no disk.
            korvat_test::WriteText(path, "{}");
            fs::resize_file(path, platform::kMaxRegistryStoreBytes + 1);
            break;
        case Kind::NotJson: korvat_test::WriteText(path, "{\"HKEY_CURRENT_USER\": "); break;
    }
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Fifo: return "a FIFO";
        case Kind::LinkToZero: return "a link to /dev/zero";
        case Kind::Folder: return "a folder";
        case Kind::Oversized: return "a file over the cap";
        case Kind::NotJson: return "a file that is not JSON";
    }
    return "";
}

TEST(LauncherFiles, a_file_the_run_reads_that_is_a_fifo_a_device_or_a_folder_neither_holds_nor_fills_the_run) {
    EnvironmentOfRuns environment;
    const std::string not_found = "BeamNG.drive was not found.";
    // Paths under "@" are the run's data folder; every run has its game folder (with a list of
    // no files) and user folder there, named on its command line unless a row leaves them out.
    const std::vector<Row> rows = {
        {"launcher.log", "logs/launcher.log", {}, {}, "Could not create the log file @logs/launcher.log", ""},
        {"the game's integrity.json", "game/integrity.json", {"--verify-game", "size"}, {},
         "@game/integrity.json cannot be read: ", "; the game's files are not verified"},
        {"the user folder's mods/db.json", "user/current/mods/db.json", {}, {},
         "@user/current/mods/db.json cannot be read: ", "; the client mod is not switched on in it"},
        {"the game's startup.ini", "game/startup.ini", {}, {"--user-path"}, "@game/startup.ini cannot be read: ",
         "; looking for the user folder in the next place"},
        {"game_integrity_cache.json", "cache/game_integrity_cache.json", {"--verify-game", "full"}, {},
         "@cache/game_integrity_cache.json cannot be read: ", "; every file is hashed as if there were no cache"},
        {"the game's BeamNG.Drive.ini", "local/BeamNG/BeamNG.Drive.ini", {}, {"--game-dir"},
         "@local/BeamNG/BeamNG.Drive.ini cannot be read: ", "; looking for the game in the registry and Steam", 4},
        // The registry's stand-in is the platform's own: the search goes on without it, and
        // ends with the game not found.
        {"registry.json",
         "registry.json",
         {},
         {"--game-dir"},
         "@registry.json cannot be read: ",
         "; the game search goes on without the registry",
         4,
         {Kind::Fifo, Kind::LinkToZero, Kind::Folder, Kind::Oversized, Kind::NotJson}},
    };
    std::vector<std::unique_ptr<RowRun>> runs;
    for (const auto& row : rows) {
        for (const Kind kind : row.kinds) {
            auto run = std::make_unique<RowRun>();
            run->row = &row;
            run->kind = kind;
            const fs::path data = run->data.path();
            std::vector<std::string> args{"--data-dir", data.string(), "--no-launch", "--port",
                                          std::to_string(korvat_test::FreePortPair())};
            const auto game = korvat_test::TestGameArguments(data);
            korvat_test::WriteText(data / "game" / "integrity.json",
                                   R"({"version":"0.32.1.0","buildinfo":"0.32.1.0","integritydata":[]})");
            for (std::size_t i = 0; i + 1 < game.size(); i += 2) {
                if (std::find(row.left_out.begin(), row.left_out.end(), game[i]) == row.left_out.end())
                    args.insert(args.end(), {game[i], game[i + 1]});
            }
            args.insert(args.end(), row.args.begin(), row.args.end());
            MakeUnusual(data / row.file, kind);
            platform::SetEnvironment("XDG_DATA_HOME", (data / "local").string());
            platform::SetEnvironment("KORVAT_REGISTRY_FILE", (data / "registry.json").string());
            ASSERT_TRUE(run->child.Start(korvat_test::BuiltProgram("cli/korvat-launcher"), args));
            runs.push_back(std::move(run));
        }
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->row->name + " as " + KindName(run->kind));
        std::string start = run->row->start;
        if (const auto at = start.find('@'); at != std::string::npos)
            start.replace(at, 1, PathText(run->data.path()) + "/");
        ChildProcess& child = run->child;
        if (run->row->code == 130) {
            // The line, then the run that goes on without the file, which a stop ends.
            EXPECT_TRUE(child.WaitForStderr(start, kLimitMs)) << child.Stderr();
            EXPECT_TRUE(child.WaitForStdout("Waiting for the game to finish loading", kLimitMs)) << child.Stderr();
            child.Signal(platform::ProcessSignal::Terminate);
        }
        EXPECT_EQ(child.Wait(kLimitMs), run->row->code) << child.Stderr();
        EXPECT_TRUE(HasLine(child.Stderr(), kError + start, run->row->end)) << child.Stderr();
        if (run->row->code == 4) {
            EXPECT_TRUE(HasLine(child.Stderr(), kError + not_found, "")) << child.Stderr();
        }
    }
}

}  // namespace
