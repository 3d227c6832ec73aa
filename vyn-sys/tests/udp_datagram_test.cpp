#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "vyn/sys/udp_datagram.hpp"

namespace vyn::sys {
namespace {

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

}  // namespace
}  // namespace vyn::sys
