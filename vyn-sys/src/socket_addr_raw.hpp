#pragma once
// Conversions between SocketAddr and the kernel's sockaddr forms, for the
// socket units of the platform layer only.

#include <netinet/in.h>
#include <sys/socket.h>

#include <expected>
#include <system_error>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::sys {

struct RawAddr {
    sockaddr_storage storage{};
    socklen_t len = 0;

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

RawAddr to_raw(const SocketAddr& a);
// EAFNOSUPPORT for anything but AF_INET and AF_INET6.
std::expected<SocketAddr, std::error_code> from_raw(const sockaddr_storage& s);

}  // namespace vyn::sys
