/*
 * Turns the cache text into a table of digests by one of two readers. A hand-written scanner tries
 * first and gives up at the first thing it does not expect; the text is then read again from the
 * start by an event-driven JSON reader, which also supplies the error texts. Both write directly
 * into the caller's result, so that result is reset before each attempt. Any change to what one
 * reader accepts or stores has to keep the other in agreement.
 */
#include "integrity/hash_cache_text.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "integrity/json_numbers.h"

namespace Integrity {
namespace {

using Json = nlohmann::json;

// Follows the nesting of the text; only the top object, "files" and each file's array matter,
// everything else is stepped over.
class CacheReader : public nlohmann::json_sax<Json> {
public:
    explicit CacheReader(HashCacheText& out) : out_(out) {}
    // Holds the reason for stopping. A handler that returns false ends the parse, so the first
    // message is the one that stays.
    std::string error;

    bool null() override { return Scalar(Kind::Other); }
    bool boolean(bool) override { return Scalar(Kind::Other); }
    bool number_integer(number_integer_t v) override { return Number(v); }
    bool number_unsigned(number_unsigned_t v) override { return Number(v); }
    bool number_float(number_float_t v, const string_t&) override { return Number(v); }
    bool string(string_t& v) override {
        if (stack_.empty()) return Fail("the hash cache is not a JSON object");
        const Role role = stack_.back();
        // A repeated "buildinfo" overwrites the earlier one, so the last wins.
        if (role == Role::Top && key_ == "buildinfo") {
            out_.build = std::move(v);
            return true;
        }
        if (role == Role::Entry) {
            // Only the third position may hold a text. One elsewhere spoils the entry but is still
            // counted, so later values keep their positions.
            if (element_ == 2) entry_.digest = std::move(v);
            else entry_bad_ = true;
            ++element_;
            return true;
        }
        return Scalar(Kind::Other);
    }
    bool binary(binary_t&) override { return Scalar(Kind::Other); }
    bool start_object(std::size_t) override { return Open(true); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(false); }
    bool end_array() override { return Close(); }
    bool key(string_t& k) override {
        // Keys inside skipped values are ignored, so path_ and key_ keep naming the member being
        // read even while its nested content passes by.
        if (stack_.back() == Role::Files) path_ = k;
        else if (stack_.back() == Role::Top) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return Fail(e.what());
    }

private:
    // The role of each open bracket: the outer object, its "files" object, one file's array, or
    // content that is stepped over.
    enum class Role { Top, Files, Entry, Skip };
    enum class Kind { Other };

    bool Fail(std::string text) {
        error = std::move(text);
        return false;
    }

    // Takes all three number types of the parser and picks the matching FitInt64 overload. Numbers
    // outside a file's array are handled as any other plain value.
    template <typename T>
    bool Number(T v) {
        if (!stack_.empty() && stack_.back() == Role::Entry) {
            std::int64_t n = 0;
            // A fraction is cut, so a size of 12.9 is stored as 12, and -0.5 becomes 0 and fits.
            const NumberFit fit = FitInt64(v, n);
            // Sizes must fit and not be negative; times only fit. Others never match a file.
            if (element_ == 0 && fit == NumberFit::Fits) entry_.size = n;
            else if (element_ == 1 && (fit == NumberFit::Fits || fit == NumberFit::Negative)) entry_.write_time = n;
            else entry_bad_ = true;
            ++element_;
            return true;
        }
        return Scalar(Kind::Other);
    }

    // Handles a plain value by where it stands. Only a "buildinfo" that is no text, or a document
    // without an outer object, stops the parse; a bad value for one file costs only that file's
    // entry.
    bool Scalar(Kind) {
        if (stack_.empty()) return Fail("the hash cache is not a JSON object");
        switch (stack_.back()) {
            case Role::Top:
                if (key_ == "buildinfo") return Fail("the hash cache's buildinfo is not a text");
                return true;
            // A file whose value is not an array is stored as unusable. This also replaces a good
            // entry read earlier under the same path, so the last one wins.
            case Role::Files: out_.files.insert_or_assign(path_, CachedDigest{}); return true;
            case Role::Entry:
                entry_bad_ = true;
                ++element_;
                return true;
            case Role::Skip: return true;
        }
        return true;
    }

