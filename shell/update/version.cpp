/*
 * Reads version texts into numbers and identifier lists and orders them; same_version and is_newer
 * differ only in what they ask of that order. parse checks the whole syntax first, so the
 * comparisons can rely on well-formed identifiers, such as pre-release numbers without leading
 * zeros. Build identifiers are the last tie-break: 1.0.0+2 is newer than 1.0.0+1, and the two are
 * not the same version.
 */
#include "update/version.h"

#include "common/text.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>


namespace update {
namespace {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::vector<std::string> build;
};

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so that v never wraps: 18446744073709551615 passes, while a
        // last digit of 6 lowers the bound to 1844674407370955160, one below v, and is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Appends to out as it goes, so after a false answer out may hold the identifiers before the bad
// one; parse then drops the whole Version. An empty identifier, as in a..b or after a final dot,
// is refused.
bool identifiers(std::string_view s, bool pre, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!ok) return false;
        }
        // A numeric pre-release identifier carries no leading zero; build identifiers may.
        if (pre && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
        out.emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::optional<Version> parse(const std::string& raw) {
    std::string_view text = common::trim_unicode_white(raw);
    Version v;
    // The build part is cut off first because its identifiers may hold hyphens: in 1.0.0+a-b the
    // hyphen starts no pre-release.
    std::size_t plus = text.find('+');
    std::string_view head = text.substr(0, plus);
    if (plus != std::string_view::npos && !identifiers(text.substr(plus + 1), false, v.build)) return std::nullopt;
    std::size_t dash = head.find('-');
    std::string_view core = head.substr(0, dash);
    if (dash != std::string_view::npos && !identifiers(head.substr(dash + 1), true, v.pre)) return std::nullopt;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t dot = core.find('.', start);
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        auto n = number(core.substr(start, i < 2 ? dot - start : std::string_view::npos));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        // After the third number dot is npos and this wraps to 0, but the loop ends without using
        // it.
        start = dot + 1;
    }
    return v;
}

int compare_numbers(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Two numeric identifiers compare by length and then by text, so they may exceed 64 bits: 9 orders
// before 10. A numeric one orders before one with a letter or hyphen.
int compare_pre_id(const std::string& a, const std::string& b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros here
        return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    }
    if (na != nb) return na ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Build identifiers: numeric ones by value with leading zeros ignored; at equal value the one
// with more leading zeros (the longer text) orders after.
int compare_build_id(const std::string& a, const std::string& b) {
    bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        std::string_view va(a), vb(b);
        // In an all-zero text nothing is found, and min turns npos into the full length, which
        // leaves an empty view: 0 and 00 then tie here and their lengths decide.
        va.remove_prefix(std::min(va.find_first_not_of('0'), va.size()));
        vb.remove_prefix(std::min(vb.find_first_not_of('0'), vb.size()));
        if (va.size() != vb.size()) return va.size() < vb.size() ? -1 : 1;
        int c = va.compare(vb);
        if (c != 0) return c < 0 ? -1 : 1;
        return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    if (na != nb) return na ? -1 : 1;
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// The first difference decides; when one list runs out, the shorter orders first, as alpha before
// alpha.1.
template <class Cmp>
int compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b, Cmp cmp) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (int c = cmp(a[i], b[i]); c != 0) return c;
    return compare_numbers(a.size(), b.size());
}

int compare(const Version& a, const Version& b) {
    if (int c = compare_numbers(a.major, b.major)) return c;
    if (int c = compare_numbers(a.minor, b.minor)) return c;
    if (int c = compare_numbers(a.patch, b.patch)) return c;
    // A release orders after its pre-releases, 1.0.0-rc.1 before 1.0.0. This must be settled
    // before compare_lists, which would put the empty list first.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_lists(a.pre, b.pre, compare_pre_id)) return c;
    return compare_lists(a.build, b.build, compare_build_id);
}

}  // namespace

bool same_version(const std::string& a, const std::string& b) {
    auto va = parse(a), vb = parse(b);
    return va && vb && compare(*va, *vb) == 0;
}

bool is_version(const std::string& text) { return parse(text).has_value(); }

bool is_newer(const std::string& a, const std::string& b) {
    auto va = parse(a), vb = parse(b);
    return va && vb && compare(*va, *vb) > 0;
}

}  // namespace update
