/*
 * Turns a check request into a level and manifest id, and a finished check into the report sent
 * back over the server link. A report is built from the result in one direction: a status and a
 * clamped difference count, then a text that is made relative to the game and user folders before
 * it is cut to its limit. The two folders are the only shared state; they sit behind a mutex and
 * must be set before a report is sent, or its paths stay absolute.
 */
#include "integrity/check_packets.h"

#include <mutex>

#include "integrity/paths.h"
#include "link/body.h"
#include "link/catalogue.h"
#include "link/server_link.h"

namespace Join {
namespace {

std::mutex g_folders_lock;
ReportFolders g_folders;

// Widening the first operand makes the whole left-to-right sum 64-bit. A sum of 0x100000000 is
// thus sent as 0xFFFFFFFF and not as 0, which would read as no differences.
std::uint32_t DifferenceSum(const Integrity::Result& r) {
    // Each count is non-negative; the sum is taken wide and clamped, never wrapped.
    const std::int64_t sum = static_cast<std::int64_t>(r.missing) + r.wrong_size + r.wrong_contents + r.unlisted +
                             r.archive_differences + r.overrides;
    if (sum < 0) return 0;
    return sum > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// 2 is a check that ended in an error, 1 one that found differences, 0 one that found none. The
// error wins: a result with an error and five differences is 2, though the count of five is still
// sent beside it.
std::uint8_t StatusOf(const Integrity::Result& r) {
    if (!r.error.empty()) return 2;
    return DifferenceSum(r) != 0 ? 1 : 0;
}

std::uint8_t LevelByte(Integrity::Level level) {
    const auto v = static_cast<std::uint32_t>(level);
    return v >= 1 && v <= 4 ? static_cast<std::uint8_t>(v) : 0;
}

void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    // An empty text is found at every position, so the loop below would never end.
    if (what.empty()) return;
    // The search resumes behind the inserted text, so a replacement is never itself replaced.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The folder's text forms as they can appear in a message: native and with '/' separators,
// each with its trailing separator first, so "C:/game/lua/x" becomes "lua/x", not "/lua/x".
std::vector<std::string> FolderForms(const std::filesystem::path& folder) {
    std::vector<std::string> forms;
    if (folder.empty()) return forms;
    for (std::string form : {Integrity::PathToUtf8(folder), Integrity::PathToGenericUtf8(folder)}) {
        while (form.size() > 1 && (form.back() == '/' || form.back() == '\\')) form.pop_back();
        // A root such as "/" is left out: replacing it would strip every separator from the
        // message.
        if (form.size() <= 1) continue;
        forms.push_back(form + "/");
        forms.push_back(form + "\\");
        forms.push_back(form);
    }
    return forms;
}

}  // namespace

VerifyAsk ParseVerifyAsk(const Packet& packet) {
    VerifyAsk ask;
    if (packet.body.empty()) return ask;
    const std::uint8_t level = packet.body[0];
    // A level above 4 falls back to the size level: a first byte of 7 is read as size, and the
    // rest of the body is then ignored.
    ask.level = level <= 4 ? static_cast<Integrity::Level>(level) : Integrity::Level::size;
    if (ask.level != Integrity::Level::strict) return ask;
    const std::string id(packet.body.begin() + 1, packet.body.end());
    std::string checked;
    // The id must equal the checked form byte for byte; one that the check accepts but spells
    // differently is a problem too, so the id used later is exactly the one the server sent.
    if (Integrity::IsSha256Hex(id, checked) && checked == id)
        ask.manifest_id = id;
    else
        ask.problem = id.empty() ? "the server asked for a strict check but named no reference manifest" : "bad manifest id";
    return ask;
}

void SetReportFolders(ReportFolders folders) {
    std::lock_guard<std::mutex> lock(g_folders_lock);
    g_folders = std::move(folders);
}

std::string RelativeToFolders(const std::string& text, const ReportFolders& folders) {
    std::string out = text;
    // The user folder first: it may lie inside the game folder.
    for (const auto& form : FolderForms(folders.user))
        ReplaceAll(out, form, form.back() == '/' || form.back() == '\\' ? "userfolder:" : "userfolder:.");
    // With a game folder C:/game, "C:/game/a.lua" becomes "a.lua", while the bare "C:/game"
    // becomes "." so that the message still names something.
    for (const auto& form : FolderForms(folders.game))
        ReplaceAll(out, form, form.back() == '/' || form.back() == '\\' ? "" : ".");
    return out;
}

std::string IntegrityReportText(Integrity::Level level, const Integrity::Result& result, const std::string& manifest_id,
                                const ReportFolders& folders) {
    const std::uint8_t status = StatusOf(result);
    std::string base;
    if (status == 2) {
        base = result.error;
    } else if (status == 1) {
        // At most three examples are named, as in "/a.zip!b.lua (crc), /c.zip (missing)"; the full
        // number travels in the body's count.
        for (std::size_t i = 0; i < result.examples.size() && i < 3; ++i) {
            if (i) base += ", ";
            base += result.examples[i].first + " (" + result.examples[i].second + ")";
        }
    }
    std::string prefix;
    if (level == Integrity::Level::strict) {
        // The id the check itself recorded comes before the one the caller passed, which serves
        // when the check ended before recording any. A strict text can begin
        // "manifest=<id>;excluded=2:cache/,logs/;skipped=3;".
        prefix = "manifest=" + (result.manifest_id.empty() ? manifest_id : result.manifest_id) + ";";
        if (result.error.empty()) {
            if (!result.excluded.empty()) {
                prefix += "excluded=" + std::to_string(result.excluded.size()) + ":";
                for (std::size_t i = 0; i < result.excluded.size(); ++i) prefix += (i ? "," : "") + result.excluded[i];
                prefix += ";";
            }
            if (result.unreadable_folders != 0) prefix += "skipped=" + std::to_string(result.unreadable_folders) + ";";
        }
    }
    // The folders are replaced before the cut. Cut first, a path broken at the limit would no
    // longer match its folder and part of it would reach the server.
    std::string text = RelativeToFolders(prefix + base, folders);
    if (text.size() > kReportTextMaxBytes) text.resize(kReportTextMaxBytes);
    return text;
}

std::vector<std::uint8_t> IntegrityReportBody(Integrity::Level level, const Integrity::Result& result,
                                              const std::string& manifest_id, const ReportFolders& folders) {
    Wire::PacketWriter body;
    body.WriteU8(LevelByte(level));
    body.WriteU8(StatusOf(result));
    body.WriteU32(DifferenceSum(result));
    body.WriteTail(IntegrityReportText(level, result, manifest_id, folders));
    return body.Take();
}

bool SendIntegrityReport(Integrity::Level level, const Integrity::Result& result, const std::string& manifest_id) {
    ReportFolders folders;
    {
        // The folders are copied under the lock and the lock is released before the report is
        // built and sent, so a slow send does not hold up SetReportFolders.
        std::lock_guard<std::mutex> lock(g_folders_lock);
        folders = g_folders;
    }
    const auto body = IntegrityReportBody(level, result, manifest_id, folders);
    return ServerLink::Send(Wire::Id::IntegrityReport, body);
}

}  // namespace Join
