// A lookup is one hash and one comparison: it allocates nothing, found or not. The counting
// operator new below serves the whole test program and counts only while a test asks it to.
#include <gtest/gtest.h>

#include <cstdint>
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

// Every form of new and delete is replaced, so that each pair meets its own kind: a form left
// to the library (or to the address sanitizer's own) would free through ours what it took from
// its own allocator, or the other way round.
namespace {
void* counted(std::size_t size) {
    if (counting) ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
// An aligned block is a malloc'd one with room to align it and, just before the aligned
// address, the address malloc gave, which the aligned delete frees.
void* counted_aligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::uintptr_t>(alignment);
    void* block = counted(size + align + sizeof(void*));
    if (block == nullptr) return nullptr;
    const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(block) + sizeof(void*) + align - 1) & ~(align - 1);
    reinterpret_cast<void**>(aligned)[-1] = block;
    return reinterpret_cast<void*>(aligned);
}
void free_aligned(void* p) noexcept {
    if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}
void* or_throw(void* p) {
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
}  // namespace

void* operator new(std::size_t size) { return or_throw(counted(size)); }
void* operator new[](std::size_t size) { return or_throw(counted(size)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new(std::size_t size, std::align_val_t align) { return or_throw(counted_aligned(size, align)); }
void* operator new[](std::size_t size, std::align_val_t align) { return or_throw(counted_aligned(size, align)); }
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return counted_aligned(size, align);
}
// The replacements free what the replacement new took from malloc; mingw's GCC still reads the
// pair as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { free_aligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { free_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { free_aligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { free_aligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { free_aligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { free_aligned(p); }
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
