// Levels and the one-line summary that the callers log and send.
#include <gtest/gtest.h>

#include "integrity/check_packets.h"
#include "integrity/result.h"

using namespace Integrity;

TEST(Level, names_are_matched_without_case_and_unknown_texts_leave_the_level) {
    const struct {
        const char* text;
        bool ok;
        Level level;
    } rows[] = {{"HASH", true, Level::full}, {"Script", true, Level::scripts}, {"none", true, Level::off},
                {"false", true, Level::off},  {"strict", true, Level::strict},  {"size", true, Level::size},
                {" full", false, Level::size}, {"", false, Level::size}};
    for (const auto& r : rows) {
        Level level = Level::size;
        EXPECT_EQ(ParseLevel(r.text, level), r.ok) << r.text;
        EXPECT_EQ(level, r.level) << r.text;
    }
    EXPECT_EQ(LevelName(static_cast<Level>(9)), "off");
}

TEST(ReportText, twenty_findings_keep_twelve_examples_and_show_three) {
    Result r;
    r.ran = true;
    r.level = Level::full;
    r.checked = 40;
    r.hashed = 5;
    r.seconds = 1.25;
    NoteExample note(r, 12);
    for (int i = 0; i < 20; ++i) {
        ++r.missing;
        note("/f" + std::to_string(i), "missing");
    }
    EXPECT_EQ(r.examples.size(), 12u);
    EXPECT_EQ(ReportText(r),
              "game files DIFFER: 40 files checked in 1.2s (full), 5 hashed, 20 missing -- e.g. /f0 (missing) /f1 (missing) "
              "/f2 (missing)");
}

TEST(ReportText, unreadable_folders_alone_do_not_make_a_result_differ) {
    Result r;
    r.ran = true;
    r.level = Level::size;
    r.checked = 3;
    r.unreadable_folders = 2;
    EXPECT_EQ(ReportText(r), "game files verified: 3 files checked in 0.0s (size), 2 folder(s) could not be read");
    r.error = "the check was cancelled";
    EXPECT_EQ(ReportText(r), "game files not verified: the check was cancelled");
    EXPECT_EQ(ReportText(Result{}), "game file verification is off");
}

TEST(ReportText, every_counter_is_named_in_order) {
    Result r;
    r.ran = true;
    r.level = Level::strict;
    r.missing = 1, r.wrong_size = 2, r.wrong_contents = 3, r.unlisted = 4, r.archive_differences = 5, r.overrides = 6;
    EXPECT_EQ(ReportText(r), "game files DIFFER: 0 files checked in 0.0s (strict), 1 missing, 2 wrong size, 3 wrong contents, "
                             "4 not part of the game, 5 archive entries differ, 6 user-folder overrides");
}

// The report that goes to the server: at the strict level its prefix names the manifest, the
// launcher's own files left out and the folders that could not be read, before the examples.
TEST(IntegrityReport, the_strict_prefix_carries_excluded_and_skipped_parts_only_for_a_verdict) {
    const std::string id(64, 'a');
    struct Row {
        const char* name;
        Level level;
        std::string error;
        std::vector<std::string> excluded;
        int unreadable_folders;
        int missing;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"strict, both parts and an example", Level::strict, "", {"korvat/", "korvat/cache/"}, 3, 1,
         "manifest=" + id + ";excluded=2:korvat/,korvat/cache/;skipped=3;/a.zip (missing)"},
        {"strict, only unreadable folders", Level::strict, "", {}, 2, 0, "manifest=" + id + ";skipped=2;"},
        {"strict, only exclusions", Level::strict, "", {"korvat/"}, 0, 0, "manifest=" + id + ";excluded=1:korvat/;"},
        {"strict with an error", Level::strict, "disk gone", {"korvat/"}, 4, 0, "manifest=" + id + ";disk gone"},
        {"full level with unreadable folders", Level::full, "", {}, 5, 1, "/a.zip (missing)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Result r;
        r.ran = row.error.empty();
        r.level = row.level;
        r.error = row.error;
        r.manifest_id = id;
        r.excluded = row.excluded;
        r.unreadable_folders = row.unreadable_folders;
        r.missing = row.missing;
        if (row.missing) r.examples.emplace_back("/a.zip", "missing");
        EXPECT_EQ(Join::IntegrityReportText(row.level, r, id, Join::ReportFolders{}), row.text);
    }
}
