/*
 * Holds the packet policy to a table written out by hand, in both directions. Each id in the table
 * must be known and have the listed transport and body limit, and a sweep over all 16-bit ids must
 * find no others. The remaining checks cover ids just past the table and the fallback policy for
 * unknown categories.
 */
#include <gtest/gtest.h>

#include "link/catalogue.h"
#include "link/policy.h"

namespace {

// A run of subs in one category that share a policy, both ends included: {1, 3, 4, true, 4096}
// covers 1/3 and 1/4. The largest max_body, 1048573, is the 1048576-byte frame limit less the
// three bytes of category, sub and flags.
struct Row {
    int category;
    int first_sub, last_sub;
    bool via_udp;
    std::uint32_t max_body;
};

// The catalogue as the server, the launcher and the game use it: every known id with its policy.
const Row kCatalogue[] = {
    {1, 1, 2, false, 4096},   {1, 3, 4, true, 4096},    {1, 5, 5, false, 4096},   {1, 6, 6, true, 4096},
    {1, 7, 12, false, 4096},  {1, 13, 13, false, 32776}, {1, 14, 15, false, 4096}, {1, 16, 16, true, 4096},
    {1, 17, 20, false, 4096}, {1, 21, 22, true, 4096},  {2, 1, 11, false, 4096},  {3, 1, 1, false, 4096},
    {3, 2, 2, false, 1048573}, {3, 3, 3, false, 1024},  {3, 4, 6, false, 4096},   {3, 7, 8, false, 1048573},
    {3, 9, 9, false, 4096},   {4, 1, 31, false, 1048573}, {5, 1, 1, true, 4096},   {5, 2, 8, false, 4096},
    {5, 9, 10, true, 4096},   {5, 11, 11, false, 4096}, {6, 1, 1, false, 1048573}, {7, 1, 25, false, 1048573},
    {8, 1, 1, false, 1048573},
};

}  // namespace

TEST(PacketPolicy, every_catalogue_id_is_known_with_its_policy) {
    int known = 0;
    for (const Row& row : kCatalogue) {
        for (int sub = row.first_sub; sub <= row.last_sub; ++sub) {
            const auto id = Wire::MakeId(static_cast<std::uint8_t>(row.category), static_cast<std::uint8_t>(sub));
            EXPECT_TRUE(Wire::IsKnownPacket(id)) << row.category << "/" << sub;
            const auto policy = Wire::PolicyFor(id);
            EXPECT_EQ(policy.via_udp, row.via_udp) << row.category << "/" << sub;
            EXPECT_EQ(policy.max_body, row.max_body) << row.category << "/" << sub;
            ++known;
        }
    }
    // Nothing outside the catalogue is known.
    int all_known = 0;
    // The counter is an int because a 16-bit one would wrap at 0xFFFF and never end the loop. Rows
    // do not overlap, so equal counts mean that no id outside the table is known.
    for (int id = 0; id <= 0xFFFF; ++id) all_known += Wire::IsKnownPacket(static_cast<Wire::PacketId>(id));
    EXPECT_EQ(all_known, known);
    // One term per category from 1 to 8, 111 in all. It catches a row dropped from the table and
    // the code together.
    EXPECT_EQ(known, 22 + 11 + 9 + 31 + 11 + 1 + 25 + 1);
}

TEST(PacketPolicy, ids_at_the_edges_of_the_table) {
    struct Case {
        int category, sub;
        bool known;
    } cases[] = {{1, 22, true}, {4, 31, true}, {7, 25, true}, {1, 23, false}, {4, 32, false}, {7, 26, false},
                 {0, 1, false}, {9, 1, false}, {2, 0, false},  {8, 2, false},  {255, 1, false}, {6, 2, false}};
    for (const auto& c : cases)
        EXPECT_EQ(Wire::IsKnownPacket(Wire::MakeId(static_cast<std::uint8_t>(c.category), static_cast<std::uint8_t>(c.sub))),
                  c.known)
            << c.category << "/" << c.sub;
    // Categories outside 1 to 8 keep the largest body, never the datagram.
    for (int category : {0, 9, 200, 255}) {
        // PolicyFor gives an answer for unknown ids too, so a caller that must refuse them has to
        // ask IsKnownPacket.
        auto p = Wire::PolicyFor(Wire::MakeId(static_cast<std::uint8_t>(category), 1));
        EXPECT_FALSE(p.via_udp);
        EXPECT_EQ(p.max_body, 1048573u);
    }
    // The limits 32776 and 1024 stand in one row each, 1/13 and 3/3, so these lines also tie the
    // named ids to their rows.
    EXPECT_EQ(Wire::PolicyFor(Wire::Id::ManifestChunk).max_body, 32776u);
    EXPECT_EQ(Wire::PolicyFor(Wire::Id::FileRequest).max_body, 1024u);
    EXPECT_EQ(Wire::PolicyFor(Wire::Id::ModList).max_body, 1048573u);
}
