// The shell's modules are layers too, over the foundation and the core's public interface, with
// the desktop layer over them: each file includes only its own module, the modules on the lines
// below its own (the README's layout section draws the same lines), common/, platform/ and
// core/include. A new include that reaches up or across fails here, naming the file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "layout/tree_layers.h"

namespace {

namespace fs = std::filesystem;

// Known crossings, which may only shrink: a file listed here that no longer crosses must leave
// the list, so that it cannot cover a new one.
const std::set<std::string> kKnownCrossings = {};

int LineOf(const std::string& module) { return layout_test::ShellLayer(module).rank; }

// The quoted path of an include line, empty for any other line.
std::string IncludedPath(const std::string& line) {
    const std::string prefix = "#include \"";
    if (line.rfind(prefix, 0) != 0) return {};
    const auto end = line.find('"', prefix.size());
    return end == std::string::npos ? std::string() : line.substr(prefix.size(), end - prefix.size());
}

// Calls `visit(number, line, path, top)` for each include line of `file` whose path names a folder.
template <class Visit>
void ForEachFolderInclude(const fs::path& file, Visit visit) {
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string path = IncludedPath(line);
        const auto slash = path.find('/');
        if (slash != std::string::npos) visit(number, line, path, path.substr(0, slash));
    }
}

std::vector<fs::path> SourcesUnder(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string extension = entry.path().extension().string();
        if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h")) files.push_back(entry.path());
    }
    return files;
}

TEST(ShellLayers, every_shell_module_has_a_line) {
    const fs::path shell = fs::path(KORVAT_SOURCE_DIR) / "shell";
    for (const auto& entry : fs::directory_iterator(shell)) {
        if (!entry.is_directory()) continue;
        EXPECT_NE(LineOf(entry.path().filename().string()), -1)
            << "shell/" << entry.path().filename().string() << " has no line in the shell's layers";
    }
}

TEST(ShellLayers, no_shell_file_includes_a_module_on_its_own_line_or_above_and_none_includes_the_desktop) {
    const fs::path source(KORVAT_SOURCE_DIR);
    const fs::path shell = source / "shell";
    std::set<std::string> crossings;
    int files = 0;
    for (const fs::path& file : SourcesUnder(shell)) {
        ++files;
        const std::string module = file.lexically_relative(shell).begin()->string();
        const std::string name = fs::relative(file, source).generic_string();
        ForEachFolderInclude(file, [&](int number, const std::string& line, const std::string& path,
                                       const std::string& top) {
            EXPECT_NE(top, "desktop") << name << ":" << number << " includes the desktop layer above the shell";
            // The shell's own module, when the path names one; the core's public headers and the
            // foundation are below every module.
            if (!fs::exists(shell / path) || top == module || LineOf(top) < LineOf(module)) return;
            const std::string crossing = name + " -> " + path;
            if (kKnownCrossings.count(crossing)) {
                crossings.insert(crossing);
                return;
            }
            ADD_FAILURE() << name << ":" << number << " reaches up or across: " << line;
        });
    }
    for (const std::string& known : kKnownCrossings)
        EXPECT_TRUE(crossings.count(known)) << known << " no longer crosses: take it off the list";
    EXPECT_GT(files, 100);
}

TEST(ShellLayers, the_foundation_includes_nothing_above_it) {
    const fs::path source(KORVAT_SOURCE_DIR);
    if (!fs::exists(source / "common")) GTEST_SKIP() << "no common/ yet";
    for (const fs::path& file : SourcesUnder(source / "common")) {
        ForEachFolderInclude(file, [&](int number, const std::string& line, const std::string&, const std::string& top) {
            EXPECT_TRUE(top == "common" || top == "platform")
                << fs::relative(file, source).generic_string() << ":" << number << " reaches above the foundation: " << line;
        });
    }
}

}  // namespace
