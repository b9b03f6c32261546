// One request and its answer on a fresh connection: the request buffer, the head, and the body
// framed by chunks, by a length or by the close of the connection.
#include <array>
#include <memory>

#include "content/http_client.h"
#include "content/https_transport.h"
#include "base/text.h"

namespace Http {
namespace {

constexpr std::size_t kBlock = 16384;
// Tested before each read, so the buffered bytes can pass it by at most one block.
constexpr std::size_t kMaxHead = 65536;

std::string BuildRequest(const Request& request, const Url& url) {
    std::string text;
    text.reserve(512 + request.body.size());
    text += request.method + " " + url.target + " HTTP/1.1\r\n";
    text += "Host: " + url.Authority() + "\r\n";
    text += "User-Agent: " + UserAgent() + "\r\n";
    text += "Accept: application/json, */*\r\n";
    // Nothing here decompresses a body, so the server is asked to send it unencoded.
    text += "Accept-Encoding: identity\r\n";
    text += "Connection: close\r\n";
    for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
    // An empty POST or PUT still says "Content-Length: 0", which tells the server not to wait for
    // a body; a GET without one sends no length.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT")
        text += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    text += "\r\n";
    text += request.body;
    return text;
}

// The state of one exchange, so that every step reports through the same few texts.
class Exchanger {
public:
    // Request, URL, response and error are held by reference and must outlive the object. The
    // block lives on the heap to keep 16 KB off the caller's stack.
    Exchanger(const Request& request, const Url& url, Response& response, std::string& error)
        : request_(request), url_(url), authority_(url.Authority()), response_(response), error_(error),
          block_(std::make_unique<std::array<char, kBlock>>()) {}

    bool Run() {
        if (!connection_.Open(url_, request_.connect_timeout_ms, request_.io_timeout_ms, error_, request_.should_stop))
            return false;
        const std::string text = BuildRequest(request_, url_);
        if (!connection_.Send(text.data(), text.size())) {
            error_ = connection_.stopped() ? StoppedText()
                                           : "the connection to " + authority_ + " broke while sending the request";
            return false;
        }
        std::string rest;
        // The head as a whole must come within the I/O time-out; the body is watched for stalls.
        connection_.LimitStep(request_.io_timeout_ms);
        if (!ReadHead(rest)) return false;
        // Zero lifts the limit again; otherwise a long download that keeps moving would be cut off
        // after the time allowed for the head.
        connection_.LimitStep(0);

        const int status = response_.status;
        // These answers end with their head as far as this client goes. A HEAD answer may name a
        // Content-Length without sending the bytes, so reading on would only wait for nothing. A
        // redirect's body is left unread, also when Fetch then does not follow it. Of the 1xx
        // answers only 101 gets here.
        if (request_.method == "HEAD" || (status >= 100 && status <= 199) || status == 204 || status == 304 ||
            (IsRedirectStatus(status) && !response_.Header("location").empty()))
            return true;

        // An error page goes into response_.body under the max_body cap and does not reach
        // on_data, so it cannot end up in the file that a caller is writing.
        streaming_ = request_.on_data && status >= 200 && status <= 299;
        if (streaming_ && request_.on_response && !request_.on_response(status, response_)) {
            error_ = "the download was stopped";
            return false;
        }
        const std::string length_text = response_.Header("content-length");
        bool has_length = false;
        if (!length_text.empty()) {
            // Checked before the transfer coding, so a malformed length fails the exchange even
            // when chunks would frame the body.
            if (!ReadContentLength(length_text, length_)) {
                error_ = authority_ + " sent a malformed Content-Length";
                return false;
            }
            has_length = true;
        }
        // The value can be a list and in any letter case, hence the lower-casing and the search.
        // With length_ at 0, on_progress reports an unknown total.
        if (ToLowerAscii(response_.Header("transfer-encoding")).find("chunked") != std::string::npos) {
            length_ = 0;  // the chunks frame the body; a length beside them means nothing
            return ReadChunked(rest);
        }
        if (has_length) return ReadLength(rest);
        return ReadToClose(rest);
    }

private:
    std::string StoppedText() const { return "the request to " + authority_ + " was stopped"; }

    // Reads one block; false with the error set for anything but data and (when allowed) the
    // close. `closed` tells which of the two ended the read.
    bool Read(std::size_t capacity, std::size_t& got, bool& closed, const char* context) {
        closed = false;
        // The capacity must not exceed kBlock, the size of the buffer behind it. Callers look at
        // closed before they use got.
        switch (connection_.Receive(block_->data(), capacity, got)) {
            case ReceiveOutcome::Data: return true;
            case ReceiveOutcome::Closed: closed = true; return true;
            case ReceiveOutcome::TimedOut: error_ = IoErrorText(url_, request_.io_timeout_ms, true, context); return false;
            case ReceiveOutcome::Broken: error_ = IoErrorText(url_, request_.io_timeout_ms, false, context); return false;
            case ReceiveOutcome::Stopped: error_ = StoppedText(); return false;
        }
        return false;
    }

