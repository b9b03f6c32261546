// The user's credential store: generic credentials addressed by a target name, each holding a
// user name and a blob of UTF-16 text. Windows keeps them in the Credential Manager; POSIX keeps
// one owner-only file per target in an owner-only folder under the user's data folder.
//
// A read answers one of three things, and callers must keep them apart: a value, "not stored",
// or a failure. Treating a failed read as "not stored" makes callers create a new identity over
// the real one.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

enum class CredentialRead { Value, NotStored, Failed };

// Reads the blob of `target` as UTF-16 code units (an odd last byte is dropped). An entry whose
// blob is empty reads as NotStored. On Failed, `error` holds the system error number.
CredentialRead ReadCredential(const std::u16string& target, std::u16string& blob, int& error);
// Stores `blob` under `target` with `user`, replacing an existing entry. 0 or the system error
// number.
int WriteCredential(const std::u16string& target, const std::u16string& user, const std::u16string& blob);
// Removes the entry; a missing entry is not a failure. Failures are not reported.
void DeleteCredential(const std::u16string& target);

// The folder that holds the POSIX store (XDG_DATA_HOME, else ~/.local/share, then
// "korvat/credentials"). Tests point it elsewhere; an empty path restores the default.
std::filesystem::path CredentialFolder();
void SetCredentialFolderForTests(const std::filesystem::path& folder);

}  // namespace platform
