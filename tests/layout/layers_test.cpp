// The core's folders are layers: each includes only the folders below it, so the flow of a run
// reads from the bottom up. A new include that reaches up fails here, naming the file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "layout/tree_layers.h"

namespace {

using layout_test::kCoreLayers;

int RankOf(const std::string& folder) {
    for (std::size_t i = 0; i < kCoreLayers.size(); ++i)
        if (kCoreLayers[i] == folder) return static_cast<int>(i);
    return -1;
}

// The core folder an include line names ("link/frame.h" -> "link"), empty for any other line.
std::string IncludedFolder(const std::string& line) {
    const std::string prefix = "#include \"";
    if (line.rfind(prefix, 0) != 0) return {};
    const auto slash = line.find('/', prefix.size());
    if (slash == std::string::npos) return {};
    return line.substr(prefix.size(), slash - prefix.size());
}

TEST(CoreLayers, every_core_folder_is_a_layer_and_the_core_has_no_other_folder) {
    const std::filesystem::path core = std::filesystem::path(KORVAT_SOURCE_DIR) / "core";
    for (const auto& entry : std::filesystem::directory_iterator(core)) {
        if (!entry.is_directory()) continue;
        const std::string name = entry.path().filename().string();
        if (name == "include") continue;
        EXPECT_NE(RankOf(name), -1) << "core/" << name << " has no place in the layer order";
    }
}

TEST(CoreLayers, no_core_file_includes_a_folder_above_its_own) {
    const std::filesystem::path core = std::filesystem::path(KORVAT_SOURCE_DIR) / "core";
    int files = 0;
    for (const std::string& layer : kCoreLayers) {
        for (const auto& entry : std::filesystem::directory_iterator(core / layer)) {
            std::ifstream in(entry.path());
            ++files;
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const int rank = RankOf(IncludedFolder(line));
                EXPECT_LE(rank, RankOf(layer)) << "core/" << layer << "/" << entry.path().filename().string() << ":"
                                               << number << " reaches up: " << line;
            }
        }
    }
    // A wrong source folder would find no file at all and prove nothing.
    EXPECT_GT(files, 100);
}

}  // namespace
