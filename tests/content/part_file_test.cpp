// The ".part" file of a download: a resume goes on only from the partial file whose bytes seeded
// the digest, and what is not a regular file at its name is a failed write, never a wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "content/part_file.h"
#include "platform/file.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(PartFile, a_resume_goes_on_only_from_the_partial_file_that_seeded_the_digest) {
    korvat_test::TempFolder t;
    const fs::path part = t.path() / "mod.zip.part";
    struct {
        const char* name;
        std::function<void()> change;  // what happens between the seeding and the open
        bool opens;
    } cases[] = {
        {"unchanged", [] {}, true},
        {"gone", [&] { fs::remove(part); }, false},
        {"shorter", [&] { fs::resize_file(part, 4); }, false},
        {"longer", [&] { fs::resize_file(part, 16); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(platform::WriteFileAtomically(part, "0123456789"), 0);
        auto digest = ContentSync::NewSha256();
        std::uint64_t offset = 0;
        ContentSync::SeedResume(part, 100, digest, offset);
        ASSERT_EQ(offset, 10u);
        c.change();
        ContentSync::PartFile sink(part, digest);
        EXPECT_EQ(sink.Open(offset), c.opens);
        EXPECT_EQ(sink.write_failed(), !c.opens);
        if (!c.opens) continue;
        EXPECT_TRUE(sink.Write("abc", 3));
        sink.Close();
        std::string content;
        EXPECT_EQ(platform::ReadRegularFile(part, 100, content), 0);
        EXPECT_EQ(content, "0123456789abc");
    }
}

TEST(PartFile, a_folder_at_the_name_is_a_failed_write) {
    korvat_test::TempFolder t;
    const fs::path part = t.path() / "mod.zip.part";
    fs::create_directories(part);
    auto digest = ContentSync::NewSha256();
    ContentSync::PartFile sink(part, digest);
    EXPECT_FALSE(sink.Open(0));
    EXPECT_TRUE(sink.write_failed());
    EXPECT_FALSE(sink.Write("abc", 3));
}

}  // namespace
