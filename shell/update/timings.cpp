/*
 * Holds one process-wide set of waits behind a mutex; timings() hands out a copy, so a later
 * set_timings leaves copies already taken unchanged.
 */
#include "update/testing.h"
#include "update/timings.h"

#include <mutex>

namespace update {
namespace {
std::mutex g_mutex;
Timings g_timings;
}  // namespace

Timings timings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_timings;
}

}  // namespace update

namespace update::testing {
void set_timings(const Timings& timings) {
    std::lock_guard<std::mutex> lock(update::g_mutex);
    update::g_timings = timings;
}
}  // namespace update::testing
