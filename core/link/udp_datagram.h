// The datagram layouts of the UDP link: the header to the server, the authenticated UdpHello
// and its acknowledgement, and the counter and MAC that category 5 datagrams carry. An endpoint
// token is usable only at exactly 64 bytes; every function here refuses any other length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/packet.h"

namespace UdpLink {

inline constexpr std::size_t kTokenBytes = 64;
inline constexpr std::size_t kMaxDatagram = 10240;
inline constexpr std::size_t kHelloBytes = 48;
inline constexpr std::size_t kHelloAckBytes = 32;
inline constexpr std::size_t kProbeBytes = 16;
inline constexpr char kHelloLabel[] = "EAAN-DIY-XSSNX-o31";
inline constexpr char kCounterHelloLabel[] = "EBVB-VGO-FBHPZ-NWH";
inline constexpr char kAckLabel[] = "GFHZ-XMG-PJBCD-QEJ";

inline bool UsableToken(const std::string& token) { return token.size() == kTokenBytes; }

// Category, sub-code, flags, client id (u32 little-endian), body.
std::vector<std::uint8_t> BuildDatagram(std::span<const std::uint8_t> body, Wire::PacketId id, std::uint32_t client_id,
                                        std::uint8_t flags);
// Appends the counter and the first 16 bytes of HMAC-SHA256(token, datagram so far).
void SealDatagram(std::vector<std::uint8_t>& datagram, const std::string& token, std::uint32_t counter);
// The first `length` bytes of HMAC-SHA256(key, label, client id u32 little-endian, data).
std::vector<std::uint8_t> HelloMac(const std::string& key, const std::string& label, std::uint32_t client_id,
                                   std::span<const std::uint8_t> data, std::size_t length);
std::array<std::uint8_t, 16> CounterNonce(std::uint64_t counter, std::span<const std::uint8_t, 8> random8);
// The nonce followed by the 32-byte MAC over the label, the client id and the nonce.
std::vector<std::uint8_t> BuildHello(const std::string& token, std::uint32_t client_id,
                                     std::span<const std::uint8_t, 16> nonce, bool counter_form);
bool VerifyHelloAck(const std::string& token, std::uint32_t client_id, std::span<const std::uint8_t> body);

}  // namespace UdpLink
