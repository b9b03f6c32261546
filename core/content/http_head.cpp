// The head of an answer: its status line, its header lines and the Content-Length value.
#include "content/http_client.h"

#include "base/text.h"

namespace Http {
namespace {

// At most the 3 characters after the first space; leading blanks and a sign are accepted and
// whatever follows the digits is ignored.
bool ReadStatus(const std::string& line, int& status) {
    // ParseResponseHead has already made sure that the line holds a space. "HTTP/1.1 200 OK" gives
    // "200", and a longer number is cut, so "2000" also reads as 200.
    const std::string text = line.substr(line.find(' ') + 1, 3);
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    int value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    status = negative ? -value : value;
    return true;
}

void ParseHeaderLines(const std::string& head, std::size_t from, HeaderList& headers) {
    while (from < head.size()) {
        auto end = head.find('\n', from);
        // A last line without a newline still counts; the next start then lies past the end and
        // stops the loop.
        if (end == std::string::npos) end = head.size();
        const std::string line = head.substr(from, end - from);
        from = end + 1;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The first colon splits the line, so "Host: a:81" keeps "a:81" whole. Trimming removes
        // the "\r" of a CRLF ending, and repeated names are appended in order of arrival.
        headers.emplace_back(ToLowerAscii(TrimBlanks(line.substr(0, colon))), TrimBlanks(line.substr(colon + 1)));
    }
}

}  // namespace

bool ReadContentLength(const std::string& text, std::uint64_t& length) {
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. At
        // 1844674407370955161 a further 5 still fits and gives UINT64_MAX, while a 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    length = value;
    return true;
}

bool ParseResponseHead(const std::string& head, const std::string& authority, Response& response, std::string& error) {
    const auto line_end = head.find('\n');
    const std::string line = head.substr(0, line_end);
    if (line.size() < 5 || line.compare(0, 5, "HTTP/") != 0 || line.find(' ') == std::string::npos) {
        error = authority + " did not answer with HTTP";
        return false;
    }
    int status = 0;
    if (!ReadStatus(line, status)) {
        error = authority + " sent a malformed status line";
        return false;
    }
    response.status = status;
    // A failed status line returns before this, leaving the response untouched.
    if (line_end != std::string::npos) ParseHeaderLines(head, line_end + 1, response.headers);
    return true;
}

}  // namespace Http
