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
    // RELEASE PLACEHOLDER: replace with the directory's permit-signing public key before a
    // release. The all-zero key below verifies no signature, so a build that still carries it
    // refuses every permit rather than trusting a key that nobody holds.
    s.permit_signers = {{"korvat-permit-01", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}};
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
