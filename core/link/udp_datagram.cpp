/*
 * Lays out and authenticates the bytes of the UDP link, touching no socket and no shared state.
 * BuildDatagram must run before SealDatagram, because the MAC covers the finished header and body.
 * Hellos and their acknowledgements go through one keyed routine, HelloMac, and differ by label.
 * Counters, tokens and random bytes all come from the caller.
 */
#include "link/udp_datagram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "link/little_endian.h"

namespace UdpLink {
namespace {

std::array<std::uint8_t, 32> Hmac(const std::string& key, std::span<const std::uint8_t> message) {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(),
              &length) ||
        length != out.size())
        out.fill(0);
    return out;
}

}  // namespace

std::vector<std::uint8_t> BuildDatagram(std::span<const std::uint8_t> body, Wire::PacketId id, std::uint32_t client_id,
                                        std::uint8_t flags) {
    // Outgoing datagrams have a 7-byte header, so a 10-byte body gives 17 bytes; incoming ones
    // carry no client id and are read from offset 3.
    std::vector<std::uint8_t> out(7 + body.size());
    out[0] = Wire::CategoryOf(id);
    out[1] = Wire::SubCodeOf(id);
    out[2] = flags;
    Wire::StoreU32(out.data() + 3, client_id);
    std::copy(body.begin(), body.end(), out.begin() + 7);
    return out;
}

void SealDatagram(std::vector<std::uint8_t>& datagram, const std::string& token, std::uint32_t counter) {
    const std::size_t at = datagram.size();
    // The counter is appended before the MAC is taken, so the MAC covers it too. Sealing adds 20
    // bytes: 17 become 37.
    datagram.resize(at + 4);
    Wire::StoreU32(datagram.data() + at, counter);
    const auto mac = Hmac(token, datagram);
    datagram.insert(datagram.end(), mac.begin(), mac.begin() + 16);
}

std::vector<std::uint8_t> HelloMac(const std::string& key, const std::string& label, std::uint32_t client_id,
                                   std::span<const std::uint8_t> data, std::size_t length) {
    // The label goes in without a terminating zero.
    std::vector<std::uint8_t> message(label.begin(), label.end());
    std::uint8_t id[4];
    Wire::StoreU32(id, client_id);
    message.insert(message.end(), id, id + 4);
    message.insert(message.end(), data.begin(), data.end());
    const auto mac = Hmac(key, message);
    // A length above 32 yields the whole 32-byte MAC instead of reading past it.
    return std::vector<std::uint8_t>(mac.begin(), mac.begin() + static_cast<std::ptrdiff_t>(std::min(length, mac.size())));
}

std::array<std::uint8_t, 16> CounterNonce(std::uint64_t counter, std::span<const std::uint8_t, 8> random8) {
    std::array<std::uint8_t, 16> out{};
    // Different counters give different nonces even if the random half repeats.
    Wire::StoreU64(out.data(), counter);
    std::copy(random8.begin(), random8.end(), out.begin() + 8);
    return out;
}

std::vector<std::uint8_t> BuildHello(const std::string& token, std::uint32_t client_id,
                                     std::span<const std::uint8_t, 16> nonce, bool counter_form) {
    std::vector<std::uint8_t> out(nonce.begin(), nonce.end());
    // The form picks the label, so the same nonce gets a different MAC in each form.
    const auto mac = HelloMac(token, counter_form ? kCounterHelloLabel : kHelloLabel, client_id, nonce, 32);
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
}

bool VerifyHelloAck(const std::string& token, std::uint32_t client_id, std::span<const std::uint8_t> body) {
    // Only a usable token proves anything: a shorter key would let a forger who guessed it in.
    if (!UsableToken(token) || body.size() != kHelloAckBytes) return false;
    const auto expected = HelloMac(token, kAckLabel, client_id, body.first(16), 16);
    return CRYPTO_memcmp(expected.data(), body.data() + 16, 16) == 0;
}

}  // namespace UdpLink
