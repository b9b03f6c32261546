// The shell reaches the core through the core's public headers alone (core/include): every
// header a shell or desktop file names is the shell's own, the foundation's (common/), the
// platform's or the core's public one, never one of the core's internal folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The header of an include line in quotes ("link/frame.h"), empty for any other line.
std::string QuotedHeader(const std::string& line) {
    const std::string prefix = "#include \"";
    if (line.rfind(prefix, 0) != 0) return {};
    const auto end = line.find('"', prefix.size());
    return end == std::string::npos ? std::string() : line.substr(prefix.size(), end - prefix.size());
}

TEST(Boundary, the_shell_includes_no_header_of_the_core_outside_its_public_folder) {
    const fs::path source(KORVAT_SOURCE_DIR);
    // Where the shell's includes may resolve; a header found in none of them (a generated one)
    // is no core header either.
    const fs::path allowed[] = {source / "shell", source / "desktop", source / "desktop" / "include",
                                source / "common" / "include", source / "platform" / "include",
                                source / "core" / "include"};
    int files = 0;
    for (const char* folder : {"shell", "desktop"}) {
        for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
            const std::string extension = entry.path().extension().string();
            if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
            // The desktop program's test build may reach inside, as every test does.
            if (entry.path().parent_path().filename() == "testkit") continue;
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number) {
                const std::string header = QuotedHeader(line);
                if (header.empty() || fs::exists(entry.path().parent_path() / header)) continue;
                bool resolved = false;
                for (const fs::path& base : allowed) resolved = resolved || fs::exists(base / header);
                EXPECT_TRUE(resolved || !fs::exists(source / "core" / header))
                    << fs::relative(entry.path(), source).string() << ":" << number
                    << " includes a header of the core's internals: " << line;
            }
        }
    }
    // A wrong source folder would find no file at all and prove nothing.
    EXPECT_GT(files, 100);
}

}  // namespace
