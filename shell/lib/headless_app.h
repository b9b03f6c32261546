// An application context without a window, for korvat-testkit-shell and the shell's tests: a
// given local data folder, the build's version, events handed to a callback in emission order,
// and an exit that is only recorded.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "lib/app_context.h"

namespace lib {

class HeadlessApp : public AppContext {
public:
    using EventSink = std::function<void(const std::string& event, const nlohmann::ordered_json& payload)>;

    explicit HeadlessApp(std::filesystem::path local_data_dir, EventSink events = {});

    Result<std::filesystem::path> local_data_dir() const override;
    std::string version() const override;
    Result<Done> emit(const std::string& event, const nlohmann::ordered_json& payload) override;
    void exit(int code) override;
    bool session_running() const override { return session_running_.load(); }
    ManagedState& managed() override { return managed_; }

    void set_session_running(bool running) { session_running_.store(running); }
    // The code of the first exit asked for, if any.
    std::optional<int> exit_code() const;

private:
    std::filesystem::path local_data_dir_;
    EventSink events_;
    std::mutex events_mutex_;  // one event at a time, in emission order
    std::atomic<bool> session_running_{false};
    mutable std::mutex exit_mutex_;
    std::optional<int> exit_code_;
    ManagedState managed_;
};

}  // namespace lib
