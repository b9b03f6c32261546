/*
 * Carries JSON text through an answer without building values from it. member_text runs a Scanner
 * once over the whole text, which checks the grammar and notes where the wanted member's value
 * starts and ends. raw_json wraps such text in a marked node, and write_answer walks the value
 * tree, copying marked text as it stands and dumping the rest. The Scanner's parsing methods share
 * one position and one error: they move the position past what they accept and answer false on a
 * fault.
 */
#include "lib/raw_json.h"

#include <cstdint>
#include <vector>

#include "common/utf8.h"
#include "lib/strict_json.h"

namespace lib::json {
namespace {

// A raw text is held as the one member of an object under this name, which no answer uses (a
// name that begins with NUL): the text moves into the node without a copy, and a writer that
// does not know the mark still writes valid JSON.
const std::string kRawMark = std::string("\0raw", 4);
// Deeper nesting than kMaxDepth is refused: a scan must not run out of stack on hostile input.

class Scanner {
public:
    // Only a view is kept, so the characters must outlive the scanner.
    explicit Scanner(std::string_view text) : t_(text) {}

    std::string_view text() const { return t_; }
    std::size_t at() const { return at_; }
    const std::string& error() const { return error_; }
    bool failed() const { return !error_.empty(); }

    void blanks() {
        while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    // The first error stands, with the position at the time of the call, so at_ must be right
    // before this is called. Answers false so that a parsing method can return it directly.
    bool fail(const char* what) {
        if (error_.empty()) error_ = std::string(what) + " at byte " + std::to_string(at_);
        return false;
    }
    bool peek(char c) const { return at_ < t_.size() && t_[at_] == c; }

    // A string; its decoded text into `out` when given.
    bool string(std::string* out) {
        if (!peek('"')) return fail("expected a string");
        ++at_;
        while (at_ < t_.size()) {
            auto c = static_cast<unsigned char>(t_[at_]);
            if (c == '"') return ++at_, true;
            if (c < 0x20) return fail("control character in a string");
            // escape() steps past the whole sequence, so an escaped quote never reaches the
            // closing-quote test above.
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x80) {
                // The common case, a run of plain ASCII, without decoding.
                std::size_t start = at_;
                while (at_ < t_.size()) {
                    auto a = static_cast<unsigned char>(t_[at_]);
                    if (a >= 0x80 || a < 0x20 || a == '"' || a == '\\') break;
                    ++at_;
                }
                if (out) out->append(t_.substr(start, at_ - start));
                continue;
            }
            std::size_t start = at_;
            // Decoding moves at_; it is put back first so that the error names the sequence's
            // first byte.
            if (common::decode_utf8(t_, at_) < 0) return at_ = start, fail("invalid UTF-8 in a string");
            if (out) out->append(t_.substr(start, at_ - start));
        }
        return fail("unterminated string");
    }

    bool value(int depth) {
        // Objects and arrays recurse through here, one deeper each time, so this one test bounds
        // the stack.
        if (depth > kMaxDepth) return fail("nesting too deep");
        blanks();
        if (at_ >= t_.size()) return fail("expected a value");
        switch (t_[at_]) {
        // The null count keeps a nested object from decoding its keys or matching the wanted name.
        case '{': return object(depth, nullptr, {}, nullptr);
        case '[': return array(depth);
        case '"': return string(nullptr);
        case 't': return word("true");
        case 'f': return word("false");
        case 'n': return word("null");
        default: return number();
        }
    }

    // An object; at the top, the span of member `name` and its count.
    bool object(int depth, std::size_t* count, std::string_view name, std::string_view* found) {
        // The caller has already seen the opening brace.
        ++at_;
        blanks();
        if (peek('}')) return ++at_, true;
        for (;;) {
            blanks();
            std::string key;
            if (!string(count ? &key : nullptr)) return false;
            blanks();
            if (!peek(':')) return fail("expected ':'");
            ++at_;
            blanks();
            // The span starts after the blanks and ends where value() stopped: for {"a": 1 } it is
            // just 1.
            std::size_t start = at_;
            if (!value(depth + 1)) return false;
            if (count && key == name) {
                ++*count;
                *found = t_.substr(start, at_ - start);
            }
            blanks();
            // A comma must be followed by another key, so {"a":1,} fails with "expected a string".
            if (peek(',')) {
                ++at_;
                continue;
            }
            if (peek('}')) return ++at_, true;
            return fail("expected ',' or '}'");
        }
    }

private:
    bool array(int depth) {
        ++at_;
        blanks();
        if (peek(']')) return ++at_, true;
        for (;;) {
            if (!value(depth + 1)) return false;
            blanks();
            // The loop goes straight to value(), so [1,] fails at the bracket with "expected a
            // value".
            if (peek(',')) {
                ++at_;
                continue;
            }
            if (peek(']')) return ++at_, true;
            return fail("expected ',' or ']'");
        }
    }

    bool word(std::string_view w) {
        // Near the end substr gives fewer characters, so a cut-off "tru" fails. What follows the
        // word is left to the caller: "truex" stops at x, where no value may go on.
        if (t_.substr(at_, w.size()) != w) return fail("expected a value");
        at_ += w.size();
        return true;
    }

    bool digits() {
        std::size_t start = at_;
        while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
        return at_ > start;
    }

