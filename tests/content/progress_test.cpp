// The download progress the player sees and the log keeps: the texts, the speed's units, and
// the rule that decides when a block of bytes updates the state and when it writes a line.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "content/progress.h"
#include "base/end.h"

namespace content_test {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_states;
std::vector<std::string> g_lines;

void CaptureState(const char* text) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_states.emplace_back(text);
}
void CaptureLog(const char* text) {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_lines.emplace_back(text);
}

// The detail of each state message, in order.
std::vector<std::string> Details() {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::vector<std::string> out;
    const std::regex detail("\"detail\":\"([^\"]*)\"");
    for (const auto& state : g_states) {
        std::smatch m;
        if (std::regex_search(state, m, detail)) out.push_back(m[1]);
    }
    return out;
}

// The Mods lines of the progress rule ("<prefix> N% (...)"), from the end of each line.
std::vector<std::string> ProgressLines(const std::string& prefix) {
    std::lock_guard<std::mutex> guard(g_mutex);
    std::vector<std::string> out;
    for (const auto& line : g_lines) {
        const auto at = line.find(prefix + " ");
        if (at != std::string::npos && line.find("% (", at) != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
}

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            g_states.clear();
            g_lines.clear();
        }
        Core::SetSinks(CaptureState, CaptureLog);
    }
    void TearDown() override { Core::SetSinks(nullptr, nullptr); }
};

TEST(ProgressText, speeds_megabytes_and_labels) {
    const std::vector<std::pair<std::uint64_t, std::string>> speeds = {
        {0, "0 KB/s"},          {511, "0 KB/s"},       {512, "1 KB/s"},
        {1048575, "1024 KB/s"}, {1048576, "1.0 MB/s"}, {4404019, "4.2 MB/s"},
    };
    for (const auto& [value, text] : speeds) EXPECT_EQ(ContentSync::SpeedText(value), text) << value;
    EXPECT_EQ(ContentSync::MegabytesText(0), "0.0");
    EXPECT_EQ(ContentSync::MegabytesText(28311552), "27.0");
    EXPECT_EQ(ContentSync::MegabytesText(104857), "0.1");
    ContentSync::Mod mod;
    mod.file_name = "trackpack.zip";
    EXPECT_EQ(ContentSync::ProgressLabel(mod, 3, 12), "3/12: trackpack.zip");
}

TEST_F(Progress, the_detail_adds_the_speed_only_when_there_is_one) {
    ContentSync::ShowDownloadProgress("3/12: trackpack.zip", 45, 12897485, 28311552, 4404019);
    ContentSync::ShowDownloadProgress("3/12: trackpack.zip", 45, 12897485, 28311552, 0);
    EXPECT_EQ(Details(), (std::vector<std::string>{
                             "Downloading Resource 3/12: trackpack.zip (45%, 12.3/27.0 MB, 4.2 MB/s)",
                             "Downloading Resource 3/12: trackpack.zip (45%, 12.3/27.0 MB)",
                         }));
}

TEST_F(Progress, every_new_percent_updates_the_state_and_the_first_and_last_blocks_write_a_line) {
    // 100 blocks of 1 %: the state follows every percent; the log has the first block, at least
    // one line per 10 percent and the end.
    ContentSync::DownloadProgress progress("1/1: m.zip", "m.zip", 1000, 0);
    for (int i = 0; i < 100; ++i) progress.Advance(10);
    const auto details = Details();
    ASSERT_EQ(details.size(), 100u);
    EXPECT_EQ(details.front(), "Downloading Resource 1/1: m.zip (1%, 0.0/0.0 MB)");
    EXPECT_EQ(details.back(), "Downloading Resource 1/1: m.zip (100%, 0.0/0.0 MB)");
    const auto lines = ProgressLines("m.zip");
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(lines.front(), "m.zip 1% (0.0/0.0 MB)");
    EXPECT_EQ(lines.back(), "m.zip 100% (0.0/0.0 MB)");
    int last = -100;
    for (const auto& line : lines) {
        const int percent = std::stoi(line.substr(6));
        EXPECT_GT(percent, last) << line;
        last = percent;
    }
}

TEST_F(Progress, a_first_block_that_completes_the_file_shows_and_logs_100_percent_once) {
    ContentSync::DownloadProgress progress("2/5: map.zip", "2/5: map.zip", 28311552, 0);
    progress.Advance(28311552);
    EXPECT_EQ(Details(), std::vector<std::string>{"Downloading Resource 2/5: map.zip (100%, 27.0/27.0 MB)"});
    EXPECT_EQ(ProgressLines("2/5: map.zip"), std::vector<std::string>{"2/5: map.zip 100% (27.0/27.0 MB)"});
}

TEST_F(Progress, a_restart_from_zero_shows_the_percent_from_zero_again) {
    ContentSync::DownloadProgress progress("1/1: m.zip", "m.zip", 1000, 500);
    progress.Advance(100);
    progress.Restart(0);
    progress.Advance(100);
    const auto details = Details();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0], "Downloading Resource 1/1: m.zip (60%, 0.0/0.0 MB)");
    EXPECT_EQ(details[1], "Downloading Resource 1/1: m.zip (10%, 0.0/0.0 MB)");
    EXPECT_EQ(ProgressLines("m.zip").back(), "m.zip 10% (0.0/0.0 MB)") << "the restart logs its first block";
}

// The speed is measured once a second of the download has passed: bytes since the last
// measurement over the milliseconds since it. The test measures the same span around the calls,
// so the speed shown must lie between what its outer and inner bounds give.
TEST_F(Progress, the_speed_appears_after_a_second_and_is_the_bytes_over_the_measured_time) {
    using Clock = std::chrono::steady_clock;
    const std::uint64_t size = 64ull << 20;
    const auto before = Clock::now();
    ContentSync::DownloadProgress progress("1/1: m.zip", "m.zip", size, 0);
    const auto after_start = Clock::now();
    progress.Advance(1 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto before_block = Clock::now();
    progress.Advance(3 << 20);
    const auto after_block = Clock::now();

    const auto details = Details();
    ASSERT_EQ(details.size(), 2u);
    EXPECT_EQ(details[0].find("/s"), std::string::npos) << "no speed before the first measurement: " << details[0];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(details[1], m, std::regex(", ([0-9.]+) (MB|KB)/s\\)$"))) << details[1];
    const double shown = std::stod(m[1]) * (m[2] == "MB" ? 1048576.0 : 1024.0);
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const double bytes = 4 << 20;
    const double fastest = bytes * 1000 / (ms(before_block - after_start) - 1);  // whole ms
    const double slowest = bytes * 1000 / (ms(after_block - before) + 1);
    // One decimal of MB/s is shown: allow its rounding.
    EXPECT_LE(shown, fastest + 0.05 * 1048576) << details[1];
    EXPECT_GE(shown, slowest - 0.05 * 1048576) << details[1];
}

}  // namespace
}  // namespace content_test
