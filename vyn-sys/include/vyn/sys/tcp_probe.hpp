#pragma once
// A TCP connection made only to learn whether it can be made: the peer
// network's reachability probe of each address family.

#include <chrono>
#include <expected>
#include <system_error>

#include "vyn/sys/socket_addr.hpp"

namespace vyn::sys {

// Connects to `to` within `timeout` (ETIMEDOUT after it) and closes the
// connection at once. Blocks the calling thread for up to the time-out.
std::expected<void, std::error_code> tcp_connect_probe(const SocketAddr& to,
                                                       std::chrono::milliseconds timeout);

}  // namespace vyn::sys
