/*
 * Sends and receives UDP datagrams together with the local address and interface each one used.
 * Binding turns on packet information, receiving copies it from the control messages into each
 * slot, and sending can pass the same address and interface back, so a reply leaves from the
 * address the request came to. Receiving and sending never wait: an empty queue gives 0 datagrams,
 * a full send buffer an error.
 */
#include "vyn/sys/udp_datagram.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vyn::sys {

namespace {

std::error_code datagram_error(int e = errno) {
    return {e, std::system_category()};
}

// 4 MiB in each direction; Linux cuts a request above its limit without failing.
constexpr int buffer_bytes = 4 * 1024 * 1024;

// Room for one packet-information message of either family.
struct alignas(cmsghdr) PktinfoControl {
    // Sized for the larger, IPv6 structure; the assertion below keeps that true. The alignment
    // lets the bytes be used as a cmsghdr.
    char bytes[CMSG_SPACE(sizeof(in6_pktinfo))];
};
static_assert(sizeof(in6_pktinfo) >= sizeof(in_pktinfo));

bool link_local_v6(const in6_addr& a) {
    // Matches fe80::/10, so only the top two bits of the second byte count: fe80:: and febf::
    // match, fec0:: does not.
    return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80;
}

// The destination address and interface a received datagram's control
// messages name.
void read_pktinfo(msghdr& hdr, UdpDatagram& slot) {
    // Cleared first, so a reused slot cannot keep the address of an earlier datagram.
    slot.local = RawSocketAddr{};
    slot.ifindex = 0;
    // The control data was cut short, so the slot stays without a local address.
    if (hdr.msg_flags & MSG_CTRUNC) return;
    for (cmsghdr* c = CMSG_FIRSTHDR(&hdr); c; c = CMSG_NXTHDR(&hdr, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
            c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            // Copied out because the payload's alignment is not guaranteed. It carries no port, so
            // none is set in `slot.local`.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* in = reinterpret_cast<sockaddr_in*>(&slot.local.storage);
            in->sin_family = AF_INET;
            in->sin_addr = info.ipi_addr;
            slot.local.len = sizeof(sockaddr_in);
            slot.ifindex = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&slot.local.storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = info.ipi6_addr;
            // A link-local address is only unique on one link, so it needs the interface to be
            // usable as a source or destination.
            if (link_local_v6(info.ipi6_addr)) in6->sin6_scope_id = info.ipi6_ifindex;
            slot.local.len = sizeof(sockaddr_in6);
            slot.ifindex = info.ipi6_ifindex;
        }
    }
}

}  // namespace

std::expected<SocketFd, std::error_code> udp_bind(const SocketAddr& addr) {
    const bool v4 = addr.family == SocketAddr::Family::V4;
    int raw = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(datagram_error());
    SocketFd fd(raw);
    int on = 1;
    // Keeps IPv4 traffic off the IPv6 socket, so an IPv4 socket can hold the same port and no
    // v4-mapped addresses turn up.
    if (!v4 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        return std::unexpected(datagram_error());
    // Every datagram then says which local address it was sent to.
    if (v4 ? ::setsockopt(fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on)
           : ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on))
        return std::unexpected(datagram_error());
    // Larger buffers are a wish, not a need: a refusal leaves the defaults.
    int bytes = buffer_bytes;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    auto sa = socket_addr_to_raw(addr);
    // Bound after the options, so packet information is already on when the first datagram can
    // arrive.
    if (::bind(fd.get(), sa.get(), sa.len) != 0) return std::unexpected(datagram_error());
    return fd;
}

std::expected<SocketAddr, std::error_code> udp_local_addr(int fd) {
    RawSocketAddr raw;
    // In: the room available. Out: the size of the address written.
    raw.len = sizeof raw.storage;
    if (::getsockname(fd, raw.get(), &raw.len) != 0) return std::unexpected(datagram_error());
    auto a = socket_addr_from_raw(raw.get(), raw.len);
    if (!a) return std::unexpected(datagram_error(EAFNOSUPPORT));
    return *a;
}