    // Interim answers (1xx but 101) are passed over and the next head is read; their bytes
    // count against the same head limit, so a stream of them cannot go on for ever.
    bool ReadHead(std::string& rest) {
        std::string buffer;
        std::size_t interim_bytes = 0;
        std::size_t searched = 0;
        for (;;) {
            // Fewer than 4 bytes cannot hold the blank line, and the check also keeps size() - 3
            // below from wrapping round.
            if (buffer.size() >= 4) {
                const auto end = buffer.find("\r\n\r\n", searched);
                if (end != std::string::npos) {
                    const std::string head = buffer.substr(0, end);
                    // What remains is either the next head, after an interim answer, or the first
                    // bytes of the body, which are handed on in rest.
                    buffer.erase(0, end + 4);
                    searched = 0;
                    if (!ParseHead(head)) return false;
                    // 101 counts as final, because after it the connection no longer speaks HTTP.
                    if (response_.status >= 100 && response_.status <= 199 && response_.status != 101) {
                        interim_bytes += end + 4;
                        // Cleared so that no status or header of the interim answer shows up in
                        // the final one. The loop then searches the leftover bytes before it reads
                        // again, as both heads may have come in one block.
                        response_.status = 0;
                        response_.headers.clear();
                        continue;
                    }
                    rest = std::move(buffer);
                    return true;
                }
                // The terminator may be split between reads: with 100 bytes ending in CR LF CR,
                // the next search starts at 97 and finds it once the last LF arrives, without
                // scanning the rest again.
                searched = buffer.size() - 3;
            }
            if (buffer.size() + interim_bytes > kMaxHead) {
                error_ = "the answer from " + authority_ + " has oversized headers";
                return false;
            }
            std::size_t got = 0;
            bool closed = false;
            if (!Read(kBlock, got, closed, "before it answered")) return false;
            if (closed) {
                error_ = authority_ + " closed the connection without answering";
                return false;
            }
            buffer.append(block_->data(), got);
        }
    }

    bool ParseHead(const std::string& head) { return ParseResponseHead(head, authority_, response_, error_); }

    bool Sink(const char* bytes, std::size_t count) {
        // A block may hold only chunk framing and decode to nothing; on_data is not called for
        // that.
        if (count == 0) return true;
        received_ += count;
        if (streaming_) {
            if (!request_.on_data(bytes, count)) {
                error_ = "the download was stopped";
                return false;
            }
            if (request_.on_progress) request_.on_progress(received_, length_);
            return true;
        }
        // The cap applies to bodies in memory only, and a body of exactly max_body bytes still
        // fits.
        if (response_.body.size() + count <= request_.max_body) {
            response_.body.append(bytes, count);
            return true;
        }
        error_ = "the answer from " + authority_ + " is larger than " + std::to_string(request_.max_body) + " bytes";
        return false;
    }

    bool ReadChunked(const std::string& rest) {
        ChunkedDecoder decoder;
        std::string output;
        // The bytes read along with the head go first; they may already complete the body, and
        // then no further read takes place.
        if (!decoder.Feed(rest.data(), rest.size(), output, error_) || !Sink(output.data(), output.size()))
            return false;
        while (decoder.state() != ChunkedDecoder::Done) {
            std::size_t got = 0;
            bool closed = false;
            if (!Read(kBlock, got, closed, "in the middle of the answer")) return false;
            // A close counts as an error until the decoder is Done, even if the data of the last
            // chunk has arrived in full.
            if (closed) {
                error_ = "the answer from " + authority_ + " ended in the middle of a chunk";
                return false;
            }
            output.clear();
            if (!decoder.Feed(block_->data(), got, output, error_) || !Sink(output.data(), output.size()))
                return false;
        }
        return true;
    }

    bool ReadLength(const std::string& rest) {
        // Bytes beyond the announced length are dropped: with a length of 10 and 14 bytes in hand,
        // 10 are passed on and the loop is skipped.
        if (!Sink(rest.data(), static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), length_)))) return false;
        while (received_ < length_) {
            // Never asks for more than is due: with 17000 bytes left, a full first read of 16384
            // is followed by a request for 616.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, length_ - received_));
            std::size_t got = 0;
            bool closed = false;
            if (!Read(want, got, closed, "in the middle of the answer")) return false;
            if (closed) {
                error_ = "the answer from " + authority_ + " ended after " + std::to_string(received_) + " of " +
                         std::to_string(length_) + " bytes";
                return false;
            }
            if (!Sink(block_->data(), got)) return false;
        }
        return true;
    }

    bool ReadToClose(const std::string& rest) {
        if (!Sink(rest.data(), rest.size())) return false;
        for (;;) {
            std::size_t got = 0;
            bool closed = false;
            if (!Read(kBlock, got, closed, "in the middle of the answer")) return false;
            // Without chunks or a length, the close is the only mark of the end, so here it means
            // success.
            if (closed) return true;
            if (!Sink(block_->data(), got)) return false;
        }
    }

    const Request& request_;
    const Url& url_;
    const std::string authority_;
    Response& response_;
    std::string& error_;
    Connection connection_;
    std::unique_ptr<std::array<char, kBlock>> block_;
    bool streaming_ = false;
    // Counts body bytes after chunk decoding; ReadLength also uses it as its position.
    std::uint64_t received_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace

// Each call builds a new Exchanger, so the counters start at 0 for every hop of a redirect.
bool Connection::Exchange(const Request& request, const Url& url, Response& response, std::string& error) {
    // The connection closes with the exchanger, on every way out.
    return Exchanger(request, url, response, error).Run();
}

}  // namespace Http
