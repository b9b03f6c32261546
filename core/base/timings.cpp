/*
 * Keeps the one Timings record; a reset assigns defaults in place, so references stay valid.
 */
#include "base/timings.h"

namespace Core {
namespace {
Timings g_timings;
}

const Timings& GetTimings() { return g_timings; }
Timings& MutableTimings() { return g_timings; }
void ResetTimings() { g_timings = Timings{}; }

}  // namespace Core
