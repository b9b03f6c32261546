// The guard around the command channel's serve, against the system's own structured
// exceptions: a fault inside it ends the call and the thread goes on; a C++ exception passes
// through untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include "platform/crash_guard.h"

namespace {

std::atomic<int> g_asked{0};
std::atomic<std::uint32_t> g_seen{0};

bool TakeAll(std::uint32_t code) {
    ++g_asked;
    g_seen = code;
    return true;
}

void WriteThroughABadPointer(void*) {
    volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

void DivideByZero(void* zero) {
    // Both read at run time (a constant 1 over x is compiled without a division).
    volatile int dividend = 7;
    volatile int divisor = *static_cast<int*>(zero);
    volatile int result = dividend / divisor;
    (void)result;
}

TEST(CrashGuard, a_fault_ends_the_guarded_call_with_its_code_and_the_thread_goes_on) {
    int zero = 0;
    struct Case {
        void (*body)(void*);
        std::uint32_t code;
    };
    for (const Case& c : {Case{WriteThroughABadPointer, 0xC0000005u}, Case{DivideByZero, 0xC0000094u}}) {
        g_asked = 0;
        std::uint32_t code = 0;
        EXPECT_FALSE(platform::RunCrashGuarded(c.body, &zero, TakeAll, code));
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(g_seen.load(), c.code);
        EXPECT_EQ(g_asked.load(), 1);
    }
    // The same thread, and another one, guard again afterwards.
    std::uint32_t code = 1;
    int ran = 0;
    EXPECT_TRUE(platform::RunCrashGuarded([](void* n) { ++*static_cast<int*>(n); }, &ran, TakeAll, code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(ran, 1);
    std::thread other([] {
        std::uint32_t c = 0;
        EXPECT_FALSE(platform::RunCrashGuarded(WriteThroughABadPointer, nullptr, TakeAll, c));
        EXPECT_EQ(c, 0xC0000005u);
    });
    other.join();
}

TEST(CrashGuard, a_cpp_exception_passes_through_without_asking_the_filter) {
    g_asked = 0;
    std::uint32_t code = 0;
    EXPECT_THROW(platform::RunCrashGuarded([](void*) { throw std::runtime_error("ours"); }, nullptr, TakeAll, code),
                 std::runtime_error);
    EXPECT_EQ(g_asked.load(), 0);
    // The exception took the guard down with it; the next one takes its fault as before.
    EXPECT_FALSE(platform::RunCrashGuarded(WriteThroughABadPointer, nullptr, TakeAll, code));
    EXPECT_EQ(g_asked.load(), 1);
}

}  // namespace
