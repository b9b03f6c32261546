// A lookup is one hash and one comparison: it allocates nothing, found or not. The counting
// operator new below serves the whole test program and counts only while a test asks it to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "assets/assets.h"

namespace {
thread_local bool counting = false;
thread_local int allocations = 0;
std::string kept;  // a copy the compiler cannot leave out
}  // namespace

void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replacements free what the replacement new took from malloc; mingw's GCC still reads the
// pair as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

TEST(AssetLookup, allocates_nothing_found_or_not) {
    const std::vector<std::string> paths = {"/index.html", "/INDEX.HTML", "/assets/fonts/GolosText-Variable.ttf",
                                            std::string(5000, 'a')};
    assets::lookup("/");  // the thread's hash context is made once, on first use
    for (const std::string& path : paths) {
        counting = true;
        allocations = 0;
        const assets::Asset* found = assets::lookup(path);
        counting = false;
        EXPECT_EQ(allocations, 0) << path;
        EXPECT_EQ(found != nullptr, path == "/index.html" || path == "/assets/fonts/GolosText-Variable.ttf");
    }
    // The counter itself counts: a lookup that built a string would be caught.
    counting = true;
    allocations = 0;
    kept = paths[3];
    counting = false;
    EXPECT_EQ(allocations, 1);
}

}  // namespace
