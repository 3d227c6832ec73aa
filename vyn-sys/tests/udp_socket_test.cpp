#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "vyn/sys/udp_socket.hpp"

namespace vyn::sys {
namespace {

TEST(UdpSocket, AddressesSurviveTheKernelFormBothWays) {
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

TEST(UdpSocket, BindsNonBlockingCloseOnExecAndRefusesAPortInUse) {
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

}  // namespace
}  // namespace vyn::sys
