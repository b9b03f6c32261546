// Clocks and the local time of day.
#pragma once

#include <cstdint>

namespace platform {

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime LocalTimeNow();

// Sleeps in the calling thread (milliseconds).
void SleepMs(int ms);

}  // namespace platform
