// The shell's side of the credential entries it shares with the session core (the same entries,
// byte for byte): the refresh token and the account id of the sign-in, and the install id that
// the sign-in, refresh and play-ticket requests carry in "Korvat-Install".
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "lib/result.h"

namespace directory {

class Credentials {
public:
    virtual ~Credentials() = default;
    // The stored refresh token; none when it is absent or cannot be read.
    virtual std::optional<std::string> read_refresh_token() = 0;
    // Error: "could not save the sign-in: {}".
    virtual lib::Result<lib::Done> save_refresh_token(const std::string& token) = 0;
    // Stores the id as signed decimal text. Error: "could not save the account identity: {}".
    virtual lib::Result<lib::Done> save_account_id(std::int64_t id) = 0;
    // Deletes the refresh token, then the account id; failures are ignored. The install id stays.
    virtual void clear_sign_in() = 0;
    // The process's install id, loaded or created once at the first call; none when it cannot
    // be had (then for the whole process).
    virtual std::optional<std::string> install_id() = 0;
};

// The user's credential store through the platform layer (the Credential Manager on Windows,
// owner-only files on POSIX).
class SystemCredentials : public Credentials {
public:
    std::optional<std::string> read_refresh_token() override;
    lib::Result<lib::Done> save_refresh_token(const std::string& token) override;
    lib::Result<lib::Done> save_account_id(std::int64_t id) override;
    void clear_sign_in() override;
    std::optional<std::string> install_id() override;

private:
    std::once_flag install_id_once_;
    std::optional<std::string> install_id_;
};

// Not empty; 16 to 64 characters other than "-"; only "-", digits and the letters a-f, A-F.
bool is_valid_install_id(const std::string& id);
// The stored install id when it is valid; otherwise a new one of 32 lower-case hex digits,
// written and read back. None when it cannot be had.
std::optional<std::string> load_or_create_install_id();

}  // namespace directory
