// Scripted answers of the web server double and the byte resources with their range modes.
#include <algorithm>
#include <cstdlib>

#include "testkit/web_server.h"

namespace testkit {
namespace {

// Ends with the blank line, so a body can be appended directly. Headers keep their order and their
// duplicates.
std::string HeadText(int status, const WebHeaders& headers) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

// Appends without replacing: a name that stands in both lists is sent twice.
WebHeaders With(WebHeaders headers, const WebHeaders& extra) {
    headers.insert(headers.end(), extra.begin(), extra.end());
    return headers;
}

// "bytes=N-" or "bytes=N-M"; false when there is no such header or it is of another form.
bool ParseRange(const std::string& text, std::uint64_t& first, std::uint64_t& last, bool& open_end) {
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    if (text.rfind("bytes=", 0) != 0) return false;
    const std::string range = text.substr(6);
    const auto dash = range.find('-');
    // A dash in front is the suffix form, such as "bytes=-500"; ChoosePart then answers with the
    // whole content.
    if (dash == std::string::npos || dash == 0) return false;
    first = std::strtoull(range.substr(0, dash).c_str(), nullptr, 10);
    // For "100-" the dash is at 3 and the size is 4, so the end is open; "100-199" gives last =
    // 199.
    open_end = dash + 1 == range.size();
    last = open_end ? 0 : std::strtoull(range.substr(dash + 1).c_str(), nullptr, 10);
    return true;
}

// The outcome of ChoosePart: a status, the slice of `count` bytes from `first`, and the headers
// that describe it.
struct Part {
    int status = 200;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    WebHeaders headers;
};

// Decides for both ServeBytes and ServePattern, so real and generated content follow the same
// range rules. It works on the size alone and never touches the bytes.
Part ChoosePart(const WebRequest& request, std::uint64_t size, RangeMode mode) {
    Part part;
    part.count = size;
    std::uint64_t first = 0, last = 0;
    bool open_end = true;
    const std::string range = request.Header("Range");
    // A missing, ignored or unreadable range gives the whole content with status 200. ParseRange
    // stands last, so past this point first, last and open_end are filled in.
    if (range.empty() || mode == RangeMode::Ignore || !ParseRange(range, first, last, open_end)) {
        part.headers = {{"Content-Length", std::to_string(size)}};
        return part;
    }
    // The second test also catches empty content: with size 0 any parsed range ends here, so size
    // - 1 below cannot wrap around.
    if (mode == RangeMode::Unsatisfiable || first >= size) {
        part.status = 416;
        part.count = 0;
        part.headers = {{"Content-Range", "bytes */" + std::to_string(size)}, {"Content-Length", "0"}};
        return part;
    }
    // An end that is open or too far is cut to the last byte. With size 1000, both "bytes=900-"
    // and "bytes=900-5000" give last = 999 and a count of 100, since last is inclusive.
    if (open_end || last >= size) last = size - 1;
    part.status = 206;
    part.first = first;
    part.count = last - first + 1;
    // Only the header lies. For "bytes=100-199" it names 101-199, while the 100 bytes sent still
    // start at 100.
    const std::uint64_t named = mode == RangeMode::WrongContentRange ? first + 1 : first;
    part.headers = {{"Content-Range", "bytes " + std::to_string(named) + "-" + std::to_string(last) + "/" +
                                          std::to_string(size)},
                    {"Content-Length", std::to_string(part.count)}};
    return part;
}

}  // namespace

std::string ReasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Any other code still gets a phrase, so the status line keeps its three parts.
        default: return "Status";
    }
}

// Each byte depends on its absolute position alone, so a client's slice can be checked without
// building what precedes it: PatternBytes(100, 3) holds bytes 100, 101 and 102.
std::string PatternBytes(std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = PatternByte(offset + i);
    return bytes;
}

// Only records a step; the server plays the steps in the order they were added. Returning the
// answer itself lets calls be chained.
WebAnswer& WebAnswer::Send(std::string bytes) {
    Step step;
    step.bytes = std::move(bytes);
    steps.push_back(std::move(step));
    return *this;
}

