// update.json and update.log read and written on disk.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lib/testing.h"
#include "platform/file.h"
#include "support/temp_folder.h"
#include "update/download.h"
#include "update/state.h"

namespace {

// A failed read is not reported here; the caller's comparison has to notice it.
std::string read_file(const std::filesystem::path& path) {
    std::string text;
    platform::ReadWholeFile(path, text);
    return text;
}

// Binary mode keeps every byte as given, which the cases with a NUL or an exact size depend on.
// The temporary stream closes at the end of its statement, so the content is written out before
// the caller goes on.
void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A complete installer record as JSON text, to be spliced into larger documents.
const char* kInstaller = R"({"version": "1.5.0", "branch": "release", "file": "Korvat-Setup-1.5.0.exe",
                             "sha256": "ab", "signature": "sig"})";

// Gives each test a folder of its own, and points the local application data there as well,
// because append_log also writes to the interface log below that folder. TearDown clears the
// setting so that it does not outlive the test.
class StateTest : public ::testing::Test {
protected:
    void SetUp() override { lib::testing::set_local_app_data(temp.path() / "local"); }
    void TearDown() override { lib::testing::set_local_app_data({}); }
    korvat_test::TempFolder temp;
    // Initialised from `temp`, so it must stay declared after it. The folder does not exist yet at
    // this point; save_state or write_file creates it.
    std::filesystem::path dir = temp.path() / "Korvat" / "updates";
};

TEST_F(StateTest, the_empty_state_is_written_with_every_member_null) {
    ASSERT_TRUE(update::save_state(dir, {}).ok());  // the folder is created
    // Comparing the full text pins the order of the members, the indentation by two and the
    // missing newline at the end.
    EXPECT_EQ(read_file(dir / "update.json"),
              "{\n  \"installed\": null,\n  \"previous\": null,\n  \"ready\": null,\n  \"pending\": null,\n"
              "  \"report\": null,\n  \"resume_join\": null,\n  \"skip_version\": null\n}");
    EXPECT_EQ(update::load_state(dir), update::UpdateState{});
}

TEST_F(StateTest, records_read_with_their_defaults_and_extra_members_are_dropped) {
    // "starts", "join" and "rollback" are left out to get their defaults, and unknown members
    // stand both at the top level and inside "pending".
    write_file(dir / "update.json", std::string(R"({"extra": [1, {"x": 2}], "pending": {"from": "1.4.1", "to": "1.4.2",
        "at": 1700000000, "installer": )") + kInstaller + R"(, "other": true}, "skip_version": "1.6.0"})");
    auto state = update::load_state(dir);
    ASSERT_TRUE(state.pending.has_value());
    EXPECT_EQ(state.pending->starts, 0u);
    EXPECT_FALSE(state.pending->join.has_value());
    EXPECT_FALSE(state.pending->rollback);
    EXPECT_EQ(state.pending->installer.file, "Korvat-Setup-1.5.0.exe");
    EXPECT_EQ(state.skip_version, "1.6.0");
    ASSERT_TRUE(update::save_state(dir, state).ok());
    const std::string text = read_file(dir / "update.json");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    // Members that were absent from the input are written out with their defaults, in this fixed
    // order.
    EXPECT_NE(text.find("\"starts\": 0,\n    \"join\": null,\n    \"rollback\": false,"), std::string::npos);
    EXPECT_EQ(update::load_state(dir), state);
}