    // Pushes exactly one role for each bracket accepted, because Close pops one for each end. A
    // path that returns true without pushing would shift the roles of everything after it.
    bool Open(bool object) {
        if (stack_.empty()) {
            if (!object) return Fail("the hash cache is not a JSON object");
            stack_.push_back(Role::Top);
            return true;
        }
        switch (stack_.back()) {
            case Role::Top:
                if (key_ == "buildinfo") return Fail("the hash cache's buildinfo is not a text");
                if (key_ == "files" && object) {
                    out_.has_files = true;
                    out_.files.clear();  // a later "files" replaces an earlier one
                    stack_.push_back(Role::Files);
                } else {
                    if (key_ == "files") out_.has_files = false;
                    stack_.push_back(Role::Skip);
                }
                return true;
            case Role::Files:
                if (object) {
                    out_.files.insert_or_assign(path_, CachedDigest{});
                    stack_.push_back(Role::Skip);
                } else {
                    // The previous entry was moved out and its counters are stale, so all three
                    // are reset before a new array begins.
                    entry_ = CachedDigest{};
                    entry_bad_ = false;
                    element_ = 0;
                    stack_.push_back(Role::Entry);
                }
                return true;
            case Role::Entry:
                // A nested list or object counts as one element, so [10,[1,2],"ab"] has three
                // elements but is spoiled. The Skip role keeps the inner numbers from being
                // counted.
                entry_bad_ = true;
                ++element_;
                stack_.push_back(Role::Skip);
                return true;
            // Each deeper level gets its own Skip, so the matching ends unwind back to the role
            // that was interrupted.
            case Role::Skip: stack_.push_back(Role::Skip); return true;
        }
        return true;
    }

    // A file's entry is stored only when its array ends, as only then is the count known.
    // [10,500,"ab"] counts 3 and is usable; [10,500] counts 2 and is not.
    bool Close() {
        const Role role = stack_.back();
        stack_.pop_back();
        if (role == Role::Entry) {
            entry_.usable = !entry_bad_ && element_ == 3;
            // Resets the values read so far, so an unusable entry equals the one the other reader
            // stores for a bad size.
            if (!entry_.usable) entry_ = CachedDigest{};
            out_.files.insert_or_assign(path_, std::move(entry_));
        }
        return true;
    }

    HashCacheText& out_;
    std::vector<Role> stack_;
    std::string key_;   // the member of the top object being read
    std::string path_;  // the file of "files" being read
    CachedDigest entry_;
    bool entry_bad_ = false;
    // Position of the next value in the array, raised for bad values as well.
    int element_ = 0;
};

// The cache in the shape SaveHashCache writes it: one object of "buildinfo" and "files", each
// file a [size, time, digest] triple of two integers and a text, no text with an escape or a
// byte outside ASCII. Scanned by hand it costs a small part of the general reader's time. Any
// text of another shape, valid or not, is given up here and left to the general reader, so the
// two never disagree: this scanner takes only texts whose reading is plain.
class SavedShapeReader {
public:
    SavedShapeReader(std::string_view text, HashCacheText& out) : text_(text), out_(out) {}