// The wait follows every piece, the last included: 10 bytes with piece 4 go out as 4, 4 and 2 with
// three waits. A piece of 0 sends everything at once, without a wait.
WebAnswer& WebAnswer::Trickle(std::string bytes, std::size_t piece, int delay_ms) {
    Step step;
    step.bytes = std::move(bytes);
    step.piece = piece;
    step.delay_ms = delay_ms;
    steps.push_back(std::move(step));
    return *this;
}

WebAnswer& WebAnswer::Pause(int ms) {
    Step step;
    step.kind = Step::Kind::Pause;
    step.delay_ms = ms;
    steps.push_back(std::move(step));
    return *this;
}

// Stores just position and length, so a huge body costs no memory; the server produces the bytes
// while writing.
WebAnswer& WebAnswer::SendPattern(std::uint64_t offset, std::uint64_t count) {
    Step step;
    step.kind = Step::Kind::Pattern;
    step.offset = offset;
    step.count = count;
    steps.push_back(std::move(step));
    return *this;
}

WebAnswer& WebAnswer::Then(Ending how) {
    ending = how;
    return *this;
}

WebAnswer WebAnswer::Status(int status, const std::string& body, const WebHeaders& extra) {
    WebAnswer answer;
    answer.Send(HeadText(status, With({{"Content-Length", std::to_string(body.size())}}, extra)) + body);
    return answer;
}

// The whole message becomes one Send step. The extension goes on the closing zero chunk, and
// trailers follow it.
WebAnswer WebAnswer::Chunked(int status, const std::vector<std::string>& chunks, const std::string& extension,
                             const WebHeaders& trailers, const WebHeaders& extra) {
    char size[32];
    std::string text = HeadText(status, With({{"Transfer-Encoding", "chunked"}}, extra));
    for (const auto& chunk : chunks) {
        // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". An empty chunk would be
        // written as size 0, which a client reads as the end of the body.
        std::snprintf(size, sizeof size, "%zx", chunk.size());
        text += std::string(size) + "\r\n" + chunk + "\r\n";
    }
    text += "0" + (extension.empty() ? std::string() : ";" + extension) + "\r\n";
    for (const auto& [name, value] : trailers) text += name + ": " + value + "\r\n";
    // The closing blank line is needed even when there are no trailers.
    text += "\r\n";
    WebAnswer answer;
    answer.Send(std::move(text));
    return answer;
}

// No length is announced, so the client learns where the body ends from the close alone, and `how`
// decides whether that end looks proper.
WebAnswer WebAnswer::CloseDelimited(int status, const std::string& body, Ending how) {
    WebAnswer answer;
    answer.Send(HeadText(status, {{"Connection", "close"}}) + body);
    answer.ending = how;
    return answer;
}

WebAnswer WebAnswer::Redirect(int status, const std::string& location) {
    return Status(status, "", {{"Location", location}});
}

// Nothing is added or checked, which allows answers that are not valid HTTP.
WebAnswer WebAnswer::Raw(std::string bytes, Ending how) {
    WebAnswer answer;
    answer.Send(std::move(bytes));
    answer.ending = how;
    return answer;
}

WebAnswer ServeBytes(const WebRequest& request, const std::string& content, RangeMode mode, const WebHeaders& extra) {
    const Part part = ChoosePart(request, content.size(), mode);
    WebAnswer answer;
    // For a 416 both first and count are 0, so substr gives an empty body.
    answer.Send(HeadText(part.status, With(part.headers, extra)) +
                content.substr(static_cast<std::size_t>(part.first), static_cast<std::size_t>(part.count)));
    return answer;
}

WebAnswer ServePattern(const WebRequest& request, std::uint64_t size, RangeMode mode) {
    const Part part = ChoosePart(request, size, mode);
    WebAnswer answer;
    answer.Send(HeadText(part.status, part.headers));
    // A 416 or an empty resource is the head alone.
    if (part.count > 0) answer.SendPattern(part.first, part.count);
    return answer;
}

}  // namespace testkit
