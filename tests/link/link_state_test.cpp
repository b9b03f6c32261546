// The links' state belongs to the run of the core that made it: a run starts from a fresh one,
// and what the run left in it (values, a socket) goes with the run.
#include <gtest/gtest.h>

#include "link/server_link.h"
#include "link/server_link_state.h"
#include "link/udp_link.h"
#include "link/udp_state.h"
#include "base/run_part.h"
#include "platform/sockets.h"

namespace {

bool PortIsFree(std::uint16_t port) {
    platform::SocketAddress address;
    if (!platform::ParseNumericAddress("0.0.0.0", port, address)) return false;
    const platform::SocketHandle s = platform::OpenSocket(platform::Family::IPv4, platform::SockType::Datagram);
    const bool bound = platform::Bind(s, address);
    platform::CloseSocket(s);
    return bound;
}

TEST(LinkState, a_run_starts_from_fresh_link_state_and_takes_it_and_its_socket_with_it) {
    // What the process holds outside any run stays as it was through a run.
    ServerLink::WelcomeBody outside;
    outside.server_flags = 7;
    ServerLink::StoreWelcome(outside);
    Relay::NotePong(9'000'000);

    std::uint16_t port = 0;
    {
        const Core::OwnedPart<ServerLink::Detail::LinkState> server_link;
        const Core::OwnedPart<UdpLink::Detail::LinkState> udp_link;
        EXPECT_EQ(ServerLink::ServerFlags(), 0u);
        EXPECT_EQ(UdpLink::Detail::Udp().last_pong_ms.load(), 0u);

        ServerLink::WelcomeBody welcome;
        welcome.server_flags = 3;
        ServerLink::StoreWelcome(welcome);
        Relay::NotePong(5'000'000);
        EXPECT_EQ(ServerLink::ServerFlags(), 3u);
        EXPECT_EQ(UdpLink::Detail::Udp().last_pong_ms.load(), 5000u);

        // A socket left with the link when the run ends, as after a link thread that never closed it.
        Net::OwnedSocket s = UdpLink::Bind(platform::Family::IPv4);
        ASSERT_TRUE(s.valid());
        port = Net::LocalPort(s.get());
        ASSERT_NE(port, 0);
        EXPECT_FALSE(ServerLink::ExchangeSocket(std::move(s)).valid());
        EXPECT_FALSE(PortIsFree(port));
    }
    EXPECT_TRUE(PortIsFree(port)) << "the socket the run's link held outlived the run";
    EXPECT_EQ(ServerLink::ServerFlags(), 7u);
    EXPECT_EQ(UdpLink::Detail::Udp().last_pong_ms.load(), 9000u);

    ServerLink::StoreWelcome(ServerLink::WelcomeBody{});
    Relay::NotePong(0);
}

}  // namespace
