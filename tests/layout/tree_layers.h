// The layers of the whole tree, bottom first, as the README's layout section draws them: the
// include checks and the symbol check read the same table.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace layout_test {

// The core's folders, bottom first.
inline const std::vector<std::string> kCoreLayers = {"base",     "link",      "content", "directory",
                                                     "game",     "integrity", "session"};

// The shell's modules, bottom first, a line each; modules on one line do not include each other.
inline const std::vector<std::vector<std::string>> kShellLines = {
    {"lib"},
    {"config", "directory", "game", "game_window", "session", "dispatch"},
    {"assets", "update", "content", "discord"},
    {"modinstall", "entry"},
    {"tray", "shell_commands"},
    {"setup"},
};

struct Layer {
    std::string name;  // "platform", "common", "core/link", "desktop", ...
    int rank = -1;     // higher stands above; -1: not in the table
};

inline Layer CoreLayer(const std::string& folder) {
    for (std::size_t i = 0; i < kCoreLayers.size(); ++i)
        if (kCoreLayers[i] == folder) return {"core/" + folder, 2 + static_cast<int>(i)};
    return {"core/" + folder, -1};
}

// The shell's modules stand over the core's layers, the desktop layer over them.
inline Layer ShellLayer(const std::string& module) {
    const int first = 2 + static_cast<int>(kCoreLayers.size());
    for (std::size_t i = 0; i < kShellLines.size(); ++i)
        for (const auto& m : kShellLines[i])
            if (m == module) return {"shell/" + module, first + static_cast<int>(i)};
    return {"shell/" + module, -1};
}

inline Layer DesktopLayer() {
    return {"desktop", 2 + static_cast<int>(kCoreLayers.size() + kShellLines.size())};
}

// Whether code of `user` may refer to code of `owner`: the owner stands below it or is the same.
inline bool MayUse(const Layer& user, const Layer& owner) { return owner.rank <= user.rank; }

// The layer of an object that this build made for one of the tree's libraries, by the folder
// CMake put it in (core/CMakeFiles/korvat_core.dir/link/frame.cpp.o is core/link); nullptr-like
// (rank -1) for any other object (the tests', the test kit's, a program's).
inline Layer LayerOfObject(const std::filesystem::path& binary_dir, const std::filesystem::path& object) {
    const std::filesystem::path relative = object.lexically_relative(binary_dir);
    std::vector<std::string> parts;
    for (const auto& part : relative) parts.push_back(part.string());
    if (parts.size() < 4 || parts[1] != "CMakeFiles") return {};
    const std::string& target = parts[2];
    if (parts[0] == "platform" && target == "korvat_platform.dir") return {"platform", 0};
    if (parts[0] == "common" && target == "korvat_common.dir") return {"common", 1};
    if (parts[0] == "core" && target == "korvat_core.dir" && parts.size() >= 5) return CoreLayer(parts[3]);
    // The front end's generated table and the path hash shared with the packer are the assets'.
    if (parts[0] == "shell" && target == "korvat_asset_hash.dir") return ShellLayer("assets");
    if (parts[0] == "shell" && target == "korvat_shell.dir" && parts.size() >= 5)
        return ShellLayer(parts[3] == "generated" ? "assets" : parts[3]);
    if (parts[0] == "desktop" && target == "korvat_desktop.dir") return DesktopLayer();
    return {};
}

// Every object of the tree's libraries in this build, with its layer.
inline std::map<std::string, Layer> BuiltObjects(const std::filesystem::path& binary_dir) {
    std::map<std::string, Layer> objects;
    for (const char* top : {"platform", "common", "core", "shell", "desktop"}) {
        if (!std::filesystem::exists(binary_dir / top / "CMakeFiles")) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(binary_dir / top / "CMakeFiles")) {
            if (!entry.is_regular_file() || entry.path().extension() != ".o") continue;
            const Layer layer = LayerOfObject(binary_dir, entry.path());
            if (layer.rank >= 0) objects.emplace(entry.path().string(), layer);
        }
    }
    return objects;
}

}  // namespace layout_test
