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
    std::string error;

    bool null() override { return Scalar(Kind::Other); }
    bool boolean(bool) override { return Scalar(Kind::Other); }
    bool number_integer(number_integer_t v) override { return Number(v); }
    bool number_unsigned(number_unsigned_t v) override { return Number(v); }
    bool number_float(number_float_t v, const string_t&) override { return Number(v); }
    bool string(string_t& v) override {
        if (stack_.empty()) return Fail("the hash cache is not a JSON object");
        const Role role = stack_.back();
        if (role == Role::Top && key_ == "buildinfo") {
            out_.build = std::move(v);
            return true;
        }
        if (role == Role::Entry) {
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
        if (stack_.back() == Role::Files) path_ = k;
        else if (stack_.back() == Role::Top) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        return Fail(e.what());
    }

private:
    enum class Role { Top, Files, Entry, Skip };
    enum class Kind { Other };

    bool Fail(std::string text) {
        error = std::move(text);
        return false;
    }

    template <typename T>
    bool Number(T v) {
        if (!stack_.empty() && stack_.back() == Role::Entry) {
            std::int64_t n = 0;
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

    bool Scalar(Kind) {
        if (stack_.empty()) return Fail("the hash cache is not a JSON object");
        switch (stack_.back()) {
            case Role::Top:
                if (key_ == "buildinfo") return Fail("the hash cache's buildinfo is not a text");
                return true;
            case Role::Files: out_.files.insert_or_assign(path_, CachedDigest{}); return true;
            case Role::Entry:
                entry_bad_ = true;
                ++element_;
                return true;
            case Role::Skip: return true;
        }
        return true;
    }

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
                    entry_ = CachedDigest{};
                    entry_bad_ = false;
                    element_ = 0;
                    stack_.push_back(Role::Entry);
                }
                return true;
            case Role::Entry:
                entry_bad_ = true;
                ++element_;
                stack_.push_back(Role::Skip);
                return true;
            case Role::Skip: stack_.push_back(Role::Skip); return true;
        }
        return true;
    }

    bool Close() {
        const Role role = stack_.back();
        stack_.pop_back();
        if (role == Role::Entry) {
            entry_.usable = !entry_bad_ && element_ == 3;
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
    int element_ = 0;
};

}  // namespace

bool ReadHashCacheText(std::string_view text, HashCacheText& out, std::string& error) {
    out = HashCacheText{};
    out.files.reserve(text.size() / 64);
    CacheReader reader(out);
    if (!Json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true, false)) {
        error = reader.error.empty() ? "the hash cache is not valid JSON" : reader.error;
        return false;
    }
    return true;
}

}  // namespace Integrity
