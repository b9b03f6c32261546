/*
 * Keeps the sign-in and the install id in the user's credential store. Each Entry ties a name to
 * its read, write and erase, and the rest of the code works through three fixed entries. Reads go
 * through the session core's EntryStore, while writes and erasures call the platform layer with
 * UTF-16 text. SystemCredentials turns write errors into messages and holds the install id in
 * memory after the first request for it.
 */
#include "directory/credential_store.h"

#include <system_error>

#include "common/utf8.h"
#include "korvat/credentials.h"
#include "lib/interface_log.h"
#include "platform/credentials.h"

namespace directory {
namespace {

// The entries are the session core's: the same names, targets and user names.
struct Entry {
    std::string name;
    ::Directory::SecretValue read() const { return ::Directory::EntryStore(name).read(); }
    // 0 or the system's error number.
    int write(const std::string& value) const {
        return platform::WriteCredential(common::utf8_to_utf16(::Directory::TargetName(name)),
                                         common::utf8_to_utf16(name), common::utf8_to_utf16(value));
    }
    void erase() const { platform::DeleteCredential(common::utf8_to_utf16(::Directory::TargetName(name))); }
};

std::string library_text(int error) { return std::system_category().message(error) + " (error " + std::to_string(error) + ")"; }

const Entry kRefreshToken{::Directory::kRefreshTokenEntry};
const Entry kAccountId{::Directory::kAccountIdEntry};
const Entry kInstallId{::Directory::kInstallIdEntry};

}  // namespace

std::optional<std::string> SystemCredentials::read_refresh_token() {
    ::Directory::SecretValue stored = kRefreshToken.read();
    if (!stored.has_value()) return std::nullopt;
    return stored.value;
}

lib::Result<lib::Done> SystemCredentials::save_refresh_token(const std::string& token) {
    // A write answers 0 on success, so the branch is entered, with `e` set, only on failure.
    if (int e = kRefreshToken.write(token)) return lib::fail("could not save the sign-in: " + library_text(e));
    return lib::Done{};
}

lib::Result<lib::Done> SystemCredentials::save_account_id(std::int64_t id) {
    if (int e = kAccountId.write(std::to_string(id)))
        return lib::fail("could not save the account identity: " + library_text(e));
    return lib::Done{};
}

void SystemCredentials::clear_sign_in() {
    kRefreshToken.erase();
    kAccountId.erase();
}

std::optional<std::string> SystemCredentials::install_id() {
    // Concurrent first callers wait here for one result; otherwise each could create an id and
    // overwrite the other's. A failed attempt also counts as done.
    std::call_once(install_id_once_, [this] { install_id_ = load_or_create_install_id(); });
    return install_id_;
}

bool is_valid_install_id(const std::string& id) { return ::Directory::IsInstallIdText(id); }

std::optional<std::string> load_or_create_install_id() {
    ::Directory::SecretValue stored = kInstallId.read();
    if (stored.failed()) {
        // A store that cannot be read is not an empty one: writing a new id here would replace
        // the installation's identity for good. The process goes without one instead.
        lib::append_interface_log("[directory] the install id could not be read; requests go without it");
        return std::nullopt;
    }
    // A stored text that is not a valid id falls through and is replaced, just like an absent one.
    if (stored.has_value() && is_valid_install_id(stored.value)) return stored.value;
    std::string fresh = ::Directory::NewInstallId();
    if (fresh.empty() || kInstallId.write(fresh) != 0) return std::nullopt;
    ::Directory::SecretValue back = kInstallId.read();
    // The answer is what the store now holds, not `fresh`: if another process wrote its own id in
    // between, both go on with the same one.
    if (!back.has_value() || !is_valid_install_id(back.value)) return std::nullopt;
    return back.value;
}

}  // namespace directory
