#pragma once
// IPv4 and IPv6 socket addresses as plain values, shared by the TCP loopback
// wire, the UDP exchange of the ceremony clock and host-name resolution.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyn::sys {

// An IPv4 or IPv6 socket address.
struct SocketAddr {
    enum class Family { V4, V6 } family = Family::V4;
    std::array<std::uint8_t, 16> ip{};  // V4: the first four bytes, network order
    std::uint16_t port = 0;

    static SocketAddr v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
    // 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8.
    bool is_loopback() const;
    // "127.0.0.1:5000", "[::1]:5000".
    std::string text() const;
    bool operator==(const SocketAddr&) const = default;
};

// "a.b.c.d:port" or "[v6]:port" (port 0..65535); none for anything else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace vyn::sys
