// The game server's check request (category 1 sub-code 9) and the launcher's integrity report
// (category 1 sub-code 10): reading the one, building and sending the other.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "integrity/result.h"
#include "link/packet.h"

// A check request as read: the level, the reference manifest id (strict only, when well formed)
// and the problem text (empty when the request is usable).
struct VerifyAsk {
    Integrity::Level level = Integrity::Level::size;
    std::string manifest_id;
    std::string problem;
};

namespace Join {

inline constexpr std::size_t kReportTextMaxBytes = 512;

// Never fails: an empty or truncated body reads as the size level.
VerifyAsk ParseVerifyAsk(const Packet& packet);

// The folders whose absolute paths never reach the server: a report names files relative to
// the game folder, or to the user folder with "userfolder:" in front. Set by the check at join.
struct ReportFolders {
    std::filesystem::path game;
    std::filesystem::path user;
};
void SetReportFolders(ReportFolders folders);
// Every occurrence of one of the folders in `text` made relative to it.
std::string RelativeToFolders(const std::string& text, const ReportFolders& folders);

// The report's text and body, by the rules the server reads them with.
std::string IntegrityReportText(Integrity::Level level, const Integrity::Result& result, const std::string& manifest_id,
                                const ReportFolders& folders);
std::vector<std::uint8_t> IntegrityReportBody(Integrity::Level level, const Integrity::Result& result,
                                              const std::string& manifest_id, const ReportFolders& folders);
// Builds and sends one report; false when the server link is down. Safe from any thread.
bool SendIntegrityReport(Integrity::Level level, const Integrity::Result& result, const std::string& manifest_id);

}  // namespace Join
