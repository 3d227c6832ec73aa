/*
 * Lists the machine's interface addresses, watches for changes to them, and sets up IPv4 multicast
 * sockets. InterfaceAddrCache ties the first two together: it drains a netlink socket on each read
 * and takes a new list only when the kernel announced a change. The multicast functions stand
 * apart and work on a socket with the interface index that a listing supplies.
 */
#include "vyn/sys/net_if.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vyn/sys/socket_addr_raw.hpp"

namespace vyn::sys {

namespace {

std::error_code err(int e = errno) {
    return {e, std::system_category()};
}

}  // namespace

std::expected<std::vector<InterfaceAddr>, std::error_code> interface_addrs() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::unexpected(err());
    // The list is one allocation owned by getifaddrs; the guard frees it on every way out of the
    // loop below.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    std::vector<InterfaceAddr> out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null pointer here, and link-layer entries are
        // dropped by the family test. An interface with several addresses appears once for each.
        if (!i->ifa_addr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        auto addr =
            socket_addr_from_raw(i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        if (!addr) continue;
        addr->port = 0;
        InterfaceAddr a;
        a.name = i->ifa_name ? i->ifa_name : "";
        // The lookup is separate from the listing, so an interface removed in between gets index
        // 0.
        a.index = i->ifa_name ? ::if_nametoindex(i->ifa_name) : 0;
        a.addr = *addr;
        a.up = (i->ifa_flags & IFF_UP) != 0;
        a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        a.multicast = (i->ifa_flags & IFF_MULTICAST) != 0;
        out.push_back(std::move(a));
    }
    return out;
}

bool is_link_local_v6(const SocketAddr& addr) {
    // Matches fe80::/10, the first ten bits. A second byte of 0xBF masks to 0x80 and matches; 0xC0
    // stays 0xC0 and does not.
    return addr.family == SocketAddr::Family::V6 && addr.ip[0] == 0xFE && (addr.ip[1] & 0xC0) == 0x80;
}

std::expected<SocketFd, std::error_code> addr_change_watch() {
    int raw = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (raw < 0) return std::unexpected(err());
    SocketFd fd(raw);
    // nl_pid stays 0, which lets the kernel assign this socket a port id of its own.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Link changes are included because the listed up flag can change while the addresses stay the
    // same.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return std::unexpected(err());
    return fd;
}

// Empties the queue and tells whether any address or link message was in it. The messages are
// consumed, so a caller that sees true must act on it or remember it.
std::expected<bool, std::error_code> addr_change_drain(int fd) {
    bool changed = false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
            // The queue overflowed and announcements were lost. The socket remains usable, so this
            // counts as a change and reading goes on.
            if (errno == ENOBUFS) {
                changed = true;
                continue;
            }
            return std::unexpected(err());
        }
        // Only the kernel speaks on these groups; anything else is ignored.
        if (from.nl_pid != 0) continue;
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            switch (h->nlmsg_type) {
                case RTM_NEWADDR:
                case RTM_DELADDR:
                case RTM_NEWLINK:
                case RTM_DELLINK:
                    changed = true;
                    break;
                default:
                    break;
            }
        }
    }
}

std::expected<std::vector<InterfaceAddr>, std::error_code> InterfaceAddrCache::read() {
    // Held through the drain and the dump, so concurrent readers wait and cannot consume a change
    // notice before the list it concerns is replaced.
    std::lock_guard lock(mu_);
    // The watch is attempted once. If it cannot be opened, every read takes a full list and
    // nothing is cached.
    if (!watch_tried_) {
        watch_tried_ = true;
        if (auto fd = addr_change_watch()) watch_.emplace(std::move(*fd));
    }
    if (!watch_) return interface_addrs();
    // Drained before the dump: a change after this point is queued for the
    // next read, so a cached list is never older than the last announcement.
    auto changed = addr_change_drain(watch_->get());
    // Without a working watch the cached list cannot be trusted, so both are dropped. watch_tried_
    // stays true, and later reads remain uncached.
    if (!changed) {
        watch_.reset();
        last_.reset();
        return interface_addrs();
    }
    if (*changed || !last_) {
        auto fresh = interface_addrs();
        if (!fresh) {
            // The change notice is already drained. Keeping the old list would make the next read
            // see no change and return stale addresses.
            last_.reset();
            return fresh;
        }
        last_ = std::move(*fresh);
    }
    return *last_;
}

std::expected<SocketFd, std::error_code> udp_multicast_v4(std::uint16_t port) {
    int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(err());
    SocketFd fd(raw);
    const int on = 1;
    const int ttl = 255;
    // Both reuse options must be set before bind to let several sockets share the port. IP_PKTINFO
    // makes recvmsg able to report the interface a datagram arrived on, and the TTL is raised from
    // the multicast default of 1.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
        return std::unexpected(err());
    const auto local = socket_addr_to_raw(SocketAddr::v4(0, 0, 0, 0, port));
    if (::bind(fd.get(), local.get(), local.len) != 0) return std::unexpected(err());
    return fd;
}

namespace {

// Joining and leaving share this body, differing only in the option. The group's four address
// bytes are copied as they stand, in network order.
std::expected<void, std::error_code> membership(int fd, int option, const SocketAddr& group,
                                                unsigned ifindex) {
    if (group.family != SocketAddr::Family::V4) return std::unexpected(err(EAFNOSUPPORT));
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr, group.ip.data(), 4);
    // The interface is chosen by index, with the local address field left zero. On a join, index 0
    // leaves the choice to the kernel.
    req.imr_ifindex = static_cast<int>(ifindex);
    if (::setsockopt(fd, IPPROTO_IP, option, &req, sizeof req) != 0) return std::unexpected(err());
    return {};
}

}  // namespace

std::expected<void, std::error_code> multicast_join_v4(int fd, const SocketAddr& group, unsigned ifindex) {
    return membership(fd, IP_ADD_MEMBERSHIP, group, ifindex);
}

std::expected<void, std::error_code> multicast_leave_v4(int fd, const SocketAddr& group, unsigned ifindex) {
    return membership(fd, IP_DROP_MEMBERSHIP, group, ifindex);
}

}  // namespace vyn::sys
