#pragma once
// A blocking UDP socket for one request and its answer: the ceremony clock's
// SNTP exchange (and the fake time servers of its tests). Every wait is bounded
// by the time-outs the caller sets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>

#include "vyn/sys/socket_addr.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::sys {

class UdpSocket {
  public:
    // Bound to `local`; port 0 lets the system pick one. Close-on-exec.
    static std::expected<UdpSocket, std::error_code> bind(const SocketAddr& local);
    // Bound to 0.0.0.0:0 or [::]:0, the form a client that talks to one server
    // of that family needs.
    static std::expected<UdpSocket, std::error_code> bind_unspecified(SocketAddr::Family family);

    // A zero time-out means no bound.
    std::expected<void, std::error_code> set_read_timeout(std::chrono::milliseconds timeout);
    std::expected<void, std::error_code> set_write_timeout(std::chrono::milliseconds timeout);

    std::expected<SocketAddr, std::error_code> local_addr() const;

    // One datagram, whole or not at all; ETIMEDOUT when the write time-out runs out.
    std::expected<void, std::error_code> send_to(const SocketAddr& to,
                                                 std::span<const std::uint8_t> datagram);

    struct Received {
        std::size_t size = 0;  // bytes placed in the buffer (a longer datagram is cut)
        SocketAddr from;
    };
    // The next datagram from anyone; ETIMEDOUT after the read time-out.
    std::expected<Received, std::error_code> receive(std::span<std::uint8_t> buffer);
    // The next datagram from `from`, dropping those of any other sender. The
    // read time-out bounds the whole wait, so a stream of strangers' datagrams
    // cannot stretch it.
    std::expected<std::size_t, std::error_code> receive_from(const SocketAddr& from,
                                                             std::span<std::uint8_t> buffer);

    int fd() const { return fd_.get(); }

  private:
    explicit UdpSocket(SocketFd fd) : fd_(std::move(fd)) {}
    std::optional<std::chrono::steady_clock::time_point> read_deadline() const;
    std::expected<Received, std::error_code> receive_until(
        std::span<std::uint8_t> buffer, std::optional<std::chrono::steady_clock::time_point> deadline);
    SocketFd fd_;
    std::chrono::milliseconds read_timeout_{0};
};

}  // namespace vyn::sys
