// The self-update's waits. The defaults are the product's; tests shorten them.
#pragma once

namespace update {

struct Timings {
    int release_lookup_total_ms = 8000;  // one release metadata request, from send to body's end
    int download_connect_ms = 20000;
    int download_read_ms = 60000;        // no byte of the installer for this long ends the transfer
    int restart_delay_ms = 400;          // from the installer's start to the application's exit
    int start_watchdog_ms = 60000;       // a new version's time to confirm its start
};

Timings timings();

}  // namespace update
