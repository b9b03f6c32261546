// The installation key: one Ed25519 key pair per user account of the machine. The private half
// stays in the credential store; the public half goes to the directory, which binds player
// permits to it, and the join proof is signed with it.
#pragma once

#include <string>

namespace Permit {

// n bytes from OpenSSL's generator; throws above 4096 or when the generator fails.
std::string RandomBytes(std::size_t n);
std::string HexLower(const std::string& bytes);

// The 32-byte private key (the seed), made and stored on first use. A stored key is never
// replaced; a store that cannot be read throws instead of making a new key over the real one.
std::string InstallationKey();
// 43 characters of base64url.
std::string PublicKeyText(const std::string& installation_key);

// Overwrites the bytes with zeros and empties the text.
void Wipe(std::string& secret);

// Wipes a secret text when the scope ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& secret) : secret_(secret) {}
    ~WipeOnExit() { Wipe(secret_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& secret_;
};

}  // namespace Permit
