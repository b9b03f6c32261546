/*
 * Splits a packet id into its category and sub-code to answer two separate questions: whether the
 * id is known, and how it may travel and how large its body may be. PolicyFor does not ask
 * IsKnownPacket, so an unknown id gets a policy too; a caller that must refuse such ids has to
 * check first.
 */
#include "link/policy.h"

namespace Wire {
namespace {

// Highest sub-code of categories 1 to 8.
constexpr std::uint8_t kHighestSubCode[9] = {0, 22, 11, 9, 31, 11, 1, 25, 1};

constexpr PacketPolicy kSmall{false, 4096};
constexpr PacketPolicy kSmallByDatagram{true, 4096};
constexpr PacketPolicy kLarge{false, kMaxBody};

}  // namespace

// The category is tested before it indexes the nine-entry table, because an id can carry any value
// up to 255 there. For 0x0B01 the category is 1 and the sub-code 11, which is within 22, so the id
// is known.
bool IsKnownPacket(PacketId id) {
    const std::uint8_t category = CategoryOf(id);
    const std::uint8_t sub = SubCodeOf(id);
    return category >= 1 && category <= 8 && sub >= 1 && sub <= kHighestSubCode[category];
}

PacketPolicy PolicyFor(PacketId id) {
    const std::uint8_t sub = SubCodeOf(id);
    switch (CategoryOf(id)) {
        case 1:
            switch (sub) {
                case 3: case 4: case 6: case 16: case 21: case 22: return kSmallByDatagram;
                case 13: return {false, kManifestChunkBody};
                default: return kSmall;
            }
        case 2: return kSmall;
        case 3:
            switch (sub) {
                case 3: return {false, 1024};
                case 2: case 7: case 8: return kLarge;
                default: return kSmall;
            }
        case 5:
            switch (sub) {
                case 1: case 9: case 10: return kSmallByDatagram;
                default: return kSmall;
            }
        default: return kLarge;  // categories 4, 6, 7, 8 and every category outside 1 to 8
    }
}

}  // namespace Wire
