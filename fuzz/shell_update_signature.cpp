// Published release signatures: any text parses or is refused with a sentence; a parsed one
// came from at most 4096 bytes and names its key id as 16 upper-case hex digits.
#include <cstdint>
#include <string>

#include "update/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto sig = update::parse_signature(text);
    if (!sig) {
        if (sig.error().empty()) __builtin_trap();
        return 0;
    }
    if (!sig->signature.prehashed || sig->key_id.size() != 16 || sig->text.size() > 4096) __builtin_trap();
    for (char c : sig->key_id)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) __builtin_trap();
    return 0;
}
