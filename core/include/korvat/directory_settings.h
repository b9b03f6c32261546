// Shared with the shell by design: the built-in values of directory access, which both halves
// read (the service's address, the permit issuer and signers, the small constants the service
// defines), and the one form of the base address. The production values are compiled in; only
// the test seam in directory/settings_testing.h replaces them (never an environment variable or
// a file that the user could write, which would let anyone redirect sign-ins or trust their own
// permits).
#pragma once

#include <map>
#include <string>

namespace Directory {

struct Settings {
    std::string base_url;              // HTTPS base address of the directory service
    std::string issuer;                // the "iss" of every permit: the service's canonical address
    std::string refresh_token_prefix;  // five characters that begin every usable refresh token
    std::string status_page_host;      // named in the maintenance sentence
    std::map<std::string, std::string> permit_signers;  // key id -> Ed25519 public key, base64url
};

Settings ProductionSettings();
// The settings of the process: the production values unless a test replaced them.
Settings CurrentSettings();

// The base address without blanks at either end and without any '/' at its end.
std::string NormalizeBaseUrl(const std::string& base);

}  // namespace Directory
