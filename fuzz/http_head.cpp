// The answer's head: any bytes read into a status and header list or a failure sentence, every
// stored name lower-case and every value trimmed; a Content-Length that reads is its digits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "content/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string head(reinterpret_cast<const char*>(data), size);
    Http::Response response;
    std::string error;
    if (!Http::ParseResponseHead(head, "example.test", response, error)) {
        if (error.empty() || response.status != 0 || !response.headers.empty()) std::abort();
        return 0;
    }
    if (!error.empty() || response.status < -99 || response.status > 999) std::abort();
    for (const auto& [name, value] : response.headers) {
        for (char c : name)
            if (c >= 'A' && c <= 'Z') std::abort();
        if (value != Http::TrimBlanks(value)) std::abort();
    }
    std::uint64_t length = 0;
    const std::string length_text = response.Header("content-length");
    if (Http::ReadContentLength(length_text, length) && std::to_string(length) != length_text.substr(
            length_text.find_first_not_of('0') == std::string::npos ? length_text.size() - 1
                                                                    : length_text.find_first_not_of('0')))
        std::abort();
    return 0;
}
