// A machine of the test's own: HOME, the XDG folders and the registry store file point into a
// temporary folder, and the core's log lines are captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/file.h"
#include "base/end.h"
#include "base/options.h"
#include "support/temp_folder.h"
#include "platform/known_folders.h"

namespace korvat_test {

namespace fs = std::filesystem;

inline std::mutex g_lines_mutex;
inline std::vector<std::string> g_lines;

inline void CaptureLine(const char* line) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(line);
}

inline void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadText(const fs::path& path) {
    std::string content;
    platform::ReadWholeFile(path, content);
    return content;
}

// A game installation and a user folder under `root`, as the options of a run that must find
// the game without looking at the machine's own.
inline std::vector<std::string> TestGameArguments(const fs::path& root) {
    WriteText(root / "game" / "integrity.json", "{\"version\":\"0.32.1.0\"}");
    fs::create_directories(root / "user");
    return {"--game-dir", (root / "game").string(), "--user-path", (root / "user").string()};
}

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "KORVAT_REGISTRY_FILE", "LOCALAPPDATA",
                                 "USERPROFILE", "APPDATA"}) {
            const char* v = std::getenv(name);
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        platform::SetEnvironment("XDG_DATA_HOME", std::nullopt);
        platform::SetEnvironment("XDG_CONFIG_HOME", std::nullopt);
        platform::SetEnvironment("LOCALAPPDATA", std::nullopt);
        platform::SetEnvironment("USERPROFILE", std::nullopt);
        platform::SetEnvironment("APPDATA", std::nullopt);
        NewMachine("machine");
        Core::SetSinks(nullptr, CaptureLine);
    }

    // A fresh home folder and registry store, empty options and end state, no captured lines.
    void NewMachine(const std::string& name) {
        home = temp.path() / name / "home";
        data = home / ".local" / "share";
        fs::create_directories(data);
        registry_file = temp.path() / name / "registry.json";
        platform::SetEnvironment("HOME", home.string());
        platform::SetEnvironment("KORVAT_REGISTRY_FILE", registry_file.string());
        Core::ResetOptions();
        Core::ResetEndState();
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        g_lines.clear();
    }

    void TearDown() override {
        Core::SetSinks(nullptr, nullptr);
        platform::SetFaultHook({});
        for (const auto& [name, value] : saved_) {
            if (value) {
                platform::SetEnvironment(name.c_str(), *value);
            } else {
                platform::SetEnvironment(name.c_str(), std::nullopt);
            }
        }
    }

    // Lines whose text contains `part`.
    static std::vector<std::string> LinesWith(const std::string& part) {
        std::lock_guard<std::mutex> lock(g_lines_mutex);
        std::vector<std::string> out;
        for (const auto& l : g_lines) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }

    // A registry store holding `values`: {hive: {key: {name: text}}}.
    void SetRegistry(const nlohmann::json& store) const { WriteText(registry_file, store.dump()); }

    // A folder that holds the game (its integrity.json).
    fs::path MakeGame(const fs::path& folder) const {
        WriteText(folder / "integrity.json", "{\"version\":\"0.32.1.0\"}");
        return folder;
    }

    TempFolder temp;
    fs::path home;
    fs::path data;  // the local application data folder
    fs::path registry_file;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace korvat_test
