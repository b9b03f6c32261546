/*
 * Binds the generic SecretStore callbacks to entries of the platform's credential store.
 * EntryStore derives the target name, CredentialStore builds the three callbacks, and these call
 * the functions below, which convert between UTF-8 and wide text and turn platform results into
 * states and messages.
 */
#include "directory/credentials.h"

#include "platform/credentials.h"
#include "base/text.h"

namespace Directory {

std::string TargetName(const std::string& entry) { return entry + kTargetSuffix; }

SecretStore CredentialStore(const std::string& target, const std::string& user) {
    WideString wide_target = Utf8ToWide(target);
    WideString wide_user = Utf8ToWide(user);
    SecretStore store;
    // The lambdas capture copies, so a store stays usable after the arguments are gone. The UTF-8
    // target is kept beside the wide one only for error texts.
    store.read = [wide_target, target] { return ReadCredential(wide_target, target); };
    store.write = [wide_target, wide_user, target](const std::string& value, std::string& error) {
        return WriteCredential(wide_target, wide_user, value, target, error);
    };
    store.erase = [wide_target] { DeleteCredential(wide_target); };
    return store;
}

SecretStore EntryStore(const std::string& entry) { return CredentialStore(TargetName(entry), entry); }

SecretValue ReadCredential(const std::u16string& target, const std::string& target_utf8) {
    std::u16string blob;
    int error = 0;
    SecretValue result;
    switch (platform::ReadCredential(target, blob, error)) {
    case platform::CredentialRead::Value:
        result.state = SecretValue::State::Value;
        result.value = WideToUtf8Lenient(blob);
        break;
    // The result keeps its default state, which stands for nothing stored. That must stay distinct
    // from Failed, because callers create a new secret only when none exists.
    case platform::CredentialRead::NotStored:
        break;
    case platform::CredentialRead::Failed:
        result.state = SecretValue::State::Failed;
        result.error = "could not read \"" + target_utf8 + "\" from the credential store (error " +
                       std::to_string(error) + ")";
        break;
    }
    return result;
}

bool WriteCredential(const std::u16string& target, const std::u16string& user, const std::string& value,
                     const std::string& target_utf8, std::string& error) {
    int e = platform::WriteCredential(target, user, Utf8ToWide(value));
    if (e == 0) return true;
    // The message names the entry and the error code but leaves out the value, which is a secret.
    error = "could not save \"" + target_utf8 + "\" in the Windows Credential Manager (error " + std::to_string(e) + ")";
    return false;
}

void DeleteCredential(const std::u16string& target) { platform::DeleteCredential(target); }

}  // namespace Directory
