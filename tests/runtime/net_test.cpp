// The socket helpers on loopback: connect failures with their Winsock numbers, time-outs, the
// orderly close, and the invalid handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/net.h"
#include "base/ports.h"
#include "testkit/child_process.h"

namespace {

// Where the system cannot tell (Winsock), a socket counts as blocking.
bool IsNonBlocking(Net::Socket s) { return platform::IsNonBlocking(s).value_or(false); }

// Owns the three sockets of one loopback connection. They start as invalid handles, on which
// CloseSocket does nothing, so the destructor also works when Connect stops half way. A copy would
// close the same handles twice, so it is passed by reference.
struct Pair {
    Net::Socket listener = Net::kInvalidSocket, client = Net::kInvalidSocket, server = Net::kInvalidSocket;
    ~Pair() {
        Net::CloseSocket(listener);
        Net::CloseSocket(client);
        Net::CloseSocket(server);
    }
};

// Fills the pair from a single thread. It returns void because the fatal assertions need that.
void Connect(Pair& p) {
    const int port = korvat_test::FreePortPair();
    ASSERT_NE(port, 0);
    // Release takes the handle out of the temporary result, which would otherwise close it at the
    // end of this statement. From here on the pair closes it.
    p.listener = Ports::BindLoopback(static_cast<std::uint16_t>(port)).socket.Release();
    ASSERT_NE(p.listener, Net::kInvalidSocket);
    p.client = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    int error = -1;
    // This can succeed before Accept is called, because the system completes the connection in the
    // listener's queue. The error starts at -1 so that the 0 below must have been written.
    ASSERT_TRUE(Net::ConnectWithTimeout(p.client, platform::LoopbackV4(static_cast<std::uint16_t>(port)), 2000, error));
    EXPECT_EQ(error, 0);
    p.server = platform::Accept(p.listener, nullptr);
    ASSERT_NE(p.server, Net::kInvalidSocket);
}

TEST(NetConnect, to_a_closed_port_fails_with_10061_and_leaves_the_socket_blocking) {
    const int port = korvat_test::FreePortPair();  // free now: nobody listens
    Net::Socket s = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    ASSERT_NE(s, Net::kInvalidSocket);
    int error = 0;
    EXPECT_FALSE(Net::ConnectWithTimeout(s, platform::LoopbackV4(static_cast<std::uint16_t>(port)), 2000, error));
    // The Winsock number for a refused connection is expected on every system, so callers can
    // compare against one set of numbers.
    EXPECT_EQ(error, 10061);
    EXPECT_FALSE(IsNonBlocking(s));
    Net::CloseSocket(s);
}

TEST(NetConnect, a_cancelled_connect_ends_with_10004) {
    Net::Socket s = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    int error = 0;
    // A documentation address that nothing answers; the cancel comes before any answer could.
    platform::SocketAddress nowhere;
    ASSERT_TRUE(platform::ParseNumericAddress("192.0.2.1", 9, nowhere));
    // The callback asks for a cancel whenever it is called, so the attempt need not last the 5000
    // ms it is allowed.
    const bool ok = Net::ConnectWithTimeout(s, nowhere, 5000, error, [] { return true; });
    EXPECT_FALSE(ok);
    // Some machines refuse the route at once; otherwise the cancel decides.
    if (error != 10051 && error != 10065) {
        EXPECT_EQ(error, 10004);
    }
    EXPECT_FALSE(IsNonBlocking(s));
    Net::CloseSocket(s);
}

TEST(NetConnect, a_new_socket_is_not_inherited_by_child_processes) {
    Net::Socket s = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    EXPECT_FALSE(platform::IsInheritable(s));
    Net::CloseSocket(s);
    EXPECT_TRUE(Net::StartWinsock());
    // A repeated start in the same process also answers true.
    EXPECT_TRUE(Net::StartWinsock());
}

TEST(NetTimeouts, a_negative_time_out_means_none) {
    Net::Socket s = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Stream);
    EXPECT_EQ(Net::SetIoTimeout(s, 1500), 0);
    // The system keeps it in its own ticks: 1.5 s reads back within a tick of that.
    EXPECT_GE(platform::ReceiveTimeoutMs(s), 1490);
    EXPECT_LE(platform::ReceiveTimeoutMs(s), 1510);
    // Set after 1500 so that the zeros below show a real change. In the socket options 0 means no
    // limit.
    EXPECT_EQ(Net::SetIoTimeout(s, -5), 0);
    EXPECT_EQ(platform::ReceiveTimeoutMs(s), 0);
    EXPECT_EQ(platform::SendTimeoutMs(s), 0);
    Net::CloseSocket(s);
}

TEST(NetOrderlyClose, answers_0_when_the_peer_closes_and_2_when_it_keeps_sending) {
    {
        Pair p;
        Connect(p);
        // These three bytes lie ahead of the close, so the helper must read them away before it
        // can see the end of the stream and answer 0.
        platform::Send(p.server, "bye", 3);
        Net::CloseSocket(p.server);
        // Keeps the destructor from closing the handle again, when its number may already belong
        // to another socket.
        p.server = Net::kInvalidSocket;
        EXPECT_EQ(Net::RecvWithTimeout(p.client, 2000), 0);
    }
    {
        Pair p;
        Connect(p);
        std::atomic<bool> stop{false};
        std::thread talker([&] {
            char chunk[1024] = {};
            while (!stop) {
                if (platform::Send(p.server, chunk, sizeof chunk) < 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Data arrives about every millisecond, so a limit that began anew with each read would
        // not run out. The answer 2 shows that the 200 ms cover the whole call.
        EXPECT_EQ(Net::RecvWithTimeout(p.client, 200), 2);
        stop = true;
        Net::Shutdown(p.server);  // releases a blocked send
        // The thread uses p.server and stop, so it must end before either goes out of scope.
        talker.join();
    }
    EXPECT_EQ(Net::RecvWithTimeout(Net::kInvalidSocket, 100), 1);
}

TEST(NetInvalidHandle, every_helper_does_nothing_on_it) {
    Net::Shutdown(Net::kInvalidSocket);
    Net::CloseSocket(Net::kInvalidSocket);
    Net::MakeNonInheritable(Net::kInvalidSocket);
    EXPECT_TRUE(Net::ShutdownAndClose(Net::kInvalidSocket));
    EXPECT_EQ(Net::LocalPort(Net::kInvalidSocket), 0);
    Net::RouteRecord route;
    EXPECT_FALSE(Net::RouteInterface(Net::kInvalidSocket, platform::LoopbackV4(1), route));
    // The record keeps its initial family when the lookup fails.
    EXPECT_EQ(route.family, 0);
}

TEST(NetRoute, names_the_loopback_interface_for_a_loopback_destination) {
    Net::Socket s = Net::OpenSocket(platform::Family::IPv4, platform::SockType::Datagram);
    Net::RouteRecord route;
    ASSERT_TRUE(Net::RouteInterface(s, platform::LoopbackV4(9), route));
    // The family is the IP version, 4, and not the system's address family constant.
    EXPECT_EQ(route.family, 4);
    EXPECT_EQ(route.local_address[0], 127);
    Net::CloseSocket(s);
}

}  // namespace
