// The cases only Windows has: its registry's two views, Steam's key under Wine, the owner of a
// port another process listens on, and paths with drive letters, backslashes, UNC and device
// forms. These run on Windows (and under Wine), against the system itself.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "game/steam.h"
#include "integrity/paths.h"
#include "platform/known_folders.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/sockets.h"
#include "base/ports.h"
#include "testkit/child_process.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using platform::RegistryRoot;
using platform::RegistryView;

std::string UniqueKey(const std::string& base) {
    return base + "\\KorvatTest-" + std::to_string(platform::CurrentProcessId()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(WindowsRegistry, the_32_bit_view_of_the_machine_software_key_is_its_wow6432node_and_user_keys_are_shared) {
    const std::string key = UniqueKey("SOFTWARE");
    ASSERT_EQ(platform::WriteRegistryString(RegistryRoot::LocalMachine, key, "v", "thirty-two", RegistryView::View32), 0);
    platform::RegistryValue value;
    // The same value, seen from the 64-bit view under WOW6432Node, and absent from the 64-bit key.
    const std::string redirected = "SOFTWARE\\WOW6432Node" + key.substr(std::string("SOFTWARE").size());
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::LocalMachine, redirected, "v", RegistryView::View64, value), 0);
    EXPECT_EQ(value.type, platform::RegistryType::String);
    EXPECT_EQ(value.text, "thirty-two");
    EXPECT_NE(platform::ReadRegistryValue(RegistryRoot::LocalMachine, key, "v", RegistryView::View64, value), 0);
    EXPECT_FALSE(platform::RegistryKeyExists(RegistryRoot::LocalMachine, key, RegistryView::View64));

    const std::string user_key = UniqueKey("Software");
    ASSERT_EQ(platform::WriteRegistryString(RegistryRoot::CurrentUser, user_key, "name", "ß → ü", RegistryView::View64), 0);
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::CurrentUser, user_key, "NAME", RegistryView::View32, value), 0);
    EXPECT_EQ(value.text, "ß → ü");  // UTF-8 in, UTF-16 stored, UTF-8 out; names without case
    EXPECT_EQ(platform::ReadRegistryValue(RegistryRoot::CurrentUser, user_key, "missing", RegistryView::View64, value),
              ENOENT);
}

TEST(WindowsRegistry, under_wine_steams_key_for_the_game_is_added) {
    // Wine keeps its own settings under HKCU\Software\Wine; a real Windows has none.
    if (!platform::RegistryKeyExists(RegistryRoot::CurrentUser, "Software\\Wine", RegistryView::View64)) {
        GTEST_SKIP() << "not running under Wine";
    }
    platform::SetEnvironment("USER", "player");
    Game::AddWineSteamKey();
    platform::RegistryValue value;
    ASSERT_EQ(platform::ReadRegistryValue(RegistryRoot::CurrentUser, "Software\\Valve\\Steam\\Apps\\284160", "Name",
                                          RegistryView::View64, value),
              0);
    EXPECT_EQ(value.type, platform::RegistryType::String);
    EXPECT_EQ(value.text, "BeamNG.drive");
}

TEST(WindowsPorts, a_port_another_process_listens_on_is_described_by_its_image_and_pid) {
    korvat_test::TempFolder temp;
    const int port = korvat_test::FreePortPair();
    ASSERT_NE(port, 0);
    const fs::path stop = temp.path() / "stop";
    std::uint32_t pid = 0;
    ASSERT_EQ(platform::StartProcess(korvat_test::BuiltProgram("testkit/korvat-test-listen"),
                                     {std::to_string(port), stop.string()}, temp.path(), pid),
              0);
    platform::ProcessHandle holder;
    ASSERT_TRUE(holder.Open(pid));
    platform::PortListener listener;
    for (int i = 0; i < 200 && !listener.listening; ++i) {
        listener = platform::ListeningPortOwner(static_cast<std::uint16_t>(port));
        if (!listener.listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listener.listening);
    if (listener.pid_known) {
        EXPECT_EQ(listener.pid, pid);
        EXPECT_EQ(Ports::DescribeOwner(static_cast<std::uint16_t>(port)),
                  "korvat-test-listen.exe (pid " + std::to_string(pid) + ")");
    } else {
        // Wine's listener table carries no owners (0 for every row): the port is known to be
        // taken, and no process is named, least of all "pid 0, which is no longer running".
        EXPECT_TRUE(platform::RegistryKeyExists(RegistryRoot::CurrentUser, "Software\\Wine", RegistryView::View64));
        EXPECT_EQ(Ports::DescribeOwner(static_cast<std::uint16_t>(port)), "");
    }
    std::ofstream(stop).put('x');
    ASSERT_EQ(holder.WaitFor(20000), platform::ProcessHandle::Wait::Ended);
    std::uint32_t code = 1;
    ASSERT_TRUE(holder.ExitCode(code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(platform::ListeningPortOwner(static_cast<std::uint16_t>(port)).listening);
}

// Windows' own tool and Winsock numbers, as its users look them up.
TEST(WindowsPorts, the_texts_name_windows_own_tool_and_error_numbers) {
    EXPECT_EQ(platform::PortOwnerCommand(4445), "netstat -ano | findstr 4445");
    EXPECT_EQ(platform::SystemErrorForLog(platform::sockerr::kConnectionRefused), "10061");
    EXPECT_EQ(platform::PortAccessDeniedText(),
              "is reserved by Windows (an excluded port range; see: netsh interface ipv4 show excludedportrange "
              "protocol=tcp)");
}

TEST(WindowsPaths, listed_game_paths_in_windows_forms_never_leave_the_game_folder) {
    const struct {
        const char* path;
        bool escapes;
    } rows[] = {
        {"lua\\ge\\main.lua", false},
        {"/lua/ge/main.lua", false},
        {"C:\\Windows\\win.ini", true},       // a drive letter
        {"c:relative.txt", true},             // drive-relative
        {"\\\\server\\share\\x", true},       // UNC
        {"\\\\?\\C:\\x", true},               // the long-path prefix
        {"\\\\.\\PhysicalDrive0", true},      // a device path
        {"lua\\con.lua", true},               // a device in any folder
        {"lua\\NUL", true},
        {"lua\\main.lua:hidden", true},       // an alternate data stream
        {"lua\\..\\..\\x", true},
        {"lua\\... \\x", true},               // dots and blanks, which Windows trims to ".."
    };
    for (const auto& r : rows) EXPECT_EQ(Integrity::PathEscapes(r.path), r.escapes) << r.path;
}

TEST(WindowsPaths, inside_the_game_folder_counts_drive_letters_and_both_separators) {
    const fs::path game = "C:\\Games\\BeamNG.drive";
    EXPECT_TRUE(Integrity::IsInside("C:\\Games\\BeamNG.drive\\lua\\a.lua", game));
    EXPECT_TRUE(Integrity::IsInside("C:/Games/BeamNG.drive/lua/a.lua", game));
    EXPECT_FALSE(Integrity::IsInside("D:\\Games\\BeamNG.drive\\lua\\a.lua", game));
    EXPECT_FALSE(Integrity::IsInside("C:\\Games\\BeamNG.drive", game));
    EXPECT_FALSE(Integrity::IsInside("C:\\Games\\BeamNG.drive2\\a.lua", game));
    EXPECT_FALSE(Integrity::IsInside("C:\\Games\\BeamNG.drive\\..\\x", game));
}

}  // namespace
