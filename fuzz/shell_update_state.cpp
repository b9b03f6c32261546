// update.json: a text that reads is written back to a text that reads as the same state, and
// the resume record of a partial download round-trips too.
#include <cstdint>
#include <string>

#include "update/download.h"
#include "update/state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto state = update::parse_state(text)) {
        auto again = update::parse_state(update::state_text(state.value()));
        if (!again || !(again.value() == state.value())) __builtin_trap();
    }
    if (auto meta = update::read_part_meta(text)) {
        if (update::read_part_meta(update::part_meta_text(*meta)) != meta) __builtin_trap();
    }
    return 0;
}
