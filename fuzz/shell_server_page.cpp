// The server list's scan of a reply for its "items" text: any text is located or refused without
// a crash; a located text is a JSON value inside a body that is valid JSON (the scan accepts
// nothing that the reference parser refuses), and the account reply's reader and writer hold.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/account.h"
#include "lib/raw_json.h"
#include "lib/strict_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto items = lib::json::member_text(text, "items");
    if (items) {
        if (!nlohmann::json::accept(text) || !nlohmann::json::accept(items.value())) __builtin_trap();
        const char* begin = items.value().data();
        if (begin < text.data() || begin + items.value().size() > text.data() + text.size()) __builtin_trap();
    }
    if (auto value = lib::json::parse_strict(text)) {
        if (auto me = directory::Me::read(value.value())) (void)directory::account_json(me->record()).dump();
    }
    return 0;
}
