/*
 * Turns a zstd-compressed JSON manifest into a Manifest record. ParseManifest drives it: it
 * fingerprints the compressed bytes, decompresses them under a size limit, parses the text, checks
 * the format and then fills the root files, archives and volatile patterns. The helpers write into
 * the caller's record as they go and stop at the first malformed entry, so after a false return
 * the record may be partly filled and only the error text counts.
 */
#include "integrity/manifest.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <new>

#include <nlohmann/json.hpp>

#include "integrity/digest.h"
#include "integrity/json_numbers.h"
#include "integrity/paths.h"

namespace Integrity {
namespace {

// The most that one decompression step can produce, 128 KiB. Output beyond that waits for the next
// turn of the loop.
constexpr std::size_t kDecodeStep = 131072;

// Lets unique_ptr release the stream on every early return and when an allocation throws.
struct DStreamFree {
    void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// Sets the message and gives false, so a caller can report and return in one statement.
bool Fail(std::string& error, std::string text) {
    error = std::move(text);
    return false;
}

const char* kDecompressPrefix = "the manifest failed to decompress: ";

}  // namespace

bool DecompressManifest(std::string_view bytes, std::string& out, std::string& error) {
    out.clear();
    if (bytes.empty()) return Fail(error, "the manifest is empty");
    // Reads only the frame header, so an oversized claim is refused before anything is decoded.
    const unsigned long long stated_size = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
    if (stated_size == ZSTD_CONTENTSIZE_ERROR) return Fail(error, "the manifest is not a zstd frame");
    const bool stated = stated_size != ZSTD_CONTENTSIZE_UNKNOWN;
    if (stated && stated_size > kManifestMaxBytes) {
        return Fail(error, "the manifest claims to decompress to " + std::to_string(stated_size) + " bytes");
    }
    // Both modes decode step by step: a stated size is only a claim, and memory follows the
    // bytes that really come out of the frame.
    const std::uint64_t limit = stated ? stated_size : kManifestMaxBytes;
    try {
        std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
        if (!stream) return Fail(error, "could not create a zstd stream");
        std::unique_ptr<char[]> step(new char[kDecodeStep]);
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        for (;;) {
            ZSTD_outBuffer o{step.get(), kDecodeStep, 0};
            // Advances both the input and output positions. A result of 0 means that a frame is
            // fully decoded and flushed; other values that are not errors mean more is expected.
            const std::size_t ret = ZSTD_decompressStream(stream.get(), &o, &in);
            if (ZSTD_isError(ret)) return Fail(error, kDecompressPrefix + std::string(ZSTD_getErrorName(ret)));
            // Checked before appending, so the output never grows past the limit. With a stated
            // size of 1000, 900 bytes held and 200 new ones make 1100 and are refused.
            if (out.size() + o.pos > limit) {
                out.clear();
                if (stated) return Fail(error, std::string(kDecompressPrefix) + "length mismatch");
                return Fail(error, "the manifest decompresses to more than " + std::to_string(kManifestMaxBytes) + " bytes");
            }
            out.append(step.get(), o.pos);
            // Both conditions are needed. Input can be used up while output is still waiting in
            // the stream, and a frame can end while input remains, in which case decoding goes on
            // and its output counts towards the same limit.
            if (in.pos == in.size && ret == 0) break;
            // No input left, nothing produced and the frame still open means that further turns
            // could not progress. Without this exit the loop would not end on a cut-off frame.
            if (o.pos == 0 && in.pos == in.size) {
                out.clear();
                if (stated) return Fail(error, kDecompressPrefix + std::string(ZSTD_getErrorString(ZSTD_error_srcSize_wrong)));
                return Fail(error, "the manifest's zstd frame is truncated");
            }
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        // Clearing alone keeps the capacity, so the memory is given back before the message is
        // built.
        out.shrink_to_fit();
        return Fail(error, std::string(kDecompressPrefix) + "not enough memory");
    }
    // Catches output shorter than stated; longer output was already refused in the loop.
    if (stated && out.size() != stated_size) {
        out.clear();
        return Fail(error, std::string(kDecompressPrefix) + "length mismatch");
    }
    return true;
}

namespace {

// A malformed entry fails the whole manifest, whereas the game's own list skips such entries.
bool ParseRoot(const nlohmann::json& root, Manifest& m, std::string& error) {
    if (!root.is_array()) return Fail(error, "the manifest has no root array");
    m.root.reserve(root.size());
    for (const auto& element : root) {
        // Two elements are enough: a missing hash, or one that is not a text, leaves the entry's
        // hash at its default.
        if (!element.is_array() || element.size() < 2 || !element[0].is_string()) {
            return Fail(error, "a root entry is not [path, size, hash]");
        }
        ManifestEntry entry;
        entry.path = element[0].get<std::string>();
        // Checked before the entry is stored, so no path that PathEscapes reports gets into the
        // root list.
        if (PathEscapes(entry.path)) return Fail(error, "a root entry path escapes the game directory: " + entry.path);
        std::int64_t size = -1;
        switch (ReadInt64(element[1], size)) {
            case NumberFit::Fits: entry.size = size; break;
            // A size that is no number, such as null, is accepted and leaves the entry's default
            // size.
            case NumberFit::NotANumber: break;
            case NumberFit::Negative: return Fail(error, "a root entry of " + entry.path + " has a negative size");
            case NumberFit::TooLarge: return Fail(error, "a root entry of " + entry.path + " has a size that does not fit");
        }
        if (element.size() > 2 && element[2].is_string()) {
            entry.hash = element[2].get<std::string>();
            for (char& c : entry.hash) {
                // Brings hashes to lower case, "AB12" to "ab12", so that later comparisons need
                // not consider case. Only the ASCII letters are touched, whatever the locale.
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            }
        }
        m.root.push_back(std::move(entry));
    }
    return true;
}

bool ParseArchives(const nlohmann::json& archives, Manifest& m, std::string& error) {
    if (!archives.is_object()) return Fail(error, "the manifest has no archives object");
    m.archives.reserve(archives.size());
    for (const auto& [path, value] : archives.items()) {  // the object keeps its names in byte order
        if (PathEscapes(path)) return Fail(error, "an archive path escapes the game directory: " + path);
        if (!value.is_array()) return Fail(error, "archive " + path + " is not a list of entries");
        std::vector<ArchiveEntry> members;
        members.reserve(value.size());
        for (const auto& element : value) {
            // Stricter than the root entries: the size must be a number and the third element must
            // be present.
            if (!element.is_array() || element.size() < 3 || !element[0].is_string() || !element[1].is_number()) {
                return Fail(error, "an entry of " + path + " is not [name, size, crc32]");
            }
            ArchiveEntry member;
            member.name = element[0].get<std::string>();
            switch (ReadUint64(element[1], member.size)) {
                case NumberFit::Fits: break;
                case NumberFit::Negative: return Fail(error, "an entry of " + path + " has a negative size");
                // In practice this is TooLarge, as the check above has already ruled out values
                // that are not numbers.
                default: return Fail(error, "an entry of " + path + " has a size that does not fit");
            }
            if (!ReadCrc32(element[2], member.crc32)) return Fail(error, "an entry of " + path + " has an unreadable crc32");
            members.push_back(std::move(member));
        }
        // The list is stored under the converted key, while the error texts above show the path as
        // the manifest writes it. Lookups must therefore convert their path in the same way.
        m.archives.emplace_back(ManifestPathKey(path), std::move(members));
    }
    return true;
}

}  // namespace

bool ParseManifest(std::string_view bytes, Manifest& m, std::string& error) {
    m = Manifest{};
    // Taken over the compressed bytes as received, so packing the same JSON differently gives
    // another id. It is set even when decompression then fails.
    m.id = Sha256HexOf(bytes);
    std::string text;
    if (!DecompressManifest(bytes, text, error)) return false;
    nlohmann::json doc;
    try {
        // With exceptions off, malformed JSON yields a discarded value, which the object check
        // below turns into an error.
        doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    } catch (const std::bad_alloc&) {
        return Fail(error, "the manifest is too large to read");
    }
    text.clear();
    // Frees the decompressed text before the record is filled, so text, document and record are
    // not all in memory at once.
    text.shrink_to_fit();
    if (!doc.is_object()) return Fail(error, "the manifest is not a JSON object");

    // A missing format, or one that is not an integer, such as "2" or 1.0, stays 0 and is refused,
    // unlike in the game's own list, where a missing format counts as 1.
    std::int64_t format = 0;
    if (auto it = doc.find("format"); it != doc.end() && it->is_number_integer()) {
        if (ReadInt64(*it, format) == NumberFit::TooLarge) format = -1;  // reported below, never cast
    }
    if (format != 1 && format != 2) {
        const std::string shown = format == -1 ? doc["format"].dump() : std::to_string(format);
        return Fail(error, "the manifest is format " + shown + ", and this launcher only knows format " + std::to_string(2) +
                               " -- a Korvat update should follow");
    }
    // Only 1 and 2 get here, so the narrowing loses nothing.
    m.format = static_cast<int>(format);
    if (auto it = doc.find("game"); it != doc.end() && it->is_string()) m.game = it->get<std::string>();
    if (auto it = doc.find("build"); it != doc.end() && it->is_number()) {
        // A negative or oversized build number fails the manifest, while a missing one or one that
        // is no number keeps the default.
        if (ReadUint64(*it, m.build) != NumberFit::Fits) return Fail(error, "the manifest's build number does not fit");
    }
    if (auto it = doc.find("generated"); it != doc.end() && it->is_string()) m.generated = it->get<std::string>();

    // A null value standing in for a missing member. It is neither array nor object, so ParseRoot
    // and ParseArchives report absence with the same message as a wrong type.
    static const nlohmann::json kAbsent;
    auto root = doc.find("root");
    if (!ParseRoot(root == doc.end() ? kAbsent : *root, m, error)) return false;
    if (auto it = doc.find("root_complete"); it != doc.end() && it->is_boolean()) m.root_complete = it->get<bool>();
    auto archives = doc.find("archives");
    if (!ParseArchives(archives == doc.end() ? kAbsent : *archives, m, error)) return false;
    if (auto it = doc.find("volatile"); it != doc.end()) {
        if (!it->is_array()) return Fail(error, "the manifest's volatile list is not an array");
        for (const auto& g : *it) {
            // Elements that are not texts are passed over, though a "volatile" that is not an
            // array fails the manifest.
            if (g.is_string()) m.volatile_globs.push_back(g.get<std::string>());
        }
    }
    return true;
}

}  // namespace Integrity
