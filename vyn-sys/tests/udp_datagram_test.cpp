#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vyn/sys/udp_datagram.hpp"

namespace vyn::sys {
namespace {

// Waits (a little) for a datagram and takes it.
bool eventually_received(int fd, std::span<UdpDatagram> slot) {
    for (int i = 0; i < 200; ++i) {
        auto n = udp_receive_queued(fd, slot);
        if (n && *n == 1) return true;
        ::usleep(5'000);
    }
    return false;
}

TEST(UdpDatagram, AddressesSurviveTheKernelFormBothWays) {
    for (const char* text : {"127.0.0.1:4433", "0.0.0.0:0", "[::1]:65535", "[2001:db8::7]:80"}) {
        SCOPED_TRACE(text);
        const auto a = *parse_socket_addr(text);
        const auto raw = socket_addr_to_raw(a);
        EXPECT_EQ(raw.len, a.family == SocketAddr::Family::V4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        EXPECT_EQ(socket_addr_from_raw(raw.get(), raw.len), a);
        // A length too short for the family is refused, not read past.
        EXPECT_FALSE(socket_addr_from_raw(raw.get(), raw.len - 1).has_value());
    }
    sockaddr_storage unix_addr{};
    unix_addr.ss_family = AF_UNIX;
    EXPECT_FALSE(socket_addr_from_raw(reinterpret_cast<sockaddr*>(&unix_addr), sizeof unix_addr).has_value());
    EXPECT_FALSE(socket_addr_from_raw(nullptr, 0).has_value());
}

TEST(UdpDatagram, BindsNonBlockingCloseOnExecAndRefusesAPortInUse) {
    auto fd = udp_bind(SocketAddr::v4(127, 0, 0, 1, 0));
    ASSERT_TRUE(fd.has_value()) << fd.error().message();
    auto local = udp_local_addr(fd->get());
    ASSERT_TRUE(local.has_value());
    EXPECT_NE(local->port, 0);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK);

    auto again = udp_bind(*local);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::address_in_use);

    // IPv6 sockets carry IPv6 only, so [::] can take the same port number
    // (where the machine has IPv6 at all).
    auto any6 = *parse_socket_addr("[::]:0");
    any6.port = local->port;
    auto v6 = udp_bind(any6);
    if (v6 || (v6.error() != std::errc::address_not_available &&
               v6.error() != std::errc::address_family_not_supported)) {
        ASSERT_TRUE(v6.has_value()) << v6.error().message();
        EXPECT_EQ(udp_local_addr(v6->get())->port, local->port);
    }
}

TEST(UdpDatagram, TakesEveryQueuedDatagramInOneCallWithoutWaiting) {
    auto rx = udp_bind(SocketAddr::v4(127, 0, 0, 1, 0));
    auto tx = udp_bind(SocketAddr::v4(127, 0, 0, 1, 0));
    ASSERT_TRUE(rx && tx);
    const auto to = socket_addr_to_raw(*udp_local_addr(rx->get()));
    const auto from = *udp_local_addr(tx->get());

    std::vector<std::uint8_t> storage(4 * 64);
    std::vector<UdpDatagram> slots(4);
    for (std::size_t i = 0; i < slots.size(); ++i)
        slots[i].buffer = std::span(storage).subspan(i * 64, 64);
    auto none = udp_receive_queued(rx->get(), slots);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);

