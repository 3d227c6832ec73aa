#include "vyn/sys/udp_socket.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "vyn/sys/socket_addr_raw.hpp"

namespace vyn::sys {

namespace {

std::error_code udp_error(int e = errno) {
    return {e, std::system_category()};
}

std::expected<void, std::error_code> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
    const auto ms = std::max<long long>(timeout.count(), 0);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(udp_error());
    return {};
}

// Waits until the socket is readable; false when `deadline` passes first. No
// deadline waits as long as it takes.
std::expected<bool, std::error_code> wait_readable(
    int fd, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        int ms = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(udp_error());
        }
        if (ready == 0) continue;  // the deadline check above ends the wait
        return true;
    }
}

}  // namespace

std::expected<UdpSocket, std::error_code> UdpSocket::bind(const SocketAddr& local) {
    const int domain = local.family == SocketAddr::Family::V4 ? AF_INET : AF_INET6;
    const int raw = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (raw < 0) return std::unexpected(udp_error());
    SocketFd fd(raw);
    if (domain == AF_INET6) {
        // An IPv6 socket speaks IPv6 only: the caller chose the family.
        const int on = 1;
        if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
            return std::unexpected(udp_error());
    }
    const RawSocketAddr addr = socket_addr_to_raw(local);
    if (::bind(fd.get(), addr.get(), addr.len) != 0) return std::unexpected(udp_error());
    return UdpSocket(std::move(fd));
}

std::expected<UdpSocket, std::error_code> UdpSocket::bind_unspecified(SocketAddr::Family family) {
    SocketAddr any;
    any.family = family;
    return bind(any);
}

std::expected<void, std::error_code> UdpSocket::set_read_timeout(std::chrono::milliseconds timeout) {
    auto r = set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
    if (r) read_timeout_ = std::max(timeout, std::chrono::milliseconds(0));
    return r;
}

std::expected<void, std::error_code> UdpSocket::set_write_timeout(std::chrono::milliseconds timeout) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

std::expected<SocketAddr, std::error_code> UdpSocket::local_addr() const {
    sockaddr_storage s{};
    socklen_t len = sizeof s;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&s), &len) != 0)
        return std::unexpected(udp_error());
    return socket_addr_from_storage(s);
}

std::expected<void, std::error_code> UdpSocket::send_to(const SocketAddr& to,
                                                        std::span<const std::uint8_t> datagram) {
    const RawSocketAddr addr = socket_addr_to_raw(to);
    for (;;) {
        const ssize_t n =
            ::sendto(fd_.get(), datagram.data(), datagram.size(), MSG_NOSIGNAL, addr.get(), addr.len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(udp_error(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno));
        }
        if (static_cast<std::size_t>(n) != datagram.size()) return std::unexpected(udp_error(EMSGSIZE));
        return {};
    }
}

std::expected<UdpSocket::Received, std::error_code> UdpSocket::receive(std::span<std::uint8_t> buffer) {
    return receive_until(buffer, read_deadline());
}

std::expected<std::size_t, std::error_code> UdpSocket::receive_from(const SocketAddr& from,
                                                                    std::span<std::uint8_t> buffer) {
    const auto deadline = read_deadline();
    for (;;) {
        auto got = receive_until(buffer, deadline);
        if (!got) return std::unexpected(got.error());
        if (got->from == from) return got->size;
    }
}

std::optional<std::chrono::steady_clock::time_point> UdpSocket::read_deadline() const {
    if (read_timeout_.count() <= 0) return std::nullopt;
    return std::chrono::steady_clock::now() + read_timeout_;
}

std::expected<UdpSocket::Received, std::error_code> UdpSocket::receive_until(
    std::span<std::uint8_t> buffer, std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        auto ready = wait_readable(fd_.get(), deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::unexpected(udp_error(ETIMEDOUT));
        sockaddr_storage s{};
        socklen_t len = sizeof s;
        const ssize_t n = ::recvfrom(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&s), &len);
        if (n < 0) {
            // Readable yet nothing to take: the datagram was dropped (a bad
            // checksum, say); wait on.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(udp_error());
        }
        auto from = socket_addr_from_storage(s);
        if (!from) continue;
        return Received{static_cast<std::size_t>(n), *from};
    }
}

}  // namespace vyn::sys
