// The file layer's opens by name: a regular file is read whole under its reader's cap, and what
// is not a regular file (a FIFO nobody writes to, a device, a folder, a link to one) is refused
// at once, by the file that was opened, for reading and for writing alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/output_file.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Runs `call` on a thread of its own, so that an open that waits fails the test instead of
// hanging it; `unblock` is what ends such a wait (the other end of a FIFO).
int WithoutWaiting(const std::function<int()>& call, const std::function<void()>& unblock) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
    unblock();
    done.wait();
    ADD_FAILURE() << "the open waited on what is at the name";
    return 0;
}

std::string Text(std::size_t size) {
    std::string text(size, 'x');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    return text;
}

TEST(RegularFile, is_read_whole_up_to_the_cap_and_refused_past_it) {
    korvat_test::TempFolder folder;
    const fs::path file = folder.path() / "file";
    struct {
        const char* name;
        std::size_t size;
        std::uint64_t cap;
        int error;
    } cases[] = {
        {"empty", 0, 10, 0},
        {"as long as the cap", 10, 10, 0},
        {"one byte past the cap", 11, 10, platform::kFileTooLarge},
        {"longer than one read, at the cap", 200000, 200000, 0},
        {"longer than one read, one past the cap", 200001, 200000, platform::kFileTooLarge},
        {"a cap of nothing", 1, 0, platform::kFileTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(platform::WriteFileAtomically(file, Text(c.size)), 0);
        std::string content = "left over";
        EXPECT_EQ(platform::ReadRegularFile(file, c.cap, content), c.error);
        EXPECT_EQ(content, c.error == 0 ? Text(c.size) : std::string());
    }
    std::string content;
    EXPECT_EQ(platform::ReadRegularFile(folder.path() / "missing", 10, content), ENOENT);
    EXPECT_NE(platform::SystemErrorText(platform::kNotRegularFile), platform::SystemErrorText(platform::kFileTooLarge));
    EXPECT_EQ(platform::SystemErrorText(platform::kNotRegularFile),
              "not a regular file (a pipe, a device, a socket or a link to one)");
}

// A folder is refused for reading and writing, whatever the system calls it.
TEST(RegularFile, a_folder_is_neither_read_nor_written) {
    korvat_test::TempFolder folder;
    std::string content = "left over";
    EXPECT_NE(platform::ReadRegularFile(folder.path(), 1 << 20, content), 0);
    EXPECT_EQ(content, "");
    platform::AppendFile log;
    EXPECT_FALSE(log.OpenAppend(folder.path()));
    EXPECT_NE(log.error(), 0);
    platform::OutputFile out;
    EXPECT_NE(out.Open(folder.path(), false), 0);
}

// What is at the name is judged as the file that was opened: a FIFO that nobody writes to, a
// link to one, a device or a link to /dev/zero gives kNotRegularFile at once, never a wait in
// the open and never a read without end; a folder gives the system's own number for one.
TEST(RegularFile, what_is_not_a_regular_file_is_refused_at_once_for_reading_and_writing) {
    korvat_test::TempFolder folder;
    const fs::path fifo = folder.path() / "fifo";
    ASSERT_EQ(platform::MakeNamedPipe(fifo), 0);
    fs::create_symlink(fifo, folder.path() / "link-to-fifo");
    fs::create_symlink("/dev/zero", folder.path() / "link-to-zero");
    fs::create_directories(folder.path() / "folder");
    struct {
        const char* name;
        fs::path path;
        int read_error;
        int write_error;
    } cases[] = {
        {"a FIFO", fifo, platform::kNotRegularFile, platform::kNotRegularFile},
        {"a link to a FIFO", folder.path() / "link-to-fifo", platform::kNotRegularFile, platform::kNotRegularFile},
        {"a device", "/dev/zero", platform::kNotRegularFile, platform::kNotRegularFile},
        {"a link to /dev/zero", folder.path() / "link-to-zero", platform::kNotRegularFile, platform::kNotRegularFile},
        {"a folder", folder.path() / "folder", EISDIR, EISDIR},
    };
    // A wait in an open ends once the FIFO's other end opens.
    const auto open_other_end = [&] {
        platform::AppendToFileOnce(fifo, "");
        platform::ReadFile reader;
        reader.Open(fifo);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = "left over";
        EXPECT_EQ(WithoutWaiting([&] { return platform::ReadRegularFile(c.path, 1 << 20, content); }, open_other_end),
                  c.read_error);
        EXPECT_EQ(content, "");
        EXPECT_EQ(WithoutWaiting(
                      [&] {
                          platform::ReadFile file;
                          return file.Open(c.path, true) ? 0 : file.error();
                      },
                      open_other_end),
                  c.read_error);
        for (const bool truncate : {true, false}) {
            EXPECT_EQ(WithoutWaiting(
                          [&] {
                              platform::AppendFile log;
                              return (truncate ? log.OpenTruncate(c.path) : log.OpenAppend(c.path)) ? 0 : log.error();
                          },
                          open_other_end),
                      c.write_error)
                << (truncate ? "truncated" : "appended");
        }
        EXPECT_EQ(WithoutWaiting(
                      [&] {
                          platform::OutputFile out;
                          return out.Open(c.path, false);
                      },
                      open_other_end),
                  c.write_error);
    }
}

// A side file is ours alone: a FIFO or a link at its name is refused and left as it is, and what
// a link points at is neither emptied nor written.
TEST(RegularFile, a_side_file_that_is_a_fifo_or_a_link_is_refused_and_the_target_kept) {
    korvat_test::TempFolder folder;
    const fs::path target = folder.path() / "state.json";
    const fs::path side = folder.path() / "state.json.tmp";
    const fs::path elsewhere = folder.path() / "elsewhere";
    ASSERT_EQ(platform::WriteFileAtomically(target, "old"), 0);
    ASSERT_EQ(platform::WriteFileAtomically(elsewhere, "someone else's"), 0);
    struct {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"a FIFO", [&] { ASSERT_EQ(platform::MakeNamedPipe(side), 0); }},
        {"a link to a file", [&] { fs::create_symlink(elsewhere, side); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(side);
        c.make();
        EXPECT_EQ(WithoutWaiting([&] { return platform::WriteFileVia(side, target, "new"); },
                                 [&] {
                                     platform::ReadFile reader;
                                     reader.Open(side);
                                 }),
                  platform::kNotRegularFile);
        std::string content;
        EXPECT_EQ(platform::ReadRegularFile(target, 100, content), 0);
        EXPECT_EQ(content, "old");
        EXPECT_EQ(platform::ReadRegularFile(elsewhere, 100, content), 0);
        EXPECT_EQ(content, "someone else's");
        EXPECT_TRUE(fs::exists(fs::symlink_status(side)));
    }
}

}  // namespace
