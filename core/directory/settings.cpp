#include "directory/settings.h"

#include <mutex>
#include <optional>

#include "directory/settings_testing.h"

namespace Directory {
void ResetSharedClient();  // client.cpp

namespace {
std::mutex g_mutex;
std::optional<Settings> g_replaced;
}  // namespace

Settings ProductionSettings() {
    Settings s;
    s.base_url = "https://api.korvat.gg";
    s.issuer = "https://api.korvat.gg";
    s.refresh_token_prefix = "kvrt_";
    s.status_page_host = "status.korvat.gg";
    // RELEASE PLACEHOLDER: the directory's permit-signing public key (key id -> 32 bytes in
    // base64url) goes here before a release. Until then the table is empty, so every permit is
    // refused as not trusted and the start of every run says so in the log. Never put a dummy
    // key here: a key of small order (such as 32 zero bytes) would accept forged signatures.
    s.permit_signers = {};
    return s;
}

Settings CurrentSettings() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_replaced ? *g_replaced : ProductionSettings();
}

namespace Testing {

void ReplaceSettings(const Settings& settings) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_replaced = settings;
    }
    ResetSharedClient();
}

void RestoreProductionSettings() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_replaced.reset();
    }
    ResetSharedClient();
}

}  // namespace Testing
}  // namespace Directory
