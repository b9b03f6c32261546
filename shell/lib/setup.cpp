/*
 * Collects set-up steps by name under a mutex and runs them in name order.
 */
#include "lib/setup.h"

#include <map>
#include <mutex>
#include <string>

namespace lib {
namespace {

std::mutex& steps_mutex() {
    // Made on first use, so registrations from static constructors in other files find it ready.
    static std::mutex m;
    return m;
}
std::map<std::string, std::function<void(AppContext&)>>& steps() {
    static std::map<std::string, std::function<void(AppContext&)>> s;
    return s;
}

}  // namespace

SetupRegistration::SetupRegistration(const char* name, std::function<void(AppContext&)> step) {
    std::lock_guard<std::mutex> lock(steps_mutex());
    // A repeated name replaces the earlier step.
    steps()[name] = std::move(step);
}

void run_setups(AppContext& app) {
    std::map<std::string, std::function<void(AppContext&)>> copy;
    {
        std::lock_guard<std::mutex> lock(steps_mutex());
        // Running a copy unlocked lets a step register another without deadlock.
        copy = steps();
    }
    for (auto& [name, step] : copy) step(app);
}

}  // namespace lib
