#include "vyn/sys/udp_datagram.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <vector>

namespace vyn::sys {

namespace {

std::error_code datagram_error(int e = errno) {
    return {e, std::system_category()};
}

constexpr int buffer_bytes = 4 * 1024 * 1024;

}  // namespace

std::expected<SocketFd, std::error_code> udp_bind(const SocketAddr& addr) {
    const bool v4 = addr.family == SocketAddr::Family::V4;
    int raw = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(datagram_error());
    SocketFd fd(raw);
    if (!v4) {
        int on = 1;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            return std::unexpected(datagram_error());
    }
    // Larger buffers are a wish, not a need: a refusal leaves the defaults.
    int bytes = buffer_bytes;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    auto sa = socket_addr_to_raw(addr);
    if (::bind(fd.get(), sa.get(), sa.len) != 0) return std::unexpected(datagram_error());
    return fd;
}

std::expected<SocketAddr, std::error_code> udp_local_addr(int fd) {
    RawSocketAddr raw;
    raw.len = sizeof raw.storage;
    if (::getsockname(fd, raw.get(), &raw.len) != 0) return std::unexpected(datagram_error());
    auto a = socket_addr_from_raw(raw.get(), raw.len);
    if (!a) return std::unexpected(datagram_error(EAFNOSUPPORT));
    return *a;
}

std::expected<std::size_t, std::error_code> udp_receive_queued(int fd, std::span<UdpDatagram> slots) {
    if (slots.empty()) return 0;
    // One system call for a whole burst: the peer network's endpoint reads
    // each wake-up's datagrams with it.
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<iovec> iovs;
    msgs.assign(slots.size(), mmsghdr{});
    iovs.resize(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        iovs[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &slots[i].from.storage;
        msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.storage;
    }
    int n;
    do {
        n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(datagram_error());
    }
    for (int i = 0; i < n; ++i) {
        slots[i].size = msgs[i].msg_len;
        slots[i].truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        slots[i].from.len = msgs[i].msg_hdr.msg_namelen;
    }
    return static_cast<std::size_t>(n);
}

}  // namespace vyn::sys
