/*
 * Serves files embedded in the program and builds the content security policy that admits their
 * scripts. A request goes from serve through lookup, which finds the entry in the generated table,
 * to decompress, which unpacks it anew for each call. The policy takes a separate path:
 * script_sources gathers the hashes for a page and with_script_sources merges them into the
 * configured policy text. The tables are constant, so nothing here keeps changing state between
 * calls.
 */
#include "assets/assets.h"

#include <brotli/decode.h>

#include <stdexcept>
#include <vector>

#include "assets/asset_table.h"
#include "assets/path_hash.h"
#include "config/app_config.h"

namespace assets {
namespace {

bool is_policy_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_policy_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_policy_space(text.back())) text.remove_suffix(1);
    return text;
}

// Directive names compare without regard to case, so "Script-Src 'self'" matches.
bool names_script_src(std::string_view directive) {
    constexpr std::string_view kName = "script-src";
    directive = trim(directive);
    if (directive.size() < kName.size()) return false;
    for (std::size_t i = 0; i < kName.size(); ++i) {
        char c = directive[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    // The name must end here or be followed by a space; otherwise "script-src-elem" would pass for
    // it.
    return directive.size() == kName.size() || is_policy_space(directive[kName.size()]);
}

}  // namespace

const Asset* lookup(std::string_view path) {
    const PathHash hash = hash_path(path, table::kHashKey);
    const Asset& entry =
        table::kEntries[slot_of(hash, table::kDisplacements, table::kDisplacementCount, table::kEntryCount)];
    // Only one slot is examined, so this comparison is what tells a stored path from an unknown
    // one that hashes to the same slot.
    return entry.path == path ? &entry : nullptr;
}

std::span<const Asset> entries() { return {table::kEntries, table::kEntryCount}; }

std::string decompress(const Asset& asset) {
    // One byte of room more than recorded, so that a stream longer than its record fails too.
    std::string plain(asset.plain_size + 1, '\0');
    // Goes in as the room available and comes back as the bytes written.
    std::size_t decoded = plain.size();
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        asset.compressed.size(), asset.compressed.data(), &decoded, reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.plain_size) {
        throw std::runtime_error("the embedded asset " + std::string(asset.path) + " does not decode");
    }
    plain.resize(decoded);
    return plain;
}

std::string_view mime_type(std::string_view path) {
    struct Kind {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Kind kKinds[] = {
        {".html", "text/html"},      {".js", "text/javascript"}, {".css", "text/css"},
        {".ttf", "font/ttf"},        {".woff2", "font/woff2"},   {".svg", "image/svg+xml"},
        {".png", "image/png"},       {".jpg", "image/jpeg"},     {".webp", "image/webp"},
        {".json", "application/json"}, {".ico", "image/x-icon"},
    };
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const Kind& kind : kKinds) {
        // Only the last path segment counts, and it needs something before the extension:
        // "/a/x.js" is a script, while "/a/.js" falls through to the default type. Case matters.
        if (name.size() > kind.extension.size() && name.ends_with(kind.extension)) return kind.mime;
    }
    return "application/octet-stream";
}

std::string_view script_hash() { return table::kScriptHash; }

// The page must equal the table's name exactly; the "/" shorthand of serve is not applied here. An
// unknown page gives an empty span.
std::span<const std::string_view> inline_script_hashes(std::string_view page) {
    for (std::size_t i = 0; i < table::kPageCount; ++i) {
        if (table::kPages[i].page == page) return {table::kPages[i].hashes, table::kPages[i].count};
    }
    return {};
}

std::string with_script_sources(std::string_view policy, std::span<const std::string_view> sources) {
    std::string added;
    for (std::string_view source : sources) {
        added += ' ';
        added += source;
    }
    std::size_t start = 0;
    // With `<=` an empty policy still gets one pass; a last directive without ';' sets end to the
    // size, and start = end + 1 then stops the loop.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        const std::string_view directive = policy.substr(start, end - start);
        if (names_script_src(directive)) {
            // Insert after the directive's last source, keeping the text around it as it was.
            std::size_t last = end;
            while (last > start && is_policy_space(policy[last - 1])) --last;
            // With source X, "script-src 'self' ; img-src *" becomes "script-src 'self' X ;
            // img-src *". Only the first script-src is extended.
            std::string out(policy.substr(0, last));
            out += added;
            out += policy.substr(last);
            return out;
        }
        start = end + 1;
    }
    std::string out(trim(policy));
    if (added.empty()) return out;
    // No script-src was found, so one is appended: "img-src *" becomes "img-src *; script-src X".
    // A closing ';' is not doubled, and an empty policy gives just "script-src X".
    if (!out.empty() && out.back() != ';') out += ';';
    if (!out.empty()) out += ' ';
    out += "script-src";
    out += added;
    return out;
}

// The shared script hash comes first, so a page without inline scripts still gets one source.
std::vector<std::string_view> script_sources(std::string_view page) {
    std::vector<std::string_view> sources{script_hash()};
    for (std::string_view hash : inline_script_hashes(page)) sources.push_back(hash);
    return sources;
}

std::string content_security_policy(std::string_view page) {
    return with_script_sources(config::kContentSecurityPolicy, script_sources(page));
}

// An unknown path gives nullopt, but an asset that does not decode throws out of decompress, so
// callers must expect both.
std::optional<Served> serve(std::string_view path) {
    if (path == "/") path = "/index.html";
    const Asset* asset = lookup(path);
    if (asset == nullptr) return std::nullopt;
    return Served{decompress(*asset), mime_type(asset->path)};
}

}  // namespace assets