    // False means "not this shape", not "invalid", and may leave the result partly filled. An
    // empty object is accepted and leaves has_files unset.
    bool Read() {
        if (!Take('{')) return false;
        bool seen_build = false, seen_files = false;
        if (!Take('}')) {
            do {
                std::string_view key;
                if (!Text(key) || !Take(':')) return false;
                if (key == "buildinfo" && !seen_build) {
                    std::string_view build;
                    if (!Text(build)) return false;
                    out_.build.assign(build);
                    seen_build = true;
                } else if (key == "files" && !seen_files) {
                    if (!Files()) return false;
                    seen_files = true;
                } else {
                    // Unknown and repeated members are left to the general reader, which has the
                    // rules for them.
                    return false;
                }
            } while (Take(','));
            if (!Take('}')) return false;
        }
        SkipBlanks();
        // Anything but blanks after the closing brace refuses the text.
        return at_ == text_.size();
    }

private:
    bool Files() {
        if (!Take('{')) return false;
        out_.has_files = true;
        if (Take('}')) return true;
        do {
            // These views point into the input, so path and digest are copied when stored.
            std::string_view path, digest;
            std::int64_t size = 0, write_time = 0;
            if (!Text(path) || !Take(':') || !Take('[') || !Integer(size) || !Take(',') || !Integer(write_time) ||
                !Take(',') || !Text(digest) || !Take(']'))
                return false;
            // A negative size never vouches for a file; any time does.
            CachedDigest entry;
            if (size >= 0) entry = CachedDigest{true, size, write_time, std::string(digest)};
            out_.files.insert_or_assign(std::string(path), std::move(entry));
        } while (Take(','));
        return Take('}');
    }

    void SkipBlanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
            ++at_;
    }

    // Skips blanks, then consumes the character only if it matches. On a mismatch the next token
    // is still unread, which lets callers probe for an optional comma or brace.
    bool Take(char c) {
        SkipBlanks();
        if (at_ == text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    // A text of printable ASCII without escapes.
    bool Text(std::string_view& out) {
        if (!Take('"')) return false;
        const std::size_t start = at_;
        for (; at_ < text_.size(); ++at_) {
            const auto c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                out = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            // Escapes would need decoding and bytes above ASCII a UTF-8 check; refusing them lets
            // the digest and path be taken as plain slices.
            if (c == '\\' || c < 0x20 || c >= 0x7F) return false;
        }
        return false;
    }

    // A JSON integer of at most 18 digits, which always fits.
    bool Integer(std::int64_t& value) {
        SkipBlanks();
        const bool negative = at_ < text_.size() && text_[at_] == '-';
        if (negative) ++at_;
        const std::size_t start = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::size_t digits = at_ - start;
        // Eighteen digits reach at most 999999999999999999, below the int64 maximum, so neither
        // the sum nor its negation overflows. A leading zero as in 007 is not JSON.
        if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return false;
        std::int64_t v = 0;
        // Builds the value digit by digit: 405 goes through 4, 40 and 405.
        for (std::size_t i = start; i < at_; ++i) v = v * 10 + (text_[i] - '0');
        // A fraction or an exponent is the general reader's.
        if (at_ < text_.size() && (text_[at_] == '.' || text_[at_] == 'e' || text_[at_] == 'E')) return false;
        value = negative ? -v : v;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    HashCacheText& out_;
};

}  // namespace

bool ReadHashCacheTextInGeneral(std::string_view text, HashCacheText& out, std::string& error) {
    out = HashCacheText{};
    // Assumes about 64 bytes of text per entry, so 6400 bytes reserve room for 100 files. A wrong
    // guess costs only memory or rehashing.
    out.files.reserve(text.size() / 64);
    CacheReader reader(out);
    // The strict flag makes text after the outer object an error, and the last argument leaves
    // comments disallowed.
    if (!Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false)) {
        error = reader.error.empty() ? "the hash cache is not valid JSON" : reader.error;
        return false;
    }
    return true;
}

bool ReadHashCacheText(std::string_view text, HashCacheText& out, std::string& error) {
    out = HashCacheText{};
    out.files.reserve(text.size() / 64);
    if (SavedShapeReader(text, out).Read()) return true;
    // The general reader resets the result itself, so entries the scanner stored before giving up
    // do not survive.
    return ReadHashCacheTextInGeneral(text, out, error);
}

}  // namespace Integrity
