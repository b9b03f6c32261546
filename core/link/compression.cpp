/*
 * Shrinks packet bodies with zstd before sending and restores them on arrival. A sender goes
 * through ApplySendingRule, which tries CompressBodyInto on larger bodies and turns its result
 * into the frame's flags. DecompressBody trusts neither the stated size nor the frame: both must
 * agree before a body is returned.
 */
#include "link/compression.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <zstd.h>

#include "link/little_endian.h"

namespace Wire {
namespace {

struct CompressContextFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DecompressContextFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// Released when the thread ends; never shared between threads.
ZSTD_CCtx* ThreadCompressContext() {
    // Creation can yield null, and the thread then keeps that null, so callers test the pointer on
    // each use.
    thread_local std::unique_ptr<ZSTD_CCtx, CompressContextFree> context(ZSTD_createCCtx());
    return context.get();
}

ZSTD_DCtx* ThreadDecompressContext() {
    thread_local std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
    return context.get();
}

constexpr int kLevel = 3;

}  // namespace

bool CompressBodyInto(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out) {
    ZSTD_CCtx* context = ThreadCompressContext();
    out.clear();
    if (body.empty() || !context) return false;
    // ZSTD_compressBound is the worst case, so lack of room cannot make the compression fail; the
    // 4 extra bytes hold the raw size.
    out.resize(ZSTD_compressBound(body.size()) + 4);
    const std::size_t n = ZSTD_compressCCtx(context, out.data() + 4, out.size() - 4, body.data(), body.size(), kLevel);
    // The prefix counts against the gain: for a 500-byte body, n = 496 is rejected (500 in total)
    // and n = 495 is kept (499).
    if (ZSTD_isError(n) || 4 + n >= body.size()) {
        out.clear();
        return false;
    }
    StoreU32(out.data(), static_cast<std::uint32_t>(body.size()));
    out.resize(4 + n);
    return true;
}

std::vector<std::uint8_t> DecompressBody(std::span<const std::uint8_t> body, std::uint32_t cap) {
    ZSTD_DCtx* context = ThreadDecompressContext();
    // Also keeps LoadU32 from reading past the end of a short body.
    if (body.size() <= 4 || !context) throw std::runtime_error("compressed body too short");
    const std::uint32_t raw = LoadU32(body.data());
    if (raw == 0 || raw > cap)
        throw std::runtime_error("compressed body raw_size " + std::to_string(raw) + " outside the allowed cap of " +
                                 std::to_string(cap));
    std::vector<std::uint8_t> out(raw);
    // A frame that would decode to more than `raw` bytes fails here with "destination too small"
    // instead of growing the buffer.
    const std::size_t n = ZSTD_decompressDCtx(context, out.data(), out.size(), body.data() + 4, body.size() - 4);
    // A frame that decodes to fewer bytes than stated is refused too, so no zero-filled tail gets
    // through.
    if (ZSTD_isError(n) || n != raw)
        throw std::runtime_error("corrupt compressed body (zstd decode failed or length mismatch)");
    return out;
}

std::uint8_t ApplySendingRule(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& compressed) {
    // 400 bytes go out as they are; 401 is the first size that is tried.
    if (body.size() <= kCompressAbove) {
        compressed.clear();
        return 0;
    }
    return CompressBodyInto(body, compressed) ? kFlagCompressed : 0;
}

}  // namespace Wire