// Takes up to one queued datagram per slot and returns how many slots, from the first, were
// filled. The size of each slot's buffer is its capacity and must be set beforehand; the length
// received goes to `size`.
std::expected<std::size_t, std::error_code> udp_receive_queued(int fd, std::span<UdpDatagram> slots) {
    if (slots.empty()) return 0;
    // One system call for a whole burst: the peer network's endpoint reads
    // each wake-up's datagrams with it.
    thread_local std::vector<mmsghdr> msgs;
    // Kept per thread, so repeated calls reuse the memory and threads do not share it.
    thread_local std::vector<iovec> iovs;
    thread_local std::vector<PktinfoControl> controls;
    // Headers are reset on every call because the kernel overwrites their lengths and flags. All
    // three vectors get their size before the loop takes addresses into them; growing one later
    // would leave those pointers dangling.
    msgs.assign(slots.size(), mmsghdr{});
    iovs.resize(slots.size());
    controls.resize(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        iovs[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &slots[i].from.storage;
        msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.storage;
        msgs[i].msg_hdr.msg_control = controls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int n;
    do {
        n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Nothing queued is a normal result, not an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(datagram_error());
    }
    for (int i = 0; i < n; ++i) {
        slots[i].size = msgs[i].msg_len;
        // With a 1200-byte buffer, a 1500-byte datagram gives size 1200 and truncated true; the
        // rest is lost.
        slots[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        slots[i].from.len = msgs[i].msg_hdr.msg_namelen;
        read_pktinfo(msgs[i].msg_hdr, slots[i]);
    }
    return static_cast<std::size_t>(n);
}

// Sends one datagram. `from` and `ifindex` choose the source address and interface; with neither,
// no control message is attached and routing decides. A full send buffer comes back as EAGAIN for
// the caller to handle.
std::expected<void, std::error_code> udp_send(int fd, std::span<const std::uint8_t> datagram,
                                              const RawSocketAddr& to, const RawSocketAddr* from,
                                              unsigned ifindex) {
    // iovec has no const form; sendmsg only reads the bytes.
    iovec iov{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
    msghdr hdr{};
    hdr.msg_name = const_cast<sockaddr*>(to.get());
    hdr.msg_namelen = to.len;
    hdr.msg_iov = &iov;
    hdr.msg_iovlen = 1;
    PktinfoControl control{};
    const int family = to.get()->sa_family;
    // A source of the other family cannot go with this destination and is ignored.
    const bool with_from = from && from->len != 0 && from->get()->sa_family == family;
    if (with_from || ifindex != 0) {
        hdr.msg_control = control.bytes;
        cmsghdr* c = reinterpret_cast<cmsghdr*>(control.bytes);
        if (family == AF_INET) {
            in_pktinfo info{};
            info.ipi_ifindex = static_cast<int>(ifindex);
            // On sending, Linux takes the source from ipi_spec_dst; ipi_addr is the field for
            // receiving.
            if (with_from) info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(from->get())->sin_addr;
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            // The length leaves out the trailing padding, the space includes it: on 64-bit Linux
            // the 12 bytes of in_pktinfo give 28 and 32.
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            hdr.msg_controllen = CMSG_SPACE(sizeof info);
        } else {
            in6_pktinfo info{};
            info.ipi6_ifindex = ifindex;
            if (with_from) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(from->get());
                info.ipi6_addr = in6->sin6_addr;
                // With no interface given, the source's scope supplies it, as a link-local source
                // needs one.
                if (ifindex == 0) info.ipi6_ifindex = in6->sin6_scope_id;
            }
            c->cmsg_level = IPPROTO_IPV6;
            c->cmsg_type = IPV6_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof info);
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
            hdr.msg_controllen = CMSG_SPACE(sizeof info);
        }
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL asks for an error in place of SIGPIPE.
        n = ::sendmsg(fd, &hdr, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(datagram_error());
    return {};
}

// Finds the local address the system would use to reach `remote`, by connecting a throwaway socket
// and reading its own address. Without a route the connect fails and its error is returned.
std::expected<SocketAddr, std::error_code> udp_route_source(const SocketAddr& remote) {
    const bool v4 = remote.family == SocketAddr::Family::V4;
    int raw = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(datagram_error());
    SocketFd fd(raw);
    // Connecting a datagram socket sends nothing: it only asks routing.
    auto to = socket_addr_to_raw(remote);
    if (to.len && ::connect(fd.get(), to.get(), to.len) != 0) return std::unexpected(datagram_error());
    auto local = udp_local_addr(fd.get());
    if (!local) return std::unexpected(local.error());
    // The port belonged to the throwaway socket and means nothing to the caller.
    local->port = 0;
    return *local;
}

bool is_unspecified(const SocketAddr& addr) {
    // An IPv4 address uses only the first 4 bytes of `ip`, so the others are not looked at.
    const std::size_t n = addr.family == SocketAddr::Family::V4 ? 4 : 16;
    return std::all_of(addr.ip.begin(), addr.ip.begin() + static_cast<std::ptrdiff_t>(n),
                       [](std::uint8_t b) { return b == 0; });
}

}  // namespace vyn::sys
