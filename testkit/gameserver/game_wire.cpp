// The game server double's own frame code, written apart from the launcher's codec.
#include <zstd.h>

#include <memory>

#include "testkit/game_server.h"

namespace testkit::game_wire {
namespace {

struct DecompressContextFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread of the double, made once: ZSTD_decompress makes and clears a fresh one
// for every body, which costs more than the decoding of a small body and made the double, not
// the client, the slower end of a stream of compressed frames.
ZSTD_DCtx* ThreadDecompressContext() {
    thread_local std::unique_ptr<ZSTD_DCtx, DecompressContextFree> context(ZSTD_createDCtx());
    return context.get();
}

}  // namespace

std::uint16_t Id(std::uint8_t category, std::uint8_t sub_code) {
    return static_cast<std::uint16_t>(sub_code << 8 | category);
}

std::vector<std::uint8_t> U32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

std::vector<std::uint8_t> Frame(std::uint16_t id, std::span<const std::uint8_t> body, std::uint8_t flags) {
    std::vector<std::uint8_t> frame = U32(static_cast<std::uint32_t>(body.size() + 3));
    frame.push_back(static_cast<std::uint8_t>(id & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(id >> 8));
    frame.push_back(flags);
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> raw) {
    std::vector<std::uint8_t> out = U32(static_cast<std::uint32_t>(raw.size()));
    out.resize(4 + ZSTD_compressBound(raw.size()));
    const std::size_t n = ZSTD_compress(out.data() + 4, out.size() - 4, raw.data(), raw.size(), 3);
    if (ZSTD_isError(n)) return {};
    out.resize(4 + n);
    return out;
}

std::vector<std::uint8_t> Decompress(std::span<const std::uint8_t> body) {
    if (body.size() <= 4) return {};
    const std::uint32_t raw = static_cast<std::uint32_t>(body[0]) | static_cast<std::uint32_t>(body[1]) << 8 |
                              static_cast<std::uint32_t>(body[2]) << 16 | static_cast<std::uint32_t>(body[3]) << 24;
    if (raw > (64u << 20)) return {};
    ZSTD_DCtx* context = ThreadDecompressContext();
    if (!context) return {};
    std::vector<std::uint8_t> out(raw);
    const std::size_t n = ZSTD_decompressDCtx(context, out.data(), out.size(), body.data() + 4, body.size() - 4);
    if (ZSTD_isError(n) || n != raw) return {};
    return out;
}

}  // namespace testkit::game_wire
