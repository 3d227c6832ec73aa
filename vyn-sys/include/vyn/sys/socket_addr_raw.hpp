#pragma once
// Conversions between our socket addresses and the kernel's sockaddr forms:
// the platform layer's socket units use them, and so does the peer network,
// whose QUIC library takes kernel addresses as network paths.

#include <sys/socket.h>

#include <expected>
#include <optional>
#include <system_error>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::sys {

// A kernel socket address, big enough for either family.
struct RawSocketAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

RawSocketAddr socket_addr_to_raw(const SocketAddr& addr);
// None for a family other than IPv4 and IPv6, or a length too short for its family.
std::optional<SocketAddr> socket_addr_from_raw(const sockaddr* addr, socklen_t len);
// EAFNOSUPPORT for anything but AF_INET and AF_INET6.
std::expected<SocketAddr, std::error_code> socket_addr_from_storage(const sockaddr_storage& s);

}  // namespace vyn::sys
