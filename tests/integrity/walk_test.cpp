// The folder walk: depth limit, links, cancel and folders that cannot be read.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "integrity/walk.h"
#include "platform/file.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// Clears the process-wide fault hook when the scope ends, also when a failed ASSERT leaves the
// test early, so injected errors cannot leak into the tests that follow.
struct FaultHookReset {
    ~FaultHookReset() { platform::SetFaultHook({}); }
};

struct Walked {
    std::vector<std::string> files, folders, errors;
    int count = 0;
};

// Runs a walk from an empty key prefix and sorts the reported keys into files, folders and errors.
// The callback returns true throughout, so nothing here cuts a walk short except the cancel flag.
Walked Walk(const fs::path& start, const std::atomic<bool>* cancel = nullptr) {
    Walked w;
    w.count = Integrity::WalkTree(
        start, "", cancel,
        [&](const Integrity::WalkEntry&, const std::string& key, bool is_folder) {
            (is_folder ? w.folders : w.files).push_back(key);
            return true;
        },
        [&](const std::string& key) { w.errors.push_back(key); });
    return w;
}

}  // namespace

TEST(WalkTree, a_chain_50_deep_is_entered_47_levels_and_the_48th_counts_once) {
    korvat_test::TempFolder tmp;
    fs::path p = tmp.path();
    for (int i = 1; i <= 50; ++i) p /= "d";
    fs::create_directories(p);
    const Walked w = Walk(tmp.path());
    EXPECT_EQ(w.count, 1);
    ASSERT_EQ(w.errors.size(), 1u);
    // Keys are relative with no leading slash, so a folder at depth n has n - 1 slashes: "d" has
    // 0, "d/d" has 1, and depth 48 has 47. Depths 49 and 50 are never reached and add no further
    // errors.
    EXPECT_EQ(std::count(w.errors[0].begin(), w.errors[0].end(), '/'), 47);  // the folder at depth 48
}

TEST(WalkTree, a_link_to_an_ancestor_is_not_walked_again_and_the_walk_ends) {
    korvat_test::TempFolder tmp;
    fs::create_directories(tmp.path() / "a" / "b");
    std::ofstream(tmp.path() / "a" / "b" / "f.lua") << "x";
    // "up" points at its own ancestor and "top" at the start folder. Following either would report
    // the file again under a longer key, such as "a/b/up/b/f.lua" or "top/a/b/f.lua".
    fs::create_directory_symlink(tmp.path() / "a", tmp.path() / "a" / "b" / "up");
    fs::create_directory_symlink(tmp.path(), tmp.path() / "top");
    const Walked w = Walk(tmp.path());
    // A link that is not followed is no error, so it must not raise the count.
    EXPECT_EQ(w.count, 0);
    EXPECT_EQ(w.files, std::vector<std::string>{"a/b/f.lua"});
}

TEST(WalkTree, a_folder_reached_through_two_links_is_walked_once) {
    korvat_test::TempFolder tmp;
    fs::create_directories(tmp.path() / "outside");
    // "outside" lies beside the walked folder, so its file can be reached only through the links.
    // Which link is met first depends on the directory order, hence the check of the number of
    // files and not of their keys.
    fs::create_directories(tmp.path() / "game");
    std::ofstream(tmp.path() / "outside" / "x.lua") << "x";
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "game" / "l1");
    fs::create_directory_symlink(tmp.path() / "outside", tmp.path() / "game" / "l2");
    const Walked w = Walk(tmp.path() / "game");
    EXPECT_EQ(w.files.size(), 1u);
}

TEST(WalkTree, links_to_files_count_as_files_and_broken_links_are_skipped) {
    korvat_test::TempFolder tmp;
    std::ofstream(tmp.path() / "real.txt") << "x";
    fs::create_symlink(tmp.path() / "real.txt", tmp.path() / "alias.txt");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "broken");
    Walked w = Walk(tmp.path());
    // Directory iteration has no fixed order, so the keys are sorted before they are compared.
    std::sort(w.files.begin(), w.files.end());
    EXPECT_EQ(w.files, (std::vector<std::string>{"alias.txt", "real.txt"}));
    EXPECT_EQ(w.count, 0);
}

TEST(WalkTree, a_cancel_before_the_start_returns_at_once_and_during_it_stops_within_256_entries) {
    korvat_test::TempFolder tmp;
    // With 300 entries, a walk that ignored the flag would pass the bound of 256 checked below.
    for (int i = 0; i < 300; ++i) std::ofstream(tmp.path() / ("f" + std::to_string(i))) << "";
    std::atomic<bool> cancel{true};
    EXPECT_EQ(Walk(tmp.path(), &cancel).files.size(), 0u);
    cancel = false;
    std::size_t seen = 0;
    Integrity::WalkTree(tmp.path(), "", &cancel, [&](const Integrity::WalkEntry&, const std::string&, bool) {
        // The flag goes up at the tenth entry while the callback still returns true, so the stop
        // has to come from the flag. The walk may report some more entries before it looks at it.
        if (++seen == 10) cancel = true;
        return true;
    });
    EXPECT_LT(seen, 256u);
}

TEST(WalkTree, a_folder_refused_for_access_is_empty_and_other_failures_count) {
    korvat_test::TempFolder tmp;
    // Declared after the temp folder and so destroyed before it: the hook is gone by the time the
    // folder is cleaned up.
    FaultHookReset reset;
    fs::create_directories(tmp.path() / "denied");
    fs::create_directories(tmp.path() / "broken");
    std::ofstream(tmp.path() / "denied" / "a") << "";
    std::ofstream(tmp.path() / "broken" / "b") << "";
    // A return of 0 injects no fault. The two named folders fail when they are listed, while the
    // start folder and other operations go through as usual.
    platform::SetFaultHook([&](platform::FileOp op, const fs::path& p) {
        if (op != platform::FileOp::List) return 0;
        if (p.filename() == "denied") return EACCES;
        if (p.filename() == "broken") return EIO;
        return 0;
    });
    const Walked w = Walk(tmp.path());
    // The EIO folder gives both the count and the one error key. The EACCES folder appears in
    // neither, and its file stays unseen.
    EXPECT_EQ(w.count, 1);
    EXPECT_EQ(w.errors, std::vector<std::string>{"broken"});
    EXPECT_TRUE(w.files.empty());
}
