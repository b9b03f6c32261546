#include "base/command_line.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "base/fingerprint.h"
#include "base/log.h"
#include "base/end.h"
#include "base/text.h"

namespace Core {

namespace {

// The options of the command line. `what` is the value an option takes, as its Error line
// names it (none for a flag); `member` the Launcher.cfg member whose value it replaces.
struct OptionInfo {
    const char* name;
    const char* other_name;
    const char* what;
    const char* member;
    const char* placeholder;
    const char* help;
};

constexpr OptionInfo kOptions[] = {
    {"-p", "--port", "a port", "Port", "PORT", "the launcher's loopback port for the game (1-65534)"},
    {"-v", "--verbose", nullptr, nullptr, nullptr, "accepted; every line is logged anyway"},
    {"--no-launch", "--dev", nullptr, "Dev", nullptr, "do not start the game; wait for it to be started"},
    {"--sni", nullptr, "a host name", nullptr, "HOST", "the host name sent in the TLS handshake"},
    {"--server", nullptr, "host:port", "DefaultServer", "HOST:PORT", "the server to join"},
    {"--server-name", nullptr, "the server's name", nullptr, "NAME", "the server's name as shown"},
    {"--name", nullptr, "a nickname", "Name", "NAME", "the player's nickname"},
    {"--ticket", nullptr, "a join ticket", nullptr, "TICKET", "the join ticket of the directory service"},
    {"--account-ticket", nullptr, nullptr, nullptr, nullptr, "the join ticket is an account's"},
    {"--guest", nullptr, nullptr, nullptr, nullptr, "join as a guest"},
    {"--server-fp", nullptr, "a SHA-256 fingerprint", "ServerFingerprint", "SHA256",
     "the server certificate's fingerprint (64 hex digits)"},
    {"--user-path", nullptr, "a folder", nullptr, "DIR", "the game's user folder"},
    {"--game-dir", nullptr, "a folder", nullptr, "DIR", "the game's folder"},
    {"--verify-game", nullptr, "off, size, scripts, full or strict", nullptr, "LEVEL",
     "check the game's files at start-up: off, size, scripts, full or strict"},
    {"--cache-dir", nullptr, "a folder", "CacheDirectory", "DIR", "the mod cache folder"},
    {"--data-dir", nullptr, "a folder", nullptr, "DIR", "the folder of Launcher.cfg and logs/"},
};

const OptionInfo* FindOption(const std::string& arg) {
    for (const auto& option : kOptions) {
        if (arg == option.name || (option.other_name && arg == option.other_name)) return &option;
    }
    return nullptr;
}

bool EndsOptions(const std::string& arg) { return arg == "--" || arg == "--game"; }

// A port option's missing value ends the run with the port's code, any other with the general one.
int MissingValueCode(const OptionInfo& option) {
    return std::string(option.name) == "-p" ? kPortOutOfRange : kUnusableSetting;
}

// An argument that names a ticket in any spelling: dashes dropped, case ignored, cut at '='.
bool LooksLikeTicketOption(const std::string& arg) {
    std::string name = arg.substr(0, arg.find('='));
    name.erase(0, name.find_first_not_of('-'));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("ticket") != std::string::npos;
}

// The argument as a log may show it: a ticket option's "=value" redacted.
std::string LoggedArgument(const std::string& arg) {
    const auto equals = arg.find('=');
    if (equals == std::string::npos || !LooksLikeTicketOption(arg)) return arg;
    return arg.substr(0, equals + 1) + "<redacted>";
}

// A ticket option written in a form the launcher does not take, whose value may be the
// argument after it: "-ticket SECRET", "--Ticket SECRET".
bool MayTakeTicketValue(const std::string& arg) {
    return LooksLikeTicketOption(arg) && arg.find('=') == std::string::npos && !FindOption(arg);
}

}  // namespace

bool OptionCursor::Next() {
    if (index_ + 1 >= argc_ || !argv_[index_ + 1]) return false;
    ++index_;
    return true;
}

bool OptionCursor::HasNext() const { return index_ + 1 < argc_ && argv_[index_ + 1]; }

std::string OptionCursor::Peek() const { return argv_[index_ + 1]; }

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
        const std::string arg = argv[i];
        const std::string before = i > 0 && argv[i - 1] ? argv[i - 1] : "";
        const bool secret =
            before == "--ticket" || (i > 1 && MayTakeTicketValue(before) && !arg.empty() && arg[0] != '-');
        out += secret ? "<redacted>" : LoggedArgument(arg);
    }
    return out;
}

