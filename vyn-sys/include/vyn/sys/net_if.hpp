#pragma once
// The machine's network interfaces as the peer network needs them: the
// addresses they hold (a socket bound to an unspecified address is reachable
// on each), a route netlink socket that wakes when those change, and the IPv4
// multicast socket of local-network discovery.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "vyn/sys/socket_addr.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::sys {

struct InterfaceAddr {
    std::string name;
    unsigned index = 0;
    SocketAddr addr;  // port 0
    bool up = false;
    bool loopback = false;
    bool multicast = false;  // the interface can send and receive multicast
};

// Every address of every interface, IPv4 and IPv6, in the kernel's order.
std::expected<std::vector<InterfaceAddr>, std::error_code> interface_addrs();

// An IPv6 address in fe80::/10: usable only with its interface named.
bool is_link_local_v6(const SocketAddr& addr);

// A route netlink socket, non-blocking and close-on-exec, that turns readable
// when an interface or one of its IPv4 or IPv6 addresses comes or goes.
std::expected<SocketFd, std::error_code> addr_change_watch();
// Reads what is queued on the watch without waiting: true when any of it was
// such a change. An overrun (ENOBUFS) counts as a change: some were lost.
std::expected<bool, std::error_code> addr_change_drain(int fd);

// The addresses `interface_addrs` gives, read again only once the kernel has
// announced a change of an interface or an address since the last read (on
// the route netlink watch above): a status asked twice a second no longer
// costs a full interface dump each time. Without the watch, every read is a
// fresh one. Safe from any thread.
class InterfaceAddrCache {
  public:
    std::expected<std::vector<InterfaceAddr>, std::error_code> read();

  private:
    std::mutex mu_;
    bool watch_tried_ = false;
    std::optional<SocketFd> watch_;
    std::optional<std::vector<InterfaceAddr>> last_;
};

// A UDP socket on 0.0.0.0:`port` that takes the multicast groups it joins,
// shared with other processes (SO_REUSEADDR and SO_REUSEPORT, as every mDNS
// responder binds), non-blocking, close-on-exec, its own multicasts looped
// back (so processes on one machine hear one another) and packet information
// on (each datagram names its interface).
std::expected<SocketFd, std::error_code> udp_multicast_v4(std::uint16_t port);
// Joins or leaves the IPv4 group on one interface. Joining twice is EADDRINUSE.
std::expected<void, std::error_code> multicast_join_v4(int fd, const SocketAddr& group, unsigned ifindex);
std::expected<void, std::error_code> multicast_leave_v4(int fd, const SocketAddr& group, unsigned ifindex);

}  // namespace vyn::sys
