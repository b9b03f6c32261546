// The service's account reply read strictly and written as the front end's account object.
#include <gtest/gtest.h>

#include "directory/account.h"
#include "lib/strict_json.h"

namespace {

// Parses each reply with the strict JSON parser, reads it with directory::Me::read and compares
// what directory::account_json writes as text, so member order and left-out members count as much
// as values. On the way account_id becomes id and the members of profile move to the top level. A
// reply that the reader refuses is matched by the start of its error.
TEST(AccountRecord, replies_become_account_objects_or_name_their_fault) {
    struct Case {
        const char* reply;
        const char* answer;  // the account object, or the start of the reader's error
        bool ok;
    };
    // A null avatar_url and a banner_color of blanks alone are left out, while an empty banner_url
    // is kept; absent roles are written as an empty string. The reply itself, and a warning inside
    // it, may also be an array whose members are read by position.
    const Case cases[] = {
        {R"({"account_id":5,"username":"u"})", R"({"id":5,"username":"u","roles":""})", true},
        {R"({"account_id":-2,"username":"u","roles":["a","b"],"extra":1})", R"({"id":-2,"username":"u","roles":"a,b"})", true},
        {R"({"account_id":5,"username":"u","profile":{"avatar_url":null,"banner_url":"","banner_color":" \u3000 "}})",
         R"({"id":5,"username":"u","roles":"","banner_url":""})", true},
        {R"({"account_id":5,"username":"u","profile":{"banner_color":"\t#0af "},"created_at":null,"warnings":[]})",
         R"({"id":5,"username":"u","roles":"","banner_color":"#0af"})", true},
        {R"([5,"u",["r"],["https://a/x.png"],"2025-01-01",[{"reason":"x"},["y","2026"]]])",
         R"({"id":5,"username":"u","roles":"r","avatar_url":"https://a/x.png","created_at":"2025-01-01","warnings":[{"reason":"x","created_at":""},{"reason":"y","created_at":"2026"}]})",
         true},
        {R"({"account_id":5})", "missing field `username`", false},
        {R"({"account_id":1.5,"username":"u"})", "", false},
        {R"({"account_id":5,"username":"u","profile":null})", "`profile` is null", false},
        {R"({"account_id":5,"username":"u","roles":null})", "`roles` is null", false},
        {R"({"account_id":5,"username":"u","profile":{"banner_color":null}})", "profile: `banner_color` is null", false},
        {R"({"account_id":5,"username":"u","warnings":[{"reason":null}]})", "warning: `reason` is null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto value = lib::json::parse_strict(c.reply);
        // Even the rows with ok false must parse, so that their error comes from the account
        // reader and not from the parser.
        ASSERT_TRUE(value.ok());
        auto me = directory::Me::read(value.value());
        ASSERT_EQ(me.ok(), c.ok) << (me.ok() ? "" : me.error());
        if (c.ok) {
            EXPECT_EQ(directory::account_json(me->record()).dump(), c.answer);
        } else {
            // rfind from position 0 tests for a prefix; the empty answer of the row with 1.5
            // accepts whatever error text comes.
            EXPECT_EQ(me.error().rfind(c.answer, 0), 0u) << me.error();
        }
    }
    // A member given twice makes the reply unusable before it is read.
    EXPECT_FALSE(lib::json::parse_strict(R"({"account_id":5,"username":"u","roles":[],"roles":[]})").ok());
}

}  // namespace
