/*
 * Checks that a TCP address accepts connections: it starts a non-blocking connect, waits until a
 * deadline for the socket to turn writable, and takes the outcome from the socket's pending error.
 */
#include "vyn/sys/tcp_probe.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "vyn/sys/socket_addr_raw.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::sys {

namespace {

std::error_code probe_error(int e = errno) {
    return {e, std::system_category()};
}

}  // namespace

std::expected<void, std::error_code> tcp_connect_probe(const SocketAddr& to,
                                                       std::chrono::milliseconds timeout) {
    // Fixed once, so waits restarted after a signal share one limit.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int raw = ::socket(to.family == SocketAddr::Family::V4 ? AF_INET : AF_INET6,
                       SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (raw < 0) return std::unexpected(probe_error());
    SocketFd fd(raw);
    const auto addr = socket_addr_to_raw(to);
    if (::connect(fd.get(), addr.get(), addr.len) == 0) return {};
    // An interrupted connect carries on in the background like one in progress, so both are waited
    // for.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(probe_error());
    for (;;) {
        // Rounded up: 0.4 ms left polls for 1 ms, where 0 would time out early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return std::unexpected(probe_error());
        if (ready == 0) return std::unexpected(probe_error(ETIMEDOUT));
        break;
    }
    // Writable only means the connect has ended; SO_ERROR says whether it succeeded.
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return std::unexpected(probe_error());
    if (so_error != 0) return std::unexpected(probe_error(so_error));
    return {};
}

}  // namespace vyn::sys