// One bad member costs the whole file: the first case has a valid "skip_version", yet the loaded
// state must be empty because its installer record lacks a signature.
TEST_F(StateTest, a_file_that_does_not_read_is_moved_aside_and_logged) {
    // Leaves two objects open, which is why the cases built on it end in two closing braces.
    const std::string pending_head = R"({"pending": {"from": "1.4.1", "to": "1.4.2", "installer": )" + std::string(kInstaller);
    // The numeric cases cover a negative time, a fractional time, and a count of 4294967296, one
    // more than 32 unsigned bits can hold. A repeated member, a document that is no object and
    // trailing text are refused too.
    const std::string cases[] = {
        R"({"installed": {"version": "1", "branch": "release", "file": "f", "sha256": "s"}, "skip_version": "2.0.0"})",
        pending_head + R"(, "at": -5}})",
        pending_head + R"(, "at": 1.5}})",
        pending_head + R"(, "at": 1, "starts": 4294967296}})",
        R"({"skip_version": "1", "skip_version": "2"})",
        R"("a text")",
        R"({"ready": null} trailing)",
        // Nested past any record, or bytes after a NUL: refused, not read (or a crash).
        R"({"report": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
        std::string(R"({"skip_version": "1"})") + std::string(1, '\0') + "junk",
        // A good state padded past a mebibyte: too long to be read at all.
        std::string(R"({"skip_version": "1"})") + std::string(1 << 20, ' '),
    };
    for (const auto& text : cases) {
        // Cut short because some of the cases are hundreds of thousands of bytes long.
        SCOPED_TRACE(text.substr(0, 80));
        // Removes the log and the moved file of the previous case, which could otherwise satisfy
        // the checks below.
        std::filesystem::remove_all(dir);
        write_file(dir / "update.json", text);
        EXPECT_EQ(update::load_state(dir), update::UpdateState{});
        EXPECT_FALSE(std::filesystem::exists(dir / "update.json"));
        EXPECT_EQ(read_file(dir / "update.json.bad"), text);
        // The reason in brackets differs from case to case, so the text before it and the text
        // after it are looked for separately.
        EXPECT_NE(read_file(dir / "update.log").find(" update.json could not be read ("), std::string::npos);
        EXPECT_NE(read_file(dir / "update.log").find("); moved aside as update.json.bad\n"), std::string::npos);
    }
}

// Each change reads the file, alters the state and writes it back. If two writers could overlap in
// that, both would start from the same count and one increment would be lost; the total must be 8
// * 25 = 200.
TEST_F(StateTest, concurrent_writers_lose_none_of_each_others_changes) {
    constexpr int kThreads = 8, kRounds = 25;
    // The writers dereference `pending` without a check, so the record has to exist before they
    // start.
    ASSERT_TRUE(update::change_state(dir, [](update::UpdateState& s) {
                    s.pending = update::Pending{"1.4.1", "1.4.2", 1, 0, std::nullopt, false, {}};
                    return true;
                }).ok());
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i)
                (void)update::change_state(dir, [](update::UpdateState& s) {
                    ++s.pending->starts;
                    return true;
                });
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(update::load_state(dir).pending->starts, static_cast<unsigned>(kThreads * kRounds));
}

// Saving writes update.json.tmp and then renames it over update.json. Making either step fail must
// leave the old file untouched, byte for byte.
TEST_F(StateTest, save_failures_are_told_and_leave_the_old_file) {
    ASSERT_TRUE(update::save_state(dir, {}).ok());
    const std::string before = read_file(dir / "update.json");
    update::UpdateState changed;
    changed.skip_version = "1.9.9";
    struct Case {
        platform::FileOp op;
        std::string name;
        std::string text;
    } cases[] = {
        {platform::FileOp::Open, "update.json.tmp", "could not write " + (dir / "update.json.tmp").string() + ": "},
        {platform::FileOp::Rename, "update.json", "could not save the update state: "},
    };
    for (const auto& c : cases) {
        // A nonzero return makes the matching operation fail with that error, and 0 lets all
        // others through.
        platform::SetFaultHook([&](platform::FileOp op, const std::filesystem::path& path) {
            return op == c.op && path.filename() == c.name ? 13 : 0;
        });
        auto saved = update::save_state(dir, changed);
        // Cleared before the checks: the hook refers to this round's `c`, and a failing ASSERT
        // leaves the test at once, which would otherwise leave the hook set.
        platform::SetFaultHook({});
        ASSERT_FALSE(saved.ok());
        // Only the start is compared, because the system's reason follows it.
        EXPECT_EQ(saved.error().rfind(c.text, 0), 0u) << saved.error();
        EXPECT_EQ(read_file(dir / "update.json"), before);
    }
}

