// The shell's reading of a failure reply: any status and body give a Problem whose error object
// can be written, with the reply's status, a message, and no blank optional text.
#include <cstdint>
#include <string>

#include "directory/problem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int status = 100 + (data[0] << 8 | data[1]) % 900;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
    directory::Problem p = directory::Problem::from_reply(status, body);
    if (p.status != status || p.message.empty()) __builtin_trap();
    if (p.support_url && p.support_url->find_first_not_of(" \t\r\n\f\v") == std::string::npos) __builtin_trap();
    if (p.decision_id && p.decision_id->find_first_not_of(" \t\r\n\f\v") == std::string::npos) __builtin_trap();
    if (status == 404 && p.code.empty()) __builtin_trap();
    nlohmann::json object = directory::problem_json(p);
    (void)object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
