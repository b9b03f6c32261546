// Where the directory's texts are trimmed of white space, Unicode's white space counts, not only
// ASCII blanks: a no-break space, an em space or an ideographic space around a value.
#include <gtest/gtest.h>

#include <string>

#include "directory/language.h"
#include "directory/play_ticket.h"
#include "directory/problem.h"

namespace {

// UTF-8 bytes, two for this one and three for each of the next two. A trim that looks at single
// ASCII bytes would leave them in place. They are std::string so that + joins them to literals.
const std::string kNoBreak = "\xc2\xa0";      // U+00A0
const std::string kEmSpace = "\xe2\x80\x83";  // U+2003
const std::string kIdeographic = "\xe3\x80\x80";  // U+3000

TEST(DirectoryWhiteSpace, host_ids_addresses_problem_texts_and_the_language_are_trimmed_of_unicode_white_space) {
    // A host id that is not blank is sent alone, and the address x:1 is dropped.
    EXPECT_EQ(directory::ticket_request_body(kIdeographic + "h-7" + kNoBreak, "x:1").dump(),
              R"({"server":{"host_id":"h-7"}})");
    // A host id of white space alone counts as absent, so the trimmed address is sent in its
    // place.
    EXPECT_EQ(directory::ticket_request_body(kEmSpace + kIdeographic, kNoBreak + "10.0.0.1:4444" + kEmSpace).dump(),
              R"({"server":{"address":"10.0.0.1:4444"}})");

    const nlohmann::json detail = {{"detail", kEmSpace + "Back soon." + kIdeographic}, {"title", "Title"}};
    EXPECT_EQ(directory::Problem::from_reply(503, detail.dump()).message, "Back soon.");
    // Blankness is judged after trimming, so this detail gives way to the title; with both blank,
    // the status text is used.
    const nlohmann::json blank_detail = {{"detail", kNoBreak + kIdeographic}, {"title", kNoBreak + "Title"}};
    EXPECT_EQ(directory::Problem::from_reply(503, blank_detail.dump()).message, "Title");
    const nlohmann::json blank_both = {{"detail", kEmSpace}, {"title", kIdeographic}};
    EXPECT_EQ(directory::Problem::from_reply(503, blank_both.dump()).message,
              "the directory returned 503 Service Unavailable");

    // Only the ends are trimmed: the no-break space inside the third value stays, so it does not
    // equal ru. Case is ignored, and a blank value does not select Russian.
    struct {
        std::string lang;
        bool russian;
    } languages[] = {
        {kIdeographic + "ru" + kNoBreak, true},
        {kEmSpace + "RU", true},
        {kNoBreak + "ru" + kNoBreak + "s", false},
        {kIdeographic, false},
    };
    for (const auto& row : languages) {
        directory::set_directory_language(row.lang);
        EXPECT_EQ(directory::use_russian(), row.russian) << row.lang;
    }
    // The language is set for the whole process, so it is put back for the tests that run after
    // this one.
    directory::set_directory_language("en");
}

}  // namespace
