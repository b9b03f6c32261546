// Shared with the shell by design: the credential entries of the sign-in and the install id,
// which both halves read and write under the same names, and the small value type through
// which either reaches one entry without knowing where it lives.
#pragma once

#include <functional>
#include <string>

namespace Directory {

// Entry names; each entry's user name is its name, its target name the name + kTargetSuffix.
inline constexpr const char* kRefreshTokenEntry = "directory-refresh-token";
inline constexpr const char* kAccountIdEntry = "directory-account-id";
inline constexpr const char* kInstallIdEntry = "directory-install-id";
inline constexpr const char* kInstallationKeyEntry = "admission-installation-key";
inline constexpr const char* kTargetSuffix = ".Korvat Launcher";

std::string TargetName(const std::string& entry);

// What a read found. A failed read is not "nothing stored": a caller that creates a value when
// nothing is stored must not do so after a failure, or it writes over the real one.
struct SecretValue {
    enum class State { Value, NotStored, Failed };
    State state = State::NotStored;
    std::string value;  // the value when State::Value
    std::string error;  // why the read failed when State::Failed (never holds the value)

    bool has_value() const { return state == State::Value; }
    bool failed() const { return state == State::Failed; }
    static SecretValue NotStored() { return {}; }
};

// Each member may be left unset; the code that holds a store says what an unset member means.
struct SecretStore {
    std::function<SecretValue()> read;
    std::function<bool(const std::string& value, std::string& error)> write;
    std::function<void()> erase;
};

// The store for one of the entries above.
SecretStore EntryStore(const std::string& entry);

// Only "-" and hex digits, with 16 to 64 digits; the shell's whole check, and the core's
// without its limit on the length.
bool IsInstallIdText(const std::string& id);
std::string NewInstallId();

}  // namespace Directory
