/*
 * Builds an HTTP client on first demand and keeps the outcome, client or error, behind a mutex.
 * shared_http_client answers copies of that outcome, while init_shared_http_client builds a new
 * client on each call and stores nothing.
 */
#include "lib/shared_client.h"

#include <memory>
#include <mutex>

#include "lib/app_context.h"
#include "lib/testing.h"

namespace lib {
namespace {

constexpr int kSharedTotalTimeoutMs = 20000;

std::mutex g_mutex;
// Null means not tried yet; a failed build is a non-null Result holding the error, which is why it
// is not tried again.
std::unique_ptr<Result<http::Client>> g_client;

}  // namespace

namespace testing {
void reset_shared_http_client() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The next shared_http_client call builds anew.
    g_client.reset();
}
}  // namespace testing

std::string user_agent() { return std::string("Korvat-Launcher/") + build_version(); }

http::ClientBuilder& with_user_agent(http::ClientBuilder& builder) { return builder.with_user_agent_text(user_agent()); }

Result<http::Client> init_shared_http_client() {
    http::ClientBuilder builder;
    builder.total_timeout_ms = kSharedTotalTimeoutMs;
    builder.https_only = true;
    builder.max_redirects = 5;
    with_user_agent(builder);
    auto client = builder.build();
    if (!client) return fail("could not create an HTTP client: " + client.error());
    return client;
}

Result<http::Client> shared_http_client() {
    // One creator; concurrent first callers wait for its outcome, which then stands.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_client) g_client = std::make_unique<Result<http::Client>>(init_shared_http_client());
    return *g_client;
}

}  // namespace lib
