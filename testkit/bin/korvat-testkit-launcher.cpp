// korvat-testkit-launcher: the core's program for runs against the test doubles. It takes its
// own options first, sets the core's test seams from them (directory address, permit issuer and
// signers, credential folder), and runs the core with the remaining arguments, exactly as
// korvat-launcher does. The shipped korvat-launcher has none of these options.
//
//   korvat-testkit-launcher [--directory-url URL] [--permit-issuer URL]
//                           [--permit-signer KID=PUBLICKEY]... [--refresh-prefix TEXT]
//                           [--status-host NAME] [--credential-folder PATH]
//                           [--timing NAME=MS]...
//                           [--] <korvat-launcher arguments>
//
// The directory's HTTPS is verified as usual: put the test CA's certificate in the launcher
// folder's "cacert.pem" (korvat-test-directory writes one).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "directory/settings_testing.h"
#include "platform/credentials.h"
#include "session/console_run.h"
#include "base/timings.h"

namespace {

// The waits a run against the doubles may shorten, by their names in the timings record.
bool SetTiming(const std::string& pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = pair.substr(0, eq);
    int value = 0;
    try {
        value = std::stoi(pair.substr(eq + 1));
    } catch (...) {
        return false;
    }
    Core::Timings& t = Core::MutableTimings();
    if (name == "handshake_silence_ms") t.handshake_silence_ms = value;
    else if (name == "join_reply_slice_ms") t.join_reply_slice_ms = value;
    else if (name == "manifest_silence_ms") t.manifest_silence_ms = value;
    else if (name == "manifest_transfer_total_ms") t.manifest_transfer_total_ms = value;
    else if (name == "game_quick_quit_ms") t.game_quick_quit_ms = value;
    else if (name == "game_copy_successor_ms") t.game_copy_successor_ms = value;
    else if (name == "content_stall_ms") t.content_stall_ms = value;
    else if (name == "join_hold_keepalive_ms") t.join_hold_keepalive_ms = value;
    else if (name == "join_hold_timeout_ms") t.join_hold_timeout_ms = value;
    else if (name == "link_tls_handshake_ms") t.link_tls_handshake_ms = value;
    else return false;
    return true;
}

int Usage(const char* problem) {
    std::fprintf(stderr, "korvat-testkit-launcher: %s\n", problem);
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    Directory::Settings settings = Directory::ProductionSettings();
    bool signers_given = false;
    std::vector<char*> rest = {argv[0]};
    int i = 1;
    for (; i < argc; ++i) {
        std::string option = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (option == "--") {
            ++i;
            break;
        } else if (option == "--directory-url") {
            if (!(v = value())) return Usage("--directory-url needs a value");
            settings.base_url = v;
            if (settings.issuer == Directory::ProductionSettings().issuer) settings.issuer = v;
        } else if (option == "--permit-issuer") {
            if (!(v = value())) return Usage("--permit-issuer needs a value");
            settings.issuer = v;
        } else if (option == "--permit-signer") {
            if (!(v = value()) || !std::strchr(v, '=')) return Usage("--permit-signer needs KID=PUBLICKEY");
            if (!signers_given) settings.permit_signers.clear();
            signers_given = true;
            std::string pair = v;
            settings.permit_signers[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
        } else if (option == "--refresh-prefix") {
            if (!(v = value())) return Usage("--refresh-prefix needs a value");
            settings.refresh_token_prefix = v;
        } else if (option == "--status-host") {
            if (!(v = value())) return Usage("--status-host needs a value");
            settings.status_page_host = v;
        } else if (option == "--timing") {
            if (!(v = value()) || !SetTiming(v)) return Usage("--timing needs NAME=MS with a known name");
        } else if (option == "--credential-folder") {
            if (!(v = value())) return Usage("--credential-folder needs a value");
            platform::SetCredentialFolderForTests(v);
        } else {
            break;  // the core's own arguments begin here
        }
    }
    for (; i < argc; ++i) rest.push_back(argv[i]);
    rest.push_back(nullptr);
    Directory::Testing::ReplaceSettings(settings);

    return Core::RunOnConsole(static_cast<int>(rest.size() - 1), rest.data());
}
