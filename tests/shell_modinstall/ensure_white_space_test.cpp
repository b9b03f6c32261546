// mod_ensure's channel of Unicode white space alone is no channel: "release" is asked for.
#include <gtest/gtest.h>

#include "mod_fixture.h"

namespace korvat_test {
namespace {

TEST_F(ModTest, a_channel_of_unicode_white_space_alone_asks_for_the_release_channel) {
    directory->PublishMod("release", Release("1.2.0"));
    // U+3000 and U+00A0; the game folder of U+2003 alone counts as none as well.
    auto run = Command("mod_ensure", {{"gameDir", "\xe2\x80\x83"}, {"channel", "\xe3\x80\x80\xc2\xa0"}});
    ASSERT_EQ(run.answer["ok"], true) << run.out;
    EXPECT_EQ(run.answer["result"]["state"], "updated");
    EXPECT_EQ(run.answer["result"]["path"], Archive().string());
    const auto lookups = directory->Requests(testkit::kModReleasePath);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].target, "/v1/releases/mod?branch=release");
}

}  // namespace
}  // namespace korvat_test
