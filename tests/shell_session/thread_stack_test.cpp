// The session thread's start: a detached thread with the stack asked for, whatever the system's
// default is (1 MiB on Windows, where the core's run does not fit); and a thread kept on one
// processor, as the benchmarks keep the two ends of a measure.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/thread.h"

namespace {

// Uses about `bytes` of stack, in frames of 64 KiB.
[[gnu::noinline]] int UseStack(std::size_t bytes) {
    volatile char frame[65536];
    std::memset(const_cast<char*>(frame), 1, sizeof frame);
    if (bytes <= sizeof frame) return frame[0];
    return frame[100] + UseStack(bytes - sizeof frame);
}

// The thread sanitizer keeps its state of each thread in the thread's static TLS, which the C
// library carves from the top of the stack that was asked for: there the test asks for more.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kAsked = 8 * 1024 * 1024, kUsed = 6 * 1024 * 1024;
#else
constexpr std::size_t kAsked = 2 * 1024 * 1024, kUsed = 1536 * 1024;
#endif

struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    int result = -1;
};

TEST(DetachedThread, runs_its_body_on_a_stack_of_the_size_asked) {
    auto done = std::make_shared<Done>();
    ASSERT_EQ(platform::StartDetachedThreadWithStack(kAsked,
                                                     [done] {
                                                         const int used = UseStack(kUsed);
                                                         std::lock_guard<std::mutex> lock(done->mutex);
                                                         done->result = used;
                                                         done->changed.notify_all();
                                                     }),
              0);
    std::unique_lock<std::mutex> lock(done->mutex);
    ASSERT_TRUE(done->changed.wait_for(lock, std::chrono::minutes(2), [&] { return done->result != -1; }));
    EXPECT_GT(done->result, 0);
}

TEST(DetachedThread, a_thread_the_system_refuses_never_runs_its_body) {
    auto ran = std::make_shared<bool>(false);
    EXPECT_NE(platform::StartDetachedThreadWithStack(std::size_t(1) << 50, [ran] { *ran = true; }), 0);
    EXPECT_FALSE(*ran);
}

TEST(PinnedThread, a_processor_that_exists_is_taken_and_one_that_does_not_is_refused) {
    bool first = false, sixty_fourth = true, far_beyond = true;
    std::thread pinned([&] {
        first = platform::PinCurrentThread(0);
        sixty_fourth = platform::PinCurrentThread(63);
        far_beyond = platform::PinCurrentThread(100000);
    });
    pinned.join();
    EXPECT_TRUE(first);
    if (std::thread::hardware_concurrency() < 64) {
        EXPECT_FALSE(sixty_fourth);
    }
    EXPECT_FALSE(far_beyond);
}

}  // namespace
