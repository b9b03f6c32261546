// The watch's generations, in the shell library itself: a stop or a newer watch ends a watcher
// without an event. No game runs here (the process list shows nothing), so every watcher that
// is left alone gives up and reports; the count of live watcher threads says when all are done.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "game_window/watch.h"
#include "lib/commands.h"
#include "lib/headless_app.h"
#include "lib/testing.h"
#include "platform/process.h"
#include "support/temp_folder.h"

namespace {

using nlohmann::json;

class WatchGenerations : public ::testing::Test {
protected:
    void SetUp() override {
        lib::testing::set_local_app_data(temp_.path());
        platform::SetProcessListFilter([](const platform::ProcessInfo&) { return false; });
        saved_ = game_window::watch_timings();
        game_window::watch_timings() = {/*poll_period_ms=*/40, /*give_up_ms=*/300};
    }
    void TearDown() override {
        EXPECT_TRUE(game_window::end_watches(10000));
        game_window::watch_timings() = saved_;
        platform::SetProcessListFilter({});
        lib::testing::set_local_app_data({});
    }

    void Run(const std::string& command) {
        bool answered = false;
        dispatcher_.invoke(command, json::object(), [&](lib::CommandAnswer answer) {
            EXPECT_TRUE(answer.ok());
            answered = true;
        });
        EXPECT_TRUE(answered);  // synchronous: answered before invoke returns
    }
    // Waits until every watcher thread has ended.
    void WaitAllEnded() {
        for (int i = 0; i < 1000 && game_window::live_watchers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(game_window::live_watchers(), 0);
    }
    std::vector<json> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    korvat_test::TempFolder temp_;
    game_window::WatchTimings saved_;
    std::mutex mutex_;
    std::vector<json> events_;
    lib::HeadlessApp app_{temp_.path(), [this](const std::string& event, const nlohmann::ordered_json& payload) {
                              std::lock_guard<std::mutex> lock(mutex_);
                              events_.push_back(json{{"event", event}, {"payload", json::parse(payload.dump())}});
                          }};
    lib::Dispatcher dispatcher_{app_};
};

TEST_F(WatchGenerations, a_watcher_left_alone_gives_up_with_one_event) {
    Run("watch_game_window");
    WaitAllEnded();
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0]["event"], "game-window");
    EXPECT_EQ(Events()[0]["payload"]["found"], false);
}

TEST_F(WatchGenerations, a_stop_ends_the_watch_without_an_event) {
    Run("watch_game_window");
    Run("stop_game_window_watch");
    WaitAllEnded();
    EXPECT_TRUE(Events().empty());
}

TEST_F(WatchGenerations, of_two_watches_in_a_row_only_the_second_reports) {
    Run("watch_game_window");
    Run("watch_game_window");
    WaitAllEnded();
    EXPECT_EQ(Events().size(), 1u);
}

TEST_F(WatchGenerations, a_stop_while_a_poll_is_under_way_leaves_that_poll_without_an_event) {
    // The first poll is the last, and it is held inside its process scan until the stop has
    // answered; it would then give up and report.
    game_window::watch_timings().give_up_ms = 0;
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool polling = false, released = false;
    };
    auto gate = std::make_shared<Gate>();
    platform::SetProcessListFilter([gate](const platform::ProcessInfo&) {
        std::unique_lock<std::mutex> lock(gate->mutex);
        if (!gate->polling) {
            gate->polling = true;
            gate->changed.notify_all();
            gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->released; });
        }
        return false;
    });
    Run("watch_game_window");
    bool polling = false;
    {
        std::unique_lock<std::mutex> lock(gate->mutex);
        polling = gate->changed.wait_for(lock, std::chrono::seconds(20), [&] { return gate->polling; });
    }
    Run("stop_game_window_watch");
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->released = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(polling);
    WaitAllEnded();
    EXPECT_TRUE(Events().empty());
}

}  // namespace