    // Checks the form only and computes nothing, so no number is too large here.
    bool number() {
        if (peek('-')) ++at_;
        // A leading zero stands alone: in 01 the scan stops at the 1, which the caller then
        // refuses.
        if (peek('0')) ++at_;
        else if (!digits()) return fail("expected a value");
        if (peek('.')) {
            ++at_;
            if (!digits()) return fail("expected a digit");
        }
        if (peek('e') || peek('E')) {
            ++at_;
            if (peek('+') || peek('-')) ++at_;
            if (!digits()) return fail("expected a digit");
        }
        return true;
    }

    bool hex4(unsigned& v) {
        // Tested before reading, since the loop takes four characters without looking for the end.
        if (at_ + 4 > t_.size()) return fail("invalid escape");
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = t_[at_++];
            unsigned d = c >= '0' && c <= '9' ? unsigned(c - '0')
                         : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                         : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                                : 16u;
            if (d == 16) return fail("invalid escape");
            // Each digit shifts the earlier ones up by four bits: 00e9 gives 0, 0, 14, then 14 *
            // 16 + 9 = 233.
            v = v * 16 + d;
        }
        return true;
    }

    bool escape(std::string* out) {
        ++at_;
        if (at_ >= t_.size()) return fail("unterminated string");
        char c = t_[at_++];
        // The two texts run in parallel: the character at place i in the first stands for the one
        // at place i in the second.
        static const std::string_view kSimple = "\"\\/bfnrt", kMeans = "\"\\/\b\f\n\r\t";
        if (auto i = kSimple.find(c); i != std::string_view::npos) {
            if (out) out->push_back(kMeans[i]);
            return true;
        }
        if (c != 'u') return fail("invalid escape");
        unsigned v = 0;
        if (!hex4(v)) return false;
        // A low half is valid only right after a high one, where it is consumed below.
        if (v >= 0xdc00 && v <= 0xdfff) return fail("lone surrogate");
        if (v >= 0xd800 && v <= 0xdbff) {
            unsigned low = 0;
            if (t_.substr(at_, 2) != "\\u") return fail("lone surrogate");
            at_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return fail("lone surrogate");
            // Each half carries ten bits: d83d de00 gives 0x10000 + (0x3d << 10) + 0x200 =
            // 0x1f600.
            v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
        }
        if (out) append_utf8(*out, v);
        return true;
    }

    // The lead byte holds the length and the top bits, each further byte six bits more: 0xe9
    // becomes c3 a9. escape() passes no surrogate and at most 0x10ffff, so four bytes suffice.
    static void append_utf8(std::string& out, unsigned v) {
        if (v < 0x80) {
            out.push_back(static_cast<char>(v));
        } else if (v < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (v >> 6)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3f)));
        } else if (v < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (v >> 12)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (v >> 18)));
            out.push_back(static_cast<char>(0x80 | ((v >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (v & 0x3f)));
        }
    }

    std::string_view t_;
    // Must never pass t_.size(), because substr throws for a start beyond the end.
    std::size_t at_ = 0;
    std::string error_;
};

// The size test comes before begin() is read, so an empty object is not dereferenced. An object
// with the mark beside other members counts as ordinary.
bool is_raw(const nlohmann::ordered_json& value) {
    return value.is_object() && value.size() == 1 && value.begin().key() == kRawMark && value.begin()->is_string();
}

// Sums the raw texts alone; ordinary values add nothing, so the result is a size hint and not a
// bound.
std::size_t raw_bytes(const nlohmann::ordered_json& value) {
    if (is_raw(value)) return value.begin()->get_ref<const std::string&>().size();
    std::size_t n = 0;
    if (value.is_structured())
        for (const auto& member : value) n += raw_bytes(member);
    return n;
}

void write(const nlohmann::ordered_json& value, std::string& out) {
    // Tested first, because a raw node is an object too and would otherwise be written with its
    // mark.
    if (is_raw(value)) {
        out += value.begin()->get_ref<const std::string&>();
    } else if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) out.push_back(',');
            first = false;
            // Wrapping the key as a JSON value lets dump() quote and escape it.
            out += nlohmann::ordered_json(key).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            out.push_back(':');
            write(member, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out.push_back(',');
            write(value[i], out);
        }
        out.push_back(']');
    } else {
        out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

}  // namespace

nlohmann::ordered_json raw_json(std::string text) {
    nlohmann::ordered_json node = nlohmann::ordered_json::object();
    node[kRawMark] = std::move(text);
    return node;
}

std::string write_answer(const nlohmann::ordered_json& value) {
    std::string out;
    out.reserve(raw_bytes(value) + 4096);  // a long raw text is appended once, never regrown
    write(value, out);
    return out;
}

// The view answered points into `text` and is valid only as long as those characters are.
Result<std::string_view> member_text(std::string_view text, std::string_view name) {
    Scanner s(text);
    s.blanks();
    if (!s.peek('{')) {
        s.fail("expected an object");
        return fail(s.error());
    }
    std::size_t count = 0;
    std::string_view found;
    if (!s.object(0, &count, name, &found)) return fail(s.error());
    s.blanks();
    // The object's scan ends at its closing brace, so "{} {}" fails here at byte 3.
    if (s.at() != text.size()) {
        s.fail("trailing characters");
        return fail(s.error());
    }
    // Counted after the whole text has been checked, so a syntax fault anywhere is reported before
    // a missing or repeated field.
    if (count == 0) return fail("missing field `" + std::string(name) + "`");
    if (count > 1) return fail("duplicate field `" + std::string(name) + "`");
    return found;
}

}  // namespace lib::json