CommandLineScan ScanCommandLine(int argc, char** argv) {
    CommandLineScan scan;
    OptionCursor cursor(argc, argv);
    while (cursor.Next()) {
        const std::string arg = cursor.Current();
        if (EndsOptions(arg)) break;
        if (arg == "-h" || arg == "--help") scan.help = true;
        if (arg == "--version") scan.version = true;
        const OptionInfo* option = FindOption(arg);
        if (!option) continue;
        if (option->member) scan.overridden_members.insert(option->member);
        if (!option->what) continue;
        if (!cursor.Next()) {
            if (!scan.missing_value) {
                scan.missing_value = arg + " needs " + option->what + " after it";
                scan.missing_code = MissingValueCode(*option);
            }
            break;
        }
        if (std::string(option->name) == "--data-dir") scan.data_dir = cursor.Current();
    }
    return scan;
}

std::string UsageText(const std::string& program) {
    std::string out = "Usage: " + program + " [options] [-- game arguments]\n"
                      "Runs one session: finds the game, joins the server given, and starts the game.\n\n";
    for (const auto& option : kOptions) {
        std::string names = std::string("  ") + option.name;
        if (option.other_name) names += std::string(", ") + option.other_name;
        if (option.placeholder) names += std::string(" ") + option.placeholder;
        names.resize(std::max<std::size_t>(names.size() + 1, 28), ' ');
        out += names + option.help + "\n";
    }
    out += "  -h, --help                show this text\n"
           "  --version                 show the launcher's version\n"
           "  --, --game                the arguments after it go to the game unchanged\n";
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

// An option's value: an option without it ends the run after TakeValue's Error line, as the
// run would otherwise go on without what the caller asked for (writing beside the program
// without its data folder, say).
std::string TakeRequired(OptionCursor& cursor) {
    const std::string option = cursor.Current();
    const OptionInfo* info = FindOption(option);
    const std::string what = info && info->what ? info->what : "a value";
    auto value = cursor.TakeValue(what);
    if (!value) Finish(info ? MissingValueCode(*info) : kUnusableSetting, option + " needs " + what + " after it");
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
            const std::string v = TakeRequired(cursor);
            const auto port = ParsePort(v);
            if (!port) RefuseSetting(kPortOutOfRange, "--port \"" + v + "\" is not a port from 1 to 65534");
            options.port = *port;
        } else if (arg == "-v" || arg == "--verbose") {
            // Accepted for old callers; every line is logged anyway.
        } else if (arg == "--no-launch" || arg == "--dev") {
            options.no_launch = true;
        } else if (arg == "--sni") {
            options.sni = TakeRequired(cursor);
        } else if (arg == "--server") {
            const std::string v = TakeRequired(cursor);
            if (!IsServerAddress(v))
                RefuseSetting(kUnusableSetting, "--server \"" + v + "\" is not host:port with a port from 1 to 65535");
            options.server = v;
        } else if (arg == "--server-name") {
            options.server_name = TakeRequired(cursor);
        } else if (arg == "--name") {
            options.name = TakeRequired(cursor);
        } else if (arg == "--ticket") {
            options.ticket = TakeRequired(cursor);
        } else if (arg == "--account-ticket") {
            options.account_ticket = true;
        } else if (arg == "--guest") {
            options.guest = true;
        } else if (arg == "--server-fp") {
            const std::string v = TakeRequired(cursor);
            std::string normalised = Tls::ParseFingerprint(v);
            if (normalised.empty())
                RefuseSetting(kUnusableSetting, "--server-fp \"" + v +
                                                    "\" is not 64 hex characters (SHA-256; ':' may separate them)");
            options.server_fingerprint = normalised;
        } else if (arg == "--user-path") {
            options.user_path = TakeRequired(cursor);
        } else if (arg == "--game-dir") {
            options.game_dir = TakeRequired(cursor);
        } else if (arg == "--verify-game") {
            options.verify_level = TakeRequired(cursor);
        } else if (arg == "--cache-dir") {
            SetCacheFolder(ResolveCacheFolder(PathFromUtf8(TakeRequired(cursor))));
        } else if (arg == "--data-dir") {
            TakeRequired(cursor);  // start-up has read it already
        } else if (EndsOptions(arg)) {
            while (cursor.Next()) options.game_args.push_back(cursor.Current());
        } else if (MayTakeTicketValue(arg)) {
            // Its value, if one follows, is the ticket: it is passed over unseen, never
            // reported as an unknown option of its own.
            Log::Warn("Unknown option: " + arg + " (a join ticket is given as --ticket TICKET)");
            if (cursor.HasNext() && cursor.Peek().rfind('-', 0) != 0) cursor.Next();
        } else {
            Log::Warn("Unknown option: " + LoggedArgument(arg));
        }
    }
}

}  // namespace Core
