/*
 * Keeps the request language as a single atomic flag, which the command sets and other threads may
 * read without a lock.
 */
#include "directory/language.h"

#include <atomic>

#include "lib/commands.h"
#include "lib/text.h"

namespace directory {
namespace {

std::atomic<bool> g_russian{false};

lib::CommandAnswer directory_language_command(lib::Invocation& call) {
    set_directory_language(call.text("lang"));
    return nlohmann::ordered_json();
}

const lib::CommandRegistration kRegistration{"directory_language", lib::CommandKind::Sync, &directory_language_command};

}  // namespace

bool use_russian() { return g_russian.load(); }

void set_directory_language(const std::string& lang) {
    const std::string t = lib::trim_unicode_white(lang);
    // The whole text must match: " RU " selects Russian, while "ru-RU" has five characters and
    // selects English.
    bool ru = t.size() == 2 && (t[0] == 'r' || t[0] == 'R') && (t[1] == 'u' || t[1] == 'U');
    g_russian.store(ru);
}

std::string request_language() { return use_russian() ? "ru" : "en"; }

}  // namespace directory
