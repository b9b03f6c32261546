// The directory's problem replies: any body must read into a reply and a failure sentence.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "directory/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    Directory::Reply reply;
    reply.received = true;
    // The first byte picks the status and also stays in the body: an object starting with '{'
    // (123, odd) runs as 503, the same object after a space (32, even) as 429.
    reply.status = size > 0 && data[0] % 2 ? 503 : 429;
    reply.json = nlohmann::json::parse(body, nullptr, false, false);
    // With exceptions off, a failed parse yields a discarded value; null stands in for it before
    // the text methods run.
    if (reply.json.is_discarded()) reply.json = nullptr;
    if (reply.json.is_object()) Directory::Reply::ReadProblem(reply.json, reply);
    if (reply.retry_after < 0 || reply.retry_after > Directory::kMaxRetryAfter) __builtin_trap();
    (void)reply.ErrorText();
    (void)reply.MaintenanceText(1740832200);
    (void)reply.MaintenanceText(-5000000000LL);
    return 0;
}
