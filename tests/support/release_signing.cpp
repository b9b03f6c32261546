/*
 * Makes minisign keys and signatures for tests by running the real minisign tool. MakeKey writes a
 * key pair into the signer's folder, Sign uses its secret file, and KeyList turns the public lines
 * into the text of a key list. EditTrustedComment changes a finished signature as plain text,
 * without the tool. A minisign run that fails throws.
 */
#include "support/release_signing.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/command_output.h"

namespace korvat_test {
namespace {

// A file that cannot be opened gives an empty string.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ReleaseSigner::ReleaseSigner(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
}

SigningKey ReleaseSigner::MakeKey(const std::string& channel) {
    SigningKey key;
    key.channel = channel;
    // Keys and signatures draw on the same counter, so one signer does not give two files the same
    // number.
    const std::string name = "key" + std::to_string(next_++);
    key.public_file = folder_ / (name + ".pub");
    key.secret_file = folder_ / (name + ".key");
    int code = 0;
    // -W makes the key without a password, and the empty input keeps the tool from waiting for an
    // answer.
    CommandOutput("minisign -G -W -f -p " + ShellQuote(key.public_file.string()) + " -s " +
                      ShellQuote(key.secret_file.string()) + " </dev/null >/dev/null 2>&1",
                  &code);
    if (code != 0) throw std::runtime_error("minisign -G failed");
    // The public file has two lines: a comment that ends with the key id, then the key itself in
    // base64.
    std::istringstream lines(read_text(key.public_file));
    std::string comment;
    std::getline(lines, comment);
    std::getline(lines, key.public_line);
    // The tool writes the key id without its leading zeros; the launcher always writes 16 digits.
    key.key_id = comment.substr(comment.rfind(' ') + 1);
    // A 14-digit id gets two zeros in front.
    if (key.key_id.size() < 16) key.key_id.insert(0, 16 - key.key_id.size(), '0');
    return key;
}

std::string ReleaseSigner::Sign(const SigningKey& key, const std::filesystem::path& file,
                                const std::string& trusted_comment, bool legacy) {
    const std::filesystem::path sig = folder_ / ("sig" + std::to_string(next_++) + ".minisig");
    int code = 0;
    CommandOutput(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + ShellQuote(key.secret_file.string()) +
                      " -x " + ShellQuote(sig.string()) + " -t " + ShellQuote(trusted_comment) + " -m " +
                      ShellQuote(file.string()) + " </dev/null >/dev/null 2>&1",
                  &code);
    if (code != 0) throw std::runtime_error("minisign -S failed");
    return read_text(sig);
}

std::string ReleaseSigner::InstallerComment(const std::string& version, const std::string& branch,
                                            const std::string& file, const std::string& kind) {
    return "timestamp:1700000000\tkind:" + kind + "\tversion:" + version + "\tbranch:" + branch + "\tfile:" + file;
}

std::string ReleaseSigner::EditTrustedComment(const std::string& signature, const std::string& from,
                                              const std::string& to) {
    // The line that begins with the label ("untrusted comment: " holds it too).
    const std::string label = "\ntrusted comment: ";
    std::string text = signature;
    const std::size_t found = text.find(label);
    if (found == std::string::npos || from.empty()) return text;
    // Skips the newline that the label begins with, so that it stays in place and the line starts
    // at its first letter.
    const std::size_t start = found + 1;
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Goes on behind the inserted text, so a `to` that contains `from` is not replaced again:
    // changing 1 to 11 ends after one pass.
    for (std::size_t at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size()))
        line.replace(at, from.size(), to);
    // The signature lines stay as they were, so a changed comment no longer matches the signature
    // made over it.
    return text.replace(start, end - start, line);
}

std::string ReleaseSigner::KeyList(const std::vector<SigningKey>& keys) {
    std::string text = "# keys made for this test\r\n";
    for (const auto& key : keys) text += key.channel + " " + key.public_line + "\r\n";
    return text;
}

}  // namespace korvat_test
