// The chunked decoder: the first byte picks where the rest is split in two; the decoded bytes
// must be the same for that split as for the whole at once, and never more than was fed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "content/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto* bytes = reinterpret_cast<const char*>(data + 1);
    const std::size_t n = size - 1;
    const std::size_t split = n == 0 ? 0 : data[0] % (n + 1);

    Http::ChunkedDecoder whole;
    std::string whole_out, whole_error;
    const bool whole_ok = whole.Feed(bytes, n, whole_out, whole_error);

    Http::ChunkedDecoder parts;
    std::string parts_out, parts_error;
    const bool parts_ok = parts.Feed(bytes, split, parts_out, parts_error) &&
                          parts.Feed(bytes + split, n - split, parts_out, parts_error);

    if (whole_ok != parts_ok || whole_out != parts_out || whole_error != parts_error) std::abort();
    if (whole_out.size() > n || (whole_ok && whole.state() != parts.state())) std::abort();
    return 0;
}
