#include "asset_pack.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace asset_pack {
namespace {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    return digest;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_lower(std::string_view text, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when the tag's text (from "<script" to ">") has an attribute named src.
bool has_src_attribute(std::string_view tag) {
    for (std::size_t at = find_lower(tag, "src", 0); at != std::string_view::npos; at = find_lower(tag, "src", at + 1)) {
        const bool starts = at > 0 && is_space(tag[at - 1]);
        std::size_t after = at + 3;
        while (after < tag.size() && is_space(tag[after])) ++after;
        const bool ends = after < tag.size() && (tag[after] == '=' || tag[after] == '>' || tag[after] == '/');
        if (starts && ends) return true;
    }
    return false;
}

std::uint64_t next_key(std::uint64_t key) {  // splitmix64: a fixed sequence, so builds repeat
    key += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = key;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Tries one key; fills `table` and answers true when every path gets a slot of its own.
bool try_key(const std::vector<std::string>& paths, std::uint64_t key, Table& table) {
    const std::size_t n = paths.size();
    const std::size_t pair_count = assets::displacement_count(n);
    std::vector<assets::PathHash> hashes;
    hashes.reserve(n);
    for (const std::string& path : paths) hashes.push_back(assets::hash_path(path, key));
    std::vector<std::vector<std::size_t>> buckets(pair_count);
    for (std::size_t i = 0; i < n; ++i) buckets[hashes[i].g % pair_count].push_back(i);
    std::vector<std::size_t> order(pair_count);
    for (std::size_t b = 0; b < pair_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

    table.key = key;
    table.displacements.assign(pair_count, {});
    constexpr std::size_t kFree = static_cast<std::size_t>(-1);
    table.slots.assign(n, kFree);
    std::vector<std::size_t> placed;
    for (std::size_t b : order) {
        const std::vector<std::size_t>& members = buckets[b];
        if (members.empty()) break;
        bool found = false;
        for (std::uint32_t d1 = 0; d1 < n && !found; ++d1) {
            for (std::uint32_t d2 = 0; d2 < n && !found; ++d2) {
                table.displacements[b] = {d1, d2};
                placed.clear();
                for (std::size_t i : members) {
                    const std::size_t slot = assets::slot_of(hashes[i], table.displacements.data(), pair_count, n);
                    if (table.slots[slot] != kFree) break;
                    table.slots[slot] = i;
                    placed.push_back(slot);
                }
                found = placed.size() == members.size();
                if (!found) {
                    for (std::size_t slot : placed) table.slots[slot] = kFree;
                }
            }
        }
        if (!found) return false;
    }
    return true;
}

void append_literal(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
            out += static_cast<char>(c);
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        }
    }
    out += '"';
}

}  // namespace

std::string content_hash(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const auto digest = sha256(bytes);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
    std::string out(8, '0');
    for (char& c : out) {
        c = kDigits[value % 62];
        value /= 62;
    }
    return out;
}

std::string script_hash_source(std::string_view script) {
    const auto digest = sha256(script);
    unsigned char base64[45];
    const int length = EVP_EncodeBlock(base64, digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length)) + "'";
}

std::vector<std::string> inline_script_hashes(std::string_view html) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = find_lower(html, "<script", at)) != std::string_view::npos) {
        const std::size_t name_end = at + 7;
        if (name_end < html.size() && !is_space(html[name_end]) && html[name_end] != '>') {
            at = name_end;  // another element, such as <scripts>
            continue;
        }
        const std::size_t tag_end = html.find('>', name_end);
        if (tag_end == std::string_view::npos) break;
        const std::size_t close = find_lower(html, "</script", tag_end + 1);
        if (close == std::string_view::npos) break;
        if (!has_src_attribute(html.substr(at, tag_end - at))) {
            out.push_back(script_hash_source(html.substr(tag_end + 1, close - tag_end - 1)));
        }
        at = close + 8;
    }
    return out;
}

