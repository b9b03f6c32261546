/*
 * Decodes a chunked HTTP body block by block. Feed moves through size line, data, chunk end and
 * trailer, and keeps the unfinished line and the bytes still due between calls, so the caller just
 * passes on whatever each read brought and stops once the state is Done.
 */
#include "content/http_client.h"

namespace Http {
namespace {

constexpr std::size_t kMaxLine = 4096;

bool ParseChunkSize(const std::string& line, std::uint64_t& size) {
    const std::string text = TrimBlanks(line.substr(0, line.find(';')));  // extensions ignored
    // Fifteen hex digits stay below 2^60, so the sum cannot overflow; "1a;x=y" gives 1 * 16 + 10 =
    // 26.
    if (text.empty() || text.size() > 15) return false;
    size = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    return true;
}

}  // namespace

bool ChunkedDecoder::Feed(const char* bytes, std::size_t count, std::string& output, std::string& error) {
    std::size_t i = 0;
    while (i < count) {
        if (state_ == Done) return true;
        if (state_ == ChunkData) {
            // With 10 bytes due and 4 left in the block, 4 are taken and 6 stay due for the next
            // call.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(due_, count - i));
            output.append(bytes + i, take);
            i += take;
            due_ -= take;
            if (due_ == 0) state_ = ChunkEnd;
            continue;
        }
        const char c = bytes[i++];
        if (state_ == ChunkEnd) {
            if (c == '\r') continue;
            if (c != '\n') {
                error = "malformed chunked body (missing CRLF after a chunk)";
                return false;
            }
            state_ = SizeLine;
            continue;
        }
        // SizeLine or Trailer: gather one line.
        if (c != '\n') {
            // Bounds the memory that a line without an end could take; trailer lines are held to
            // it one by one.
            if (line_.size() > kMaxLine) {
                error = "malformed chunked body (line too long)";
                return false;
            }
            line_.push_back(c);
            continue;
        }
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == SizeLine) {
            std::uint64_t size = 0;
            const bool ok = ParseChunkSize(line_, size);
            line_.clear();
            if (!ok) {
                error = "malformed chunked body (bad chunk size)";
                return false;
            }
            due_ = size;
            // A chunk of size 0 has no data and ends the chunks; the first empty line after it
            // ends the body.
            state_ = size == 0 ? Trailer : ChunkData;
        } else {
            if (line_.empty()) state_ = Done;
            line_.clear();  // trailer fields are not used
        }
    }
    return true;
}

}  // namespace Http
