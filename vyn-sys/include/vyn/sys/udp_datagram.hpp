#pragma once
// UDP sockets for the peer network's QUIC endpoints: a bound, non-blocking,
// close-on-exec datagram socket whose descriptor the endpoint hands to its
// event loop, read a burst at a time.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

#include "vyn/sys/socket_addr_raw.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::sys {

// A UDP socket bound to `addr` (port 0: the system picks one), non-blocking and
// close-on-exec. An IPv6 socket carries IPv6 only, so binding [::] and 0.0.0.0
// on one port side by side works. The receive and send buffers are raised
// towards 4 MiB (the kernel caps them at its own maximum): a burst of a fast
// transfer then waits in the kernel instead of being dropped.
std::expected<SocketFd, std::error_code> udp_bind(const SocketAddr& addr);
std::expected<SocketAddr, std::error_code> udp_local_addr(int fd);

// One slot for a received datagram: the caller's buffer, and what arrived in it.
struct UdpDatagram {
    std::span<std::uint8_t> buffer;
    std::size_t size = 0;    // bytes received
    bool truncated = false;  // the datagram was longer than the buffer
    RawSocketAddr from;
};
// Takes the datagrams already queued on the socket, up to one per slot, in
// one call and without waiting: 0 when none is queued. A short count means
// the queue was empty when it was read.
std::expected<std::size_t, std::error_code> udp_receive_queued(int fd, std::span<UdpDatagram> slots);

}  // namespace vyn::sys
