#include "platform/signals.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace platform {

void HandleStopSignals(void (*on_stop)()) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The handler runs on an ordinary thread, never inside a signal handler.
    std::thread([set, on_stop] {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) return;
            try {
                on_stop();
            } catch (...) {
            }
        }
    }).detach();
}

}  // namespace platform
