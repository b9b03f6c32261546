// Release-signing keys made at test time with the minisign tool, the independent oracle of the
// self-update's signature checks: key pairs, signatures (prehashed or legacy) with a chosen
// trusted comment, and a key list in the launcher's format naming them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvat_test {

struct SigningKey {
    std::string channel;
    std::filesystem::path public_file;
    std::filesystem::path secret_file;
    std::string public_line;  // the base64 line of the public key file
    std::string key_id;       // as minisign prints it in the public key's comment
};

class ReleaseSigner {
public:
    explicit ReleaseSigner(std::filesystem::path folder);
    // A new key pair (no password) for `channel`.
    SigningKey MakeKey(const std::string& channel);
    // The signature file's text for `file`, made by minisign with this trusted comment.
    std::string Sign(const SigningKey& key, const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false);
    // "kind:launcher\tversion:V\tbranch:B\tfile:F" with a time stamp in front.
    static std::string InstallerComment(const std::string& version, const std::string& branch,
                                        const std::string& file, const std::string& kind = "launcher");
    // A signature file's text with its trusted comment edited after signing (every `from` in
    // that line replaced by `to`), as one who relabels an older signed build would: the global
    // signature over the comment no longer holds.
    static std::string EditTrustedComment(const std::string& signature, const std::string& from, const std::string& to);
    // One "<channel> <key>" line per key, with CRLF line ends and a comment line.
    static std::string KeyList(const std::vector<SigningKey>& keys);

private:
    std::filesystem::path folder_;
    int next_ = 0;
};

}  // namespace korvat_test
