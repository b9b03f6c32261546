#include "base/command_line.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/fingerprint.h"
#include "base/log.h"
#include "base/end.h"
#include "base/text.h"

namespace Core {

bool OptionCursor::Next() {
    if (index_ + 1 >= argc_ || !argv_[index_ + 1]) return false;
    ++index_;
    return true;
}

std::optional<std::string> OptionCursor::TakeValue(const std::string& what) {
    const std::string option = Current();
    if (!Next()) {
        Log::Error(option + " needs " + what + " after it");
        return std::nullopt;
    }
    return Current();
}

std::string CommandLineForLog(int argc, char** argv) {
    std::string out;
    for (int i = 0; i < argc && argv[i]; ++i) {
        if (i > 0) out += ' ';
        const bool secret = i > 0 && argv[i - 1] && std::string(argv[i - 1]) == "--ticket";
        out += secret ? "<redacted>" : argv[i];
    }
    return out;
}

std::optional<std::int32_t> ParsePort(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // strtol skips white space and a sign itself; it must have read a digit and reach the end
    // (an embedded NUL cannot come from an argument vector).
    if (end != begin && *end == '\0' && errno != ERANGE && IsLauncherPort(static_cast<double>(value))) {
        return static_cast<std::int32_t>(value);
    }
    return std::nullopt;
}

bool IsLauncherPort(double port) {
    return std::isfinite(port) && port == std::floor(port) && port >= 1 && port <= 65534;
}

void RefuseSetting(int code, const std::string& text) {
    Log::Error(text);
    Finish(code, text);
}

namespace {

// The value of an option the run cannot go without: a missing one ends the run with `code`
// after TakeValue's Error line.
std::string TakeRequired(OptionCursor& cursor, const std::string& what, int code) {
    const std::string option = cursor.Current();
    auto value = cursor.TakeValue(what);
    if (!value) Finish(code, option + " needs " + what + " after it");
    return *value;
}

}  // namespace

bool IsServerAddress(const std::string& text) {
    std::string host;
    std::uint16_t port = 0;
    return ParseHostPort(text, host, port);
}

void ParseOptions(int argc, char** argv, Options& options) {
    Log::Debug("session settings: " + CommandLineForLog(argc, argv));
    OptionCursor cursor(argc, argv);
    while (cursor.Next()) {
        const std::string arg = cursor.Current();
        if (arg == "-p" || arg == "--port") {
            const std::string v = TakeRequired(cursor, "a port", kPortOutOfRange);
            const auto port = ParsePort(v);
            if (!port) RefuseSetting(kPortOutOfRange, "--port \"" + v + "\" is not a port from 1 to 65534");
            options.port = *port;
        } else if (arg == "-v" || arg == "--verbose") {
            // Accepted for old callers; every line is logged anyway.
        } else if (arg == "--no-launch" || arg == "--dev") {
            options.no_launch = true;
        } else if (arg == "--sni") {
            if (auto v = cursor.TakeValue("a host name")) options.sni = *v;
        } else if (arg == "--server") {
            const std::string v = TakeRequired(cursor, "host:port", kUnusableSetting);
            if (!IsServerAddress(v))
                RefuseSetting(kUnusableSetting, "--server \"" + v + "\" is not host:port with a port from 1 to 65535");
            options.server = v;
        } else if (arg == "--server-name") {
            if (auto v = cursor.TakeValue("the server's name")) options.server_name = *v;
        } else if (arg == "--name") {
            if (auto v = cursor.TakeValue("a nickname")) options.name = *v;
        } else if (arg == "--ticket") {
            if (auto v = cursor.TakeValue("a join ticket")) options.ticket = *v;
        } else if (arg == "--account-ticket") {
            options.account_ticket = true;
        } else if (arg == "--guest") {
            options.guest = true;
        } else if (arg == "--server-fp") {
            const std::string v = TakeRequired(cursor, "a SHA-256 fingerprint", kUnusableSetting);
            std::string normalised = Tls::ParseFingerprint(v);
            if (normalised.empty())
                RefuseSetting(kUnusableSetting, "--server-fp \"" + v +
                                                    "\" is not 64 hex characters (SHA-256; ':' may separate them)");
            options.server_fingerprint = normalised;
        } else if (arg == "--user-path") {
            if (auto v = cursor.TakeValue("a folder")) options.user_path = *v;
        } else if (arg == "--game-dir") {
            if (auto v = cursor.TakeValue("a folder")) options.game_dir = *v;
        } else if (arg == "--verify-game") {
            if (auto v = cursor.TakeValue("off, size, scripts, full or strict")) options.verify_level = *v;
        } else if (arg == "--cache-dir") {
            if (auto v = cursor.TakeValue("a folder")) SetCacheFolder(ResolveCacheFolder(PathFromUtf8(*v)));
        } else if (arg == "--data-dir") {
            cursor.TakeValue("a folder");  // start-up has read it already
        } else if (arg == "--" || arg == "--game") {
            while (cursor.Next()) options.game_args.push_back(cursor.Current());
        } else {
            Log::Warn("Unknown option: " + arg);
        }
    }
}

}  // namespace Core
