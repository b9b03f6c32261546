#include "shell_commands/known_servers_pin.h"

#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "lib/path_argument.h"
#include "korvat/pin_store.h"
#include "lib/strict_json.h"
#include "lib/text.h"
#include "platform/file.h"
#include "platform/output_file.h"

namespace shell_commands {
namespace {

constexpr std::size_t kLongestHost = 300;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

lib::Result<nlohmann::json> read_pins(const std::filesystem::path& file) {
    const std::string shown = lib::path_text(file);
    platform::FileStatus status;
    const int missing = platform::StatPath(file, status);
    if (missing == ENOENT) return nlohmann::json::object();
    if (missing != 0) return lib::fail("could not read " + shown + ": " + platform::SystemErrorText(missing));
    std::string text;
    if (const int error = platform::ReadRegularFile(file, Tls::kMaxKnownServersBytes, text); error != 0)
        return lib::fail("could not read " + shown + ": " + platform::SystemErrorText(error));
    nlohmann::json pins = lib::json::parse_bounded(text);
    // Text that is no JSON at all may be a store cut short or written by hand: starting afresh
    // would lose every pin in it, so it is left for the player to mend. A JSON value that is not
    // an object holds no pins and is replaced.
    if (pins.is_discarded())
        return lib::fail("could not read " + shown + ": it does not hold a JSON object; it was left as it is");
    if (!pins.is_object()) return nlohmann::json::object();
    return pins;
}

int write_side_file(const std::filesystem::path& side, const std::string& text) {
    platform::OutputFile out;
    if (int e = out.Open(side, /*append=*/false)) return e;
    if (int e = out.Write(text)) return e;
    return out.Sync();
}

}  // namespace

std::optional<std::string> normalized_fingerprint(const std::string& text) {
    std::string fp = lib::trim_unicode_white(text);
    for (char& c : fp)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (fp.size() != 64) return std::nullopt;
    for (char c : fp)
        if (!is_hex_digit(c)) return std::nullopt;
    return fp;
}

bool is_server_address(const std::string& host) {
    return !host.empty() && host.size() <= kLongestHost && lib::check_path_argument(host).ok();
}

lib::Result<lib::Done> pin_server_certificate(const std::filesystem::path& cache_dir, const std::string& host,
                                              const std::string& fingerprint) {
    const auto file = cache_dir / Tls::kKnownServersFile;
    const auto side = cache_dir / (std::string(Tls::kKnownServersFile) + ".part");
    std::lock_guard<std::mutex> lock(Tls::KnownServersLock());
    auto pins = read_pins(file);
    if (!pins) return lib::fail(pins.error());
    pins.value()[host] = fingerprint;
    // Members in byte order of their names (nlohmann's object is sorted), two-space indent.
    const std::string text = pins.value().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (int e = write_side_file(side, text))
        return lib::fail("could not write " + lib::path_text(side) + ": " + platform::SystemErrorText(e));
    if (int e = platform::ReplaceFile(side, file))
        return lib::fail("could not replace " + lib::path_text(file) + ": " + platform::SystemErrorText(e));
    return lib::Done{};
}

}  // namespace shell_commands
