// The body reader driven by the input: the first bytes choose the fields to read, the rest is
// the body. Every read either yields a value or throws PacketError; nothing reads past the end.
#include <cstddef>
#include <cstdint>

#include "link/body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t plan_length = data[0] % 16;
    if (size < 1 + plan_length) return 0;
    const uint8_t* plan = data + 1;
    Wire::PacketReader reader(data + 1 + plan_length, size - 1 - plan_length);
    for (size_t i = 0; i < plan_length; ++i) {
        const size_t before = reader.Remaining();
        try {
            switch (plan[i] % 5) {
                case 0: reader.ReadU8(); break;
                case 1: reader.ReadU16(); break;
                case 2: reader.ReadU32(); break;
                case 3: reader.ReadU64(); break;
                default: {
                    auto rest = reader.ReadRest();
                    if (rest.size() != before || reader.Remaining() != 0) __builtin_trap();
                }
            }
        } catch (const Wire::PacketError&) {
            if (reader.Remaining() != before) __builtin_trap();  // a failed read moved the cursor
        }
    }
    return 0;
}
