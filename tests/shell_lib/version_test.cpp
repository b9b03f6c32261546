/*
 * Runs pairs of version texts through same_version and is_newer, each in both directions, and
 * compares the answers with a table. The order follows semantic versioning, except that build
 * metadata counts too. Text that is no version gets false from both predicates, so it is neither
 * equal to anything, itself included, nor newer.
 */
#include <gtest/gtest.h>

#include "update/version.h"

namespace {

// At most one of the three flags is true in a row; all three are false when a side is no version.
// Numbers compare as numbers, so beta.10 is newer than beta.9 and +002 is older than +10; when the
// numbers are equal, more leading zeros win, so +01 is newer than +1. A number must fit 64 bits:
// 18446744073709551615 is accepted and one more is not a version.
struct Order {
    const char* a;
    const char* b;
    bool same;
    bool a_newer;
    bool b_newer;
};

// Each row: both predicates in both directions.
const Order kOrders[] = {
    {"1.10.0", "1.9.9", false, true, false},
    {"1.4.2", "1.4.2-beta.2", false, true, false},
    {"1.4.2-beta.10", "1.4.2-beta.9", false, true, false},
    {"1.4.2-beta", "1.4.2-2", false, true, false},
    {"1.4.2-alpha", "1.4.2-alpha.1", false, false, true},
    {"1.4.2-rc.1", "1.4.2", false, false, true},
    {"1.4.2+2", "1.4.2+1", false, true, false},
    {"1.4.2+b1", "1.4.2+b2", false, false, true},
    {"1.4.2+1", "1.4.2", false, true, false},
    {"1.4.2+01", "1.4.2+1", false, true, false},
    {"1.4.2+002", "1.4.2+10", false, false, true},
    {"1.4.2+1", "1.4.2+a", false, false, true},
    {"1.4.2-rc.1+zz", "1.4.2", false, false, true},
    {"2.0.0", "1.99.99", false, true, false},
    {"1.4.2", "1.4.2", true, false, false},
    {"1.4.2-beta.2+b7", "1.4.2-beta.2+b7", true, false, false},
    {" 1.4.2\n", "1.4.2", true, false, false},
    {"\xc2\xa0" "1.4.2\xe3\x80\x80", "1.4.2", true, false, false},  // no-break and ideographic spaces
    {"18446744073709551615.0.0", "18446744073709551614.0.0", false, true, false},
    // Not versions: every answer is false, whichever way round.
    {"", "", false, false, false},
    {"latest", "latest", false, false, false},
    {"v2.0.0", "2.0.0", false, false, false},
    {"1.4", "1.3.0", false, false, false},
    {"1.4.2 beta", "1.4.2", false, false, false},
    {"01.4.2", "1.4.2", false, false, false},
    {"1.04.2", "1.4.2", false, false, false},
    {"1.4.2-01", "1.4.2-1", false, false, false},
    {"1.4.2-", "1.4.2", false, false, false},
    {"1.4.2+", "1.4.2", false, false, false},
    {"1.4.2-a..b", "1.4.2", false, false, false},
    {"1.4.2-a_b", "1.4.2", false, false, false},
    {"1.4.2.0", "1.4.2", false, false, false},
    {"18446744073709551616.0.0", "1.0.0", false, false, false},
    {"1.4.2\xff", "1.4.2", false, false, false},
};

TEST(VersionOrder, table_of_orderings_answers_both_predicates_both_ways) {
    for (const auto& row : kOrders) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        EXPECT_EQ(update::same_version(row.a, row.b), row.same);
        // The swapped call must give the same answer, while is_newer below has its own expectation
        // for each direction.
        EXPECT_EQ(update::same_version(row.b, row.a), row.same);
        EXPECT_EQ(update::is_newer(row.a, row.b), row.a_newer);
        EXPECT_EQ(update::is_newer(row.b, row.a), row.b_newer);
    }
}

}  // namespace
