// The download of a client-mod release into "Korvat.zip.part": streamed, capped while it
// arrives, every chunk handed to the verifier before it is written, flushed to disk at the end.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/app_context.h"
#include "lib/http.h"
#include "lib/result.h"

namespace modinstall {

// Progress events come at most once per this many bytes, besides the first and the last.
inline constexpr std::uint64_t kProgressStep = 262144;

// The download client: the self-update's download waits (connect, and between two reads), no
// total time-out, the launcher's user agent, and
// redirects followed only to https, at most four of them.
lib::Result<lib::http::Client> download_client();

struct PartDownload {
    std::string url;
    std::filesystem::path part;  // created or truncated when the answer arrives
    std::uint64_t size = 0;      // the release's size; 0 when it states none
    std::string detail;          // of the "downloading" events
    std::function<void(std::string_view chunk)> feed;  // sees each chunk before it is written
};

struct Received {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;  // the release's size, else the reply's stated length, else 0
};

// Downloads into the partial file and answers what it received. On failure the
// partial file is removed (a failed removal is ignored) and the text says what went wrong.
lib::Result<Received> download_to_part(lib::AppContext& app, const lib::http::Client& client,
                                            const PartDownload& job, std::stop_token stop = {});

// Removes the partial file; a failure is ignored.
void discard_part(const std::filesystem::path& part);

}  // namespace modinstall
