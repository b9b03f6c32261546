/*
 * Takes the service's base address from the settings on first use and keeps it, so that later
 * callers get a copy of the same text until reset_base_url empties the cache.
 */
#include "directory/base_url.h"

#include <mutex>
#include <optional>

#include "directory/testing.h"
#include "korvat/directory_settings.h"
#include "lib/text.h"

namespace directory {
namespace {

std::mutex g_mutex;
std::optional<std::string> g_base;

}  // namespace

std::string normalize_base_url(const std::string& text) {
    return ::Directory::NormalizeBaseUrl(lib::trim_unicode_white(text));
}

std::string init_base_url() { return normalize_base_url(::Directory::CurrentSettings().base_url); }

std::string base_url() {
    // Covers the test, the filling and the copy, so no caller sees a half-written string.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_base) g_base = init_base_url();
    return *g_base;
}

std::string refresh_token_prefix() { return ::Directory::CurrentSettings().refresh_token_prefix; }

namespace testing {
void reset_base_url() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_base.reset();
}
}  // namespace testing

}  // namespace directory
