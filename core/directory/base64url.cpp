/*
 * Puts a size limit around the shared base64 codec and turns its faults into exceptions.
 */
#include "directory/base64url.h"

#include "common/base64.h"
#include "directory/permit_error.h"

namespace Permit {
namespace {
// Counts raw bytes when encoding but characters when decoding, so a value that must survive both
// directions has at most 12288 bytes (12288 / 3 * 4 = 16384).
constexpr std::size_t kMaxField = 16384;
}  // namespace

std::string EncodeBase64Url(const std::string& bytes) {
    if (bytes.size() > kMaxField) throw Error("authorization field too large");
    return common::encode_base64(bytes, common::Base64Alphabet::url);
}

std::string DecodeBase64Url(const std::string& text) {
    if (text.empty() || text.size() > kMaxField) throw Error("invalid authorization encoding");
    common::Base64Decoded decoded = common::decode_base64_checked(text, common::Base64Alphabet::url);
    if (decoded.fault == common::Base64Fault::invalid) throw Error("invalid authorization encoding");
    if (decoded.fault == common::Base64Fault::noncanonical) throw Error("noncanonical authorization encoding");
    return std::move(decoded.bytes);
}

}  // namespace Permit
