// The run's loopback token and the file the game reads it from.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/machine_fixture.h"
#include "base/loopback_token.h"
#include "game/user_folder.h"
#include "base/end.h"

namespace game_test {
using namespace korvat_test;
namespace {

class LoopbackTokenTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        base = temp.path() / "user";
        fs::create_directories(base);
        Core::CurrentOptions().user_path = base.string();
    }
    fs::path settings() const { return base / "current" / "settings"; }
    fs::path file() const { return settings() / "korvat_loopback.token"; }
    fs::path base;
};

bool IsLowerHex64(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(LoopbackTokenTest, each_run_writes_a_new_owner_only_token_into_a_new_settings_folder) {
    ASSERT_FALSE(fs::exists(settings()));
    LoopbackToken::Create(Game::UserFolder);
    const std::string first = ReadText(file());
    EXPECT_TRUE(IsLowerHex64(first)) << first;
    EXPECT_EQ(first, LoopbackToken::Current());
    unsigned mode = 0;
    ASSERT_EQ(platform::GetFileMode(file(), mode), 0);
    EXPECT_EQ(mode & 0777, 0600u);

    LoopbackToken::Create(Game::UserFolder);
    const std::string second = ReadText(file());
    EXPECT_TRUE(IsLowerHex64(second));
    EXPECT_NE(second, first);
    EXPECT_EQ(second, LoopbackToken::Current());
    EXPECT_EQ(LinesWith("(Auth) wrote loopback token to " + file().string()).size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(settings()), fs::directory_iterator()), 1);
}

// The game finds the launcher only through the token file: a user folder that cannot take it
// ends the run with 1 instead of leaving it to wait for a game that can never attach.
TEST_F(LoopbackTokenTest, a_user_folder_that_cannot_take_the_token_ends_the_run_with_1) {
    struct {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> reasons;  // the system's text, as either kind of system gives it
        bool old_token_file;
    } cases[] = {
        {"the token cannot replace the old one",
         [this] {
             WriteText(file(), "old");
             platform::SetFaultHook([this](platform::FileOp op, const fs::path& path) {
                 return op == platform::FileOp::Rename && path == file() ? EACCES : 0;
             });
         },
         {"Permission denied"}, true},
        {"the user folder is a file",
         [this] {
             fs::remove_all(base);
             WriteText(base, "not a folder");
         },
         // Windows finds no folder where POSIX finds a file that is not one.
         {"Not a directory", "No such file or directory"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Core::ResetEndState();
        c.arrange();
        try {
            LoopbackToken::Create(Game::UserFolder);
            ADD_FAILURE() << "the run went on";
        } catch (const SessionFinishedException& e) {
            EXPECT_EQ(e.code(), 1);
        }
        platform::SetFaultHook({});
        EXPECT_EQ(Core::ExitCode(), 1);
        std::size_t lines = 0;
        for (const std::string& reason : c.reasons) {
            lines += LinesWith("Error  \xE2\x80\xBA (Auth) could not write the loopback token to " + file().string() +
                               ": " + reason)
                         .size();
        }
        EXPECT_EQ(lines, 1u) << ::testing::PrintToString(LinesWith("could not write the loopback token"));
        if (c.old_token_file) {
            // The game never sees a half-written file: the old one stays whole, no side file is left.
            EXPECT_EQ(ReadText(file()), "old");
            EXPECT_EQ(std::distance(fs::directory_iterator(settings()), fs::directory_iterator()), 1);
        }
    }
    Core::ResetEndState();
}

}  // namespace
}  // namespace game_test
