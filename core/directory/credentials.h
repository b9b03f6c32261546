// The credential entries that the session core shares with the shell (korvat/credentials.h),
// and how they are bound to the user's credential store.
#pragma once

#include <string>

#include "korvat/credentials.h"

namespace Directory {

// The entry names, TargetName, SecretValue, SecretStore and EntryStore: korvat/credentials.h.

// Binds the three members to one credential of the user's store.
SecretStore CredentialStore(const std::string& target, const std::string& user);

SecretValue ReadCredential(const std::u16string& target, const std::string& target_utf8);
bool WriteCredential(const std::u16string& target, const std::u16string& user, const std::string& value,
                     const std::string& target_utf8, std::string& error);
void DeleteCredential(const std::u16string& target);

}  // namespace Directory
