#include "assets/path_hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <stdexcept>

#include "common/openssl_holders.h"

namespace assets {
namespace {

// One MAC context per thread, made on first use: a lookup then allocates nothing, since
// initialising SipHash with a key only resets its state.
class MacContext {
public:
    MacContext() {
        mac_.reset(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
        if (mac_) ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    }
    MacContext(const MacContext&) = delete;
    MacContext& operator=(const MacContext&) = delete;
    EVP_MAC_CTX* get() const {
        if (!ctx_) throw std::runtime_error("OpenSSL provides no SipHash MAC");
        return ctx_.get();
    }

private:
    // The context is freed before the MAC it was made from: members end in reverse order.
    common::MacPtr mac_;
    common::MacCtxPtr ctx_;
};

void store_le(std::uint64_t value, unsigned char* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t load_le(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | in[i];
    return value;
}

}  // namespace

Sip128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, unsigned c_rounds,
                  unsigned d_rounds) {
    thread_local MacContext context;
    EVP_MAC_CTX* ctx = context.get();
    unsigned char key[16];
    store_le(k0, key);
    store_le(k1, key + 8);
    // The size goes in with the key: SipHash fixes its output length when it is keyed.
    unsigned size = 16;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[16];
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx, key, sizeof key, params) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
        EVP_MAC_final(ctx, out, &out_len, sizeof out) != 1 || out_len != sizeof out) {
        throw std::runtime_error("OpenSSL's SipHash MAC failed");
    }
    return {load_le(out), load_le(out + 8)};
}

PathHash hash_path(std::string_view path, std::uint64_t key) {
    const Sip128 h = siphash128(0, key, path, 1, 3);
    return {static_cast<std::uint32_t>(h.low >> 32), static_cast<std::uint32_t>(h.low),
            static_cast<std::uint32_t>(h.high)};
}

std::size_t displacement_count(std::size_t entries) {
    return entries == 0 ? 1 : (entries + 4) / 5;
}

std::size_t slot_of(const PathHash& hash, const Displacement* displacements, std::size_t pair_count,
                    std::size_t entries) {
    const Displacement& d = displacements[hash.g % pair_count];
    const std::uint32_t mixed = d.d2 + hash.f1 * d.d1 + hash.f2;  // wraps modulo 2^32
    return mixed % entries;
}

}  // namespace assets
