// The desktop program's start-up: from the start of korvat-testkit-desktop to its page's first
// call (the program with a test page; the same `run` as korvat), and a second launch's
// hand-over of its link to the running instance until the second process ends. Medians of a
// few rounds, each with a fresh home. Without a display it runs itself again under a virtual
// one (tests/desktop/under-display.sh).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/desktop_program.h"
#include "measure.h"
#include "platform/process.h"
#include "testkit/child_process.h"

namespace {

constexpr int kRounds = 7;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (!desktop_test::have_desktop()) {
        const std::string wrapper = std::string(KORVAT_SOURCE_DIR) + "/tests/desktop/under-display.sh";
        std::vector<std::string> args{platform::ExecutablePath().string()};
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        korvat_test::ChildProcess again;
        if (!again.Start(wrapper, args)) {
            std::printf("desktop\t(no display, and %s could not be run)\t\t\tFAILED\n", wrapper.c_str());
            return 1;
        }
        const int code = again.Wait(30 * 60 * 1000);
        std::fputs(again.Stdout().c_str(), stdout);
        std::fputs(again.Stderr().c_str(), stderr);
        return code;
    }
    std::vector<double> first_call, hand_over;
    bool ok = true;
    for (int round = 0; round < kRounds && ok; ++round) {
        std::fprintf(stderr, "bench_desktop: round %d of %d\n", round + 1, kRounds);
        desktop_test::DesktopProgram program;
        const auto started = std::chrono::steady_clock::now();
        if (!program.start()) {
            ok = false;
            break;
        }
        first_call.push_back(1000 * bench::Seconds(std::chrono::steady_clock::now() - started));
        const auto second = std::chrono::steady_clock::now();
        const int code = program.launch_again({"korvat://bench"});
        hand_over.push_back(1000 * bench::Seconds(std::chrono::steady_clock::now() - second));
        ok = code == 0;
        program.tray("tray-quit");
        ok = ok && program.wait_exit() == 0;
    }
    const double first = median(first_call), handed = median(hand_over);
    std::printf("desktop\tstart to first call median ms\t%.0f\t< 1500\t%s\n", first, ok && first < 1500 ? "ok" : "MISS");
    std::printf("desktop\tsecond launch hand-over median ms\t%.0f\t< 300\t%s\n", handed,
                ok && handed < 300 ? "ok" : "MISS");
    return ok ? 0 : 1;
}