std::string replace_reference(std::string_view page, std::string_view from, std::string_view to) {
    const std::string quoted_from = "\"" + std::string(from) + "\"";
    const std::size_t at = page.find(quoted_from);
    if (at == std::string_view::npos || page.find(quoted_from, at + 1) != std::string_view::npos) {
        throw std::runtime_error("the page must name " + quoted_from + " exactly once");
    }
    return std::string(page.substr(0, at)) + "\"" + std::string(to) + "\"" +
           std::string(page.substr(at + quoted_from.size()));
}

std::string compress(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                              reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_TRUE) {
        throw std::runtime_error("brotli could not compress an asset");
    }
    out.resize(size);
    return out;
}

Table build_table(const std::vector<std::string>& paths, std::uint64_t first_key) {
    if (paths.empty()) throw std::runtime_error("the asset set is empty");
    if (std::set<std::string>(paths.begin(), paths.end()).size() != paths.size()) {
        throw std::runtime_error("an asset path is given twice");
    }
    Table table;
    std::uint64_t key = first_key;
    for (int attempt = 0; attempt < 10000; ++attempt) {
        if (try_key(paths, key, table)) return table;
        key = next_key(key);
    }
    throw std::runtime_error("no hash key gives every asset a slot of its own");
}

std::string table_source(const std::vector<Entry>& entries, const Table& table, std::string_view script_hash,
                         const std::vector<PageHashes>& pages) {
    std::string out =
        "// Generated by korvat-pack-assets from app/front; do not edit.\n"
        "#include \"assets/asset_table.h\"\n\nnamespace assets::table {\nnamespace {\n\n";
    for (std::size_t slot = 0; slot < table.slots.size(); ++slot) {
        const std::string body = compress(entries[table.slots[slot]].plain);
        out += "// " + entries[table.slots[slot]].path + "\nconstexpr unsigned char kBody" + std::to_string(slot) +
               "[] = {";
        for (std::size_t i = 0; i < body.size(); ++i) {
            if (i % 24 == 0) out += "\n   ";
            out += ' ';
            out += std::to_string(static_cast<unsigned char>(body[i]));
            out += ',';
        }
        out += "\n};\n\n";
    }
    for (std::size_t p = 0; p < pages.size(); ++p) {
        out += "constexpr std::string_view kPage" + std::to_string(p) + "Hashes[] = {";
        for (const std::string& hash : pages[p].hashes) {
            append_literal(out, hash);
            out += ", ";
        }
        out += "{}};\n";  // never empty, so a page without inline scripts still has an array
    }
    out += "\n}  // namespace\n\n";
    out += "extern const std::uint64_t kHashKey = " + std::to_string(table.key) + "ULL;\n";
    out += "extern const std::size_t kDisplacementCount = " + std::to_string(table.displacements.size()) + ";\n";
    out += "extern const Displacement kDisplacements[] = {\n";
    for (const assets::Displacement& d : table.displacements) {
        out += "    {" + std::to_string(d.d1) + "u, " + std::to_string(d.d2) + "u},\n";
    }
    out += "};\nextern const std::size_t kEntryCount = " + std::to_string(table.slots.size()) + ";\n";
    out += "extern const Asset kEntries[] = {\n";
    for (std::size_t slot = 0; slot < table.slots.size(); ++slot) {
        const Entry& entry = entries[table.slots[slot]];
        out += "    {";
        append_literal(out, entry.path);
        out += ", kBody" + std::to_string(slot) + ", " + std::to_string(entry.plain.size()) + "u},\n";
    }
    out += "};\nextern const std::string_view kScriptHash = ";
    append_literal(out, script_hash);
    out += ";\nextern const std::size_t kPageCount = " + std::to_string(pages.size()) + ";\n";
    out += "extern const PageScripts kPages[] = {\n";
    for (std::size_t p = 0; p < pages.size(); ++p) {
        out += "    {";
        append_literal(out, pages[p].page);
        out += ", kPage" + std::to_string(p) + "Hashes, " + std::to_string(pages[p].hashes.size()) + "u},\n";
    }
    out += "    {{}, nullptr, 0u},\n};\n\n}  // namespace assets::table\n";
    return out;
}

}  // namespace asset_pack
