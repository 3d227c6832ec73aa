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
// on one port side by side works. Each received datagram reports the local
// address it was sent to (IP_PKTINFO, IPV6_RECVPKTINFO): on a socket bound to
// an unspecified address that is the only way to know it. The receive and send buffers are raised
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
    // The address the datagram was sent to, with port 0 (the socket's port is
    // the caller's to add); len 0 when the kernel did not say. An IPv6
    // link-local address carries its interface as scope.
    RawSocketAddr local;
    unsigned ifindex = 0;  // the interface it arrived on, 0 when not known
};
// Takes the datagrams already queued on the socket, up to one per slot, in
// one call and without waiting: 0 when none is queued. A short count means
// the queue was empty when it was read.
std::expected<std::size_t, std::error_code> udp_receive_queued(int fd, std::span<UdpDatagram> slots);

// Sends one datagram without waiting: EAGAIN (or ENOBUFS) when the socket's
// buffer is full. With `from` (an address of this machine, any port), a socket
// bound to an unspecified address sends from that address, so an answer
// leaves from the address the peer wrote to; `ifindex` picks the interface
// (needed for a multicast group; 0 lets routing choose).
std::expected<void, std::error_code> udp_send(int fd, std::span<const std::uint8_t> datagram,
                                              const RawSocketAddr& to, const RawSocketAddr* from = nullptr,
                                              unsigned ifindex = 0);

// The local address routing would send from towards `remote` (port 0), asked
// of the kernel without sending anything: a dialling socket bound to an
// unspecified address learns the address its peer will see. ENETUNREACH and
// the like when there is no route.
std::expected<SocketAddr, std::error_code> udp_route_source(const SocketAddr& remote);

// Whether `addr` is an IP address the kernel treats as unspecified (0.0.0.0, ::).
bool is_unspecified(const SocketAddr& addr);

}  // namespace vyn::sys
