// The UDP socket of one request and its answer: datagrams cross loopback in
// both families, strangers' datagrams never pass for the server's answer, and
// no wait outlives the read time-out, however many strangers write.
#include "vyn/sys/udp_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace vyn::sys {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint8_t> filled(std::size_t n, std::uint8_t v) {
    return std::vector<std::uint8_t>(n, v);
}

// Port 0 lets the kernel pick a free port, so tests running side by side don't collide. The real
// port must be read back with local_addr() before anyone can send to it.
SocketAddr loopback(SocketAddr::Family family) {
    if (family == SocketAddr::Family::V4) return SocketAddr::v4(127, 0, 0, 1, 0);
    return *parse_socket_addr("[::1]:0");
}

TEST(UdpSocket, ExchangesDatagramsInBothFamilies) {
    for (auto family : {SocketAddr::Family::V4, SocketAddr::Family::V6}) {
        SCOPED_TRACE(family == SocketAddr::Family::V4 ? "IPv4" : "IPv6");
        auto server = UdpSocket::bind(loopback(family));
        // IPv4 comes first in the list, so a host without IPv6 has already run that round when the
        // skip leaves the test. A failed IPv4 bind is never skipped: it falls through to the
        // assertion.
        if (!server && family == SocketAddr::Family::V6) GTEST_SKIP() << "no IPv6 loopback here";
        ASSERT_TRUE(server) << server.error().message();
        auto server_addr = server->local_addr();
        ASSERT_TRUE(server_addr);
        EXPECT_NE(server_addr->port, 0);
        // With a limit set, a datagram that never arrives ends the receive with an error instead
        // of hanging the test.
        ASSERT_TRUE(server->set_read_timeout(2s));

        auto client = UdpSocket::bind_unspecified(family);
        ASSERT_TRUE(client) << client.error().message();
        EXPECT_NE(::fcntl(client->fd(), F_GETFD) & FD_CLOEXEC, 0);
        ASSERT_TRUE(client->set_read_timeout(2s));
        ASSERT_TRUE(client->set_write_timeout(2s));
        ASSERT_TRUE(client->send_to(*server_addr, filled(48, 0x23)));

        std::array<std::uint8_t, 64> buf{};
        auto got = server->receive(buf);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->size, 48u);
        EXPECT_EQ(buf[0], 0x23);
        EXPECT_TRUE(got->from.is_loopback());
        EXPECT_EQ(got->from.family, family);
        // Only the port is compared: the client is bound to the unspecified address, so its own
        // local address isn't the loopback one the server sees.
        EXPECT_EQ(got->from.port, client->local_addr()->port);

        // The reply goes to the sender address just received, as a real server's would. The same
        // buffer is reused, so its first byte must change from 0x23 to 0x7A.
        ASSERT_TRUE(server->send_to(got->from, filled(3, 0x7A)));
        auto answer = client->receive_from(*server_addr, buf);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, 3u);
        EXPECT_EQ(buf[0], 0x7A);
    }
}

TEST(UdpSocket, ReceiveFromDropsOtherSendersAndCutsLongDatagrams) {
    auto server = UdpSocket::bind(loopback(SocketAddr::Family::V4));
    auto stranger = UdpSocket::bind(loopback(SocketAddr::Family::V4));
    auto client = UdpSocket::bind(loopback(SocketAddr::Family::V4));
    ASSERT_TRUE(server && stranger && client);
    ASSERT_TRUE(client->set_read_timeout(2s));
    const auto client_addr = *client->local_addr();

    // The stranger writes first, so its datagram is queued ahead of the server's and has to be
    // dropped before the answer is reached. The fill bytes tell the two apart.
    ASSERT_TRUE(stranger->send_to(client_addr, filled(48, 0xEE)));
    ASSERT_TRUE(server->send_to(client_addr, filled(60, 0x11)));

    std::array<std::uint8_t, 48> buf{};
    auto got = client->receive_from(*server->local_addr(), buf);
    ASSERT_TRUE(got) << got.error().message();
    // The server sent 60 bytes into a 48-byte buffer: the size reported is what was stored, and
    // the last 12 bytes are lost.
    EXPECT_EQ(*got, 48u);
    EXPECT_EQ(buf[0], 0x11);
    EXPECT_EQ(buf[47], 0x11);
}

TEST(UdpSocket, TheReadTimeOutBoundsTheWholeWait) {
    auto client = UdpSocket::bind(loopback(SocketAddr::Family::V4));
    auto stranger = UdpSocket::bind(loopback(SocketAddr::Family::V4));
    ASSERT_TRUE(client && stranger);
    ASSERT_TRUE(client->set_read_timeout(200ms));
    const auto client_addr = *client->local_addr();
    std::array<std::uint8_t, 48> buf{};

    auto start = std::chrono::steady_clock::now();
    auto nothing = client->receive(buf);
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), std::errc::timed_out);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // A stranger writing every 20 ms for 3 s must not keep the wait for the
    // server going past its 200 ms.
    std::atomic<bool> stop{false};
    // The thread joins when the test leaves scope, so the flag it reads is declared before it. The
    // 3 s limit ends the loop by itself if the flag is never set.
    std::jthread flood([&] {
        const auto until = std::chrono::steady_clock::now() + 3s;
        while (!stop && std::chrono::steady_clock::now() < until) {
            (void)stranger->send_to(client_addr, filled(48, 0xEE));
            std::this_thread::sleep_for(20ms);
        }
    });
    start = std::chrono::steady_clock::now();
    // Nothing in this test sends from port 9, so every datagram that arrives is a stranger's.
    auto r = client->receive_from(SocketAddr::v4(127, 0, 0, 1, 9), buf);
    const auto waited = std::chrono::steady_clock::now() - start;
    stop = true;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::timed_out);
    // If each datagram restarted the 200 ms, one every 20 ms would stretch the wait past 3 s. The
    // 2 s bound catches that and still leaves a slow machine plenty of slack.
    EXPECT_LT(waited, 2s);
}

}  // namespace
}  // namespace vyn::sys
