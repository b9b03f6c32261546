// Where the client mod's texts are trimmed of white space, Unicode's white space counts, not only
// ASCII blanks: the user folder's ini files, the published checksum and the version file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "modinstall/installed.h"
#include "modinstall/release.h"
#include "modinstall/user_folder.h"
#include "support/temp_folder.h"

namespace {

// Each constant is UTF-8 bytes, two or three per character, so a trim that tests single bytes for
// ASCII blanks would miss them. They are joined at run time because a hex escape takes every hex
// digit after it: "\xa0" written directly before "filesystem" would swallow the f.
const std::string kNoBreak = "\xc2\xa0";          // U+00A0
const std::string kEmSpace = "\xe2\x80\x83";      // U+2003
const std::string kIdeographic = "\xe3\x80\x80";  // U+3000

TEST(ModWhiteSpace, ini_lines_names_and_values_are_trimmed_of_unicode_white_space) {
    struct {
        const char* name;
        std::string text;
        // nullopt means no value is found, which differs from an empty string: a value of white
        // space alone has to read as absent.
        std::optional<std::string> value;
    } rows[] = {
        {"around the section, the name and the value",
         kIdeographic + "[" + kNoBreak + "filesystem" + kEmSpace + "]\n" + kEmSpace + "UserPath" + kNoBreak + "=" +
             kIdeographic + "\"C:\\u\"" + kNoBreak + "\r\n",
         std::string("C:\\u")},
        {"inside the quotes too", "[filesystem]\nUserPath=\"" + kEmSpace + "C:\\u" + kIdeographic + "\"\n",
         std::string("C:\\u")},
        {"a comment behind white space", "[filesystem]\n" + kNoBreak + "; UserPath=C:\\no\n", std::nullopt},
        {"a value of white space alone", "[filesystem]\nUserPath=" + kIdeographic + "\n", std::nullopt},
        {"white space inside stays", "[filesystem]\nUserPath=C:\\my" + kNoBreak + "games\n",
         std::string("C:\\my" + kNoBreak + "games")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(modinstall::read_ini_value(row.text, "filesystem", "UserPath"), row.value) << row.name;
}

TEST(ModWhiteSpace, the_published_checksum_and_the_version_file_are_trimmed_of_unicode_white_space) {
    const std::string digest(64, 'a');
    modinstall::ModRelease release;
    release.sha256 = kIdeographic + digest + kNoBreak;
    EXPECT_TRUE(modinstall::check_release(release).ok());
    // Both checksums are 69 bytes untrimmed (3 + 64 + 2 above, 3 + 63 + 3 here), so only the
    // length after trimming tells them apart.
    release.sha256 = kEmSpace + std::string(63, 'a') + kEmSpace;
    EXPECT_FALSE(modinstall::check_release(release).ok());

    // The capital A digits also show that the comparison ignores case; the 63-digit one below must
    // still differ.
    EXPECT_FALSE(modinstall::hash_differs(digest, kEmSpace + std::string(64, 'A') + kIdeographic));
    EXPECT_TRUE(modinstall::hash_differs(digest, kEmSpace + std::string(63, 'A') + kIdeographic));

    korvat_test::TempFolder temp;
    const auto archive = temp.path() / "Korvat.zip";
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read back.
    std::ofstream(modinstall::version_file_path(archive), std::ios::binary) << kNoBreak + "1.2.0" + kIdeographic + "\n";
    EXPECT_EQ(modinstall::read_installed_version(archive), "1.2.0");
    // Opening for output truncates the file, so no 1.2.0 is left to be found.
    std::ofstream(modinstall::version_file_path(archive), std::ios::binary) << kEmSpace + kIdeographic + "\n";
    EXPECT_EQ(modinstall::read_installed_version(archive), std::nullopt);
}

}  // namespace