// The limit itself is still allowed: at 262144 bytes (256 * 1024) the line is appended to the old
// content, and at 262145 the old content is gone.
TEST_F(StateTest, the_log_starts_over_past_a_quarter_mebibyte) {
    for (std::size_t size : {262144u, 262145u}) {
        write_file(dir / "update.log", std::string(size, 'x'));
        update::append_log(dir, "one more line");
        const std::string log = read_file(dir / "update.log");
        if (size == 262144u) EXPECT_EQ(log.substr(0, size), std::string(size, 'x'));
        else EXPECT_EQ(log.find('x'), std::string::npos);
        // The line's 13 characters and its newline make 14.
        EXPECT_EQ(log.substr(log.size() - 14), "one more line\n");
    }
    // The same line also reaches the interface log, tagged with its source, below the application
    // data folder set in SetUp.
    std::string interface_log;
    platform::ReadWholeFile(temp.path() / "local" / "Korvat" / "helper" / "logs" / "interface.log", interface_log);
    EXPECT_NE(interface_log.find("[update] one more line\n"), std::string::npos);
}

// An installer and its ".minisig" stay or go together. Partial downloads stay even for a version
// that the state does not name. The name has to begin with "Korvat-Setup-" to be removed, and that
// prefix alone is enough.
TEST_F(StateTest, pruning_keeps_what_the_state_names) {
    update::UpdateState state;
    state.installed = update::CachedInstaller{"1.0.0", "release", "Korvat-Setup-1.0.0.exe", "", ""};
    state.ready = update::CachedInstaller{"1.1.0", "release", "Korvat-Setup-1.1.0.exe", "", ""};
    struct Case {
        const char* name;
        bool kept;
    } cases[] = {
        {"Korvat-Setup-1.0.0.exe", true},           {"Korvat-Setup-1.0.0.exe.minisig", true},
        {"Korvat-Setup-1.1.0.exe", true},           {"Korvat-Setup-1.1.0.exe.minisig", true},
        {"Korvat-Setup-0.9.0.exe", false},          {"Korvat-Setup-0.9.0.exe.minisig", false},
        {"Korvat-Setup-0.9.0.exe.part", true},      {"Korvat-Setup-0.9.0.exe.part.json", true},
        {"update.json", true},                      {"other-Korvat-Setup-0.9.0.exe", true},
        {"Korvat-Setup-", false},                   {"Korvat-Setup-x", false},
    };
    for (const auto& c : cases) write_file(dir / c.name, "x");
    update::prune_installers(dir, state);
    for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir / c.name), c.kept) << c.name;
}

// Writing gives a compact object. Reading also takes an array of the two texts, URL first, and
// ignores extra members, but refuses a missing or non-text value and anything after the record.
TEST(PartMeta, only_a_record_of_two_texts_counts) {
    EXPECT_EQ(update::part_meta_text({"https://x/a", "ab"}), R"({"url":"https://x/a","sha256":"ab"})");
    EXPECT_EQ(update::read_part_meta(R"( ["https://x/a", "ab"] )"), (update::PartMeta{"https://x/a", "ab"}));
    EXPECT_EQ(update::read_part_meta(R"({"sha256": "ab", "url": "u", "more": 1})"), (update::PartMeta{"u", "ab"}));
    for (const char* bad : {"", "not json", R"({"url": "u"})", R"({"url": "u", "sha256": 5})", R"({"url":"u","sha256":"s"} x)"})
        EXPECT_FALSE(update::read_part_meta(bad).has_value()) << bad;
}

}  // namespace
