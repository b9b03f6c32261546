/*
 * Runs an application without a window: events go to a callback, and an exit keeps its code
 * instead of ending the process.
 */
#include "lib/headless_app.h"

namespace lib {

HeadlessApp::HeadlessApp(std::filesystem::path local_data_dir, EventSink events)
    : local_data_dir_(std::move(local_data_dir)), events_(std::move(events)) {}

Result<std::filesystem::path> HeadlessApp::local_data_dir() const {
    if (local_data_dir_.empty()) return fail("no local data folder was given");
    return local_data_dir_;
}

std::string HeadlessApp::version() const { return build_version(); }

Result<Done> HeadlessApp::emit(const std::string& event, const nlohmann::ordered_json& payload) {
    // The sink runs while this lock is held, so it must not call emit on the same object.
    std::lock_guard<std::mutex> lock(events_mutex_);
    if (!events_) return fail("no window listens");
    events_(event, payload);
    return Done{};
}

void HeadlessApp::exit(int code) {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    // The first code stands: exit(3) and then exit(0) leaves 3.
    if (!exit_code_) exit_code_ = code;
}

std::optional<int> HeadlessApp::exit_code() const {
    std::lock_guard<std::mutex> lock(exit_mutex_);
    return exit_code_;
}

}  // namespace lib