    const std::string sent[] = {"one", "two two", std::string(100, 'x')};
    for (const auto& d : sent)
        ASSERT_EQ(::sendto(tx->get(), d.data(), d.size(), 0, to.get(), to.len), ssize_t(d.size()));
    auto got = udp_receive_queued(rx->get(), slots);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(*got, 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(socket_addr_from_raw(slots[i].from.get(), slots[i].from.len), from);
        // The third did not fit its 64-byte slot: it is marked, not passed off as whole.
        EXPECT_EQ(slots[i].truncated, i == 2);
        if (i < 2) {
            EXPECT_EQ(std::string(slots[i].buffer.begin(), slots[i].buffer.begin() + slots[i].size), sent[i]);
        }
    }
    EXPECT_EQ(*udp_receive_queued(rx->get(), slots), 0u);
}

// A socket bound to an unspecified address learns from each datagram which of
// the machine's addresses it was sent to, and can answer from that address;
// left to routing, the answer would leave from another one and the peer,
// which wrote to the first, would not take it as the answer.
TEST(UdpDatagram, UnspecifiedSocketAnswersFromTheAddressItWasSentTo) {
    struct Case {
        std::string any, client, dialled;  // the server's bind, the client's bind, the address dialled
        std::string routed;                // where an answer left to routing comes from
    };
    std::vector<Case> cases = {{"0.0.0.0:0", "127.0.0.1:0", "127.0.0.2", "127.0.0.1"}};
    // Where the machine has IPv6 loopback, the same holds for [::].
    if (udp_bind(*parse_socket_addr("[::1]:0"))) cases.push_back({"[::]:0", "[::1]:0", "::1", "::1"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.any);
        auto server = udp_bind(*parse_socket_addr(c.any));
        auto client = udp_bind(*parse_socket_addr(c.client));
        ASSERT_TRUE(server && client);
        const auto port = udp_local_addr(server->get())->port;
        const bool v4 = c.any[0] != '[';
        auto dialled = *parse_socket_addr(v4 ? c.dialled + ":" + std::to_string(port)
                                             : "[" + c.dialled + "]:" + std::to_string(port));
        const std::uint8_t ping[] = {'p'};
        ASSERT_TRUE(udp_send(client->get(), ping, socket_addr_to_raw(dialled)));

        std::vector<std::uint8_t> buf(64);
        std::vector<UdpDatagram> slot(1);
        slot[0].buffer = buf;
        ASSERT_TRUE(eventually_received(server->get(), slot));
        auto local = socket_addr_from_raw(slot[0].local.get(), slot[0].local.len);
        ASSERT_TRUE(local) << "no local address reported";
        dialled.port = 0;
        EXPECT_EQ(*local, dialled);
        EXPECT_NE(slot[0].ifindex, 0u);

        // Answered from the reported address, the client sees the address it wrote to.
        const std::uint8_t pong[] = {'q'};
        ASSERT_TRUE(udp_send(server->get(), pong, slot[0].from, &slot[0].local));
        std::vector<UdpDatagram> back(1);
        back[0].buffer = buf;
        ASSERT_TRUE(eventually_received(client->get(), back));
        auto from = socket_addr_from_raw(back[0].from.get(), back[0].from.len);
        dialled.port = port;
        EXPECT_EQ(from, dialled);

        // Left to routing, it comes from elsewhere on IPv4 (127.0.0.1, not 127.0.0.2).
        ASSERT_TRUE(udp_send(server->get(), pong, slot[0].from));
        ASSERT_TRUE(eventually_received(client->get(), back));
        from = socket_addr_from_raw(back[0].from.get(), back[0].from.len);
        ASSERT_TRUE(from);
        from->port = 0;
        EXPECT_EQ(from->text(), (v4 ? c.routed : "[" + c.routed + "]") + ":0");
    }
}

TEST(UdpDatagram, RoutingNamesTheSourceAddressWithoutSending) {
    EXPECT_EQ(udp_route_source(SocketAddr::v4(127, 0, 0, 1, 9)), SocketAddr::v4(127, 0, 0, 1, 0));
    if (udp_bind(*parse_socket_addr("[::1]:0"))) {
        EXPECT_EQ(udp_route_source(*parse_socket_addr("[::1]:9")), *parse_socket_addr("[::1]:0"));
    }
    for (const auto& [text, unspecified] :
         std::vector<std::pair<std::string, bool>>{{"0.0.0.0:5", true},
                                                   {"[::]:5", true},
                                                   {"127.0.0.1:0", false},
                                                   {"[::1]:0", false},
                                                   {"[::ffff:0.0.0.0]:0", false}})
        EXPECT_EQ(is_unspecified(*parse_socket_addr(text)), unspecified) << text;
}

}  // namespace
}  // namespace vyn::sys
