#pragma once
// TCP on the loopback interface, for the local messaging wire: a listener on
// 127.0.0.1, a connect with a time-out that reaches loopback addresses only,
// reads and writes bounded by a deadline, and the user owning the socket at the
// other end of a connection. TCP has no SO_PEERCRED, so that owner is looked up
// in the kernel's socket table (sock_diag, else /proc/net/tcp).

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vyn/sys/socket_addr.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::sys {

// A TCP socket bound to 127.0.0.1 on a port the system picks, listening. It is
// non-blocking, so an accept after a poll never hangs on a connection the peer
// already dropped; the connections it accepts block.
std::expected<SocketFd, std::error_code> tcp_listen_loopback();
// A TCP socket bound to `at` (port 0: one the system picks) and listening, for
// the daemon's HTTP servers: close-on-exec and non-blocking like the one above,
// with SO_REUSEADDR so a restarted daemon rebinds its port at once, and an
// IPv6 socket serving IPv6 only (its IPv4 twin binds apart).
std::expected<SocketFd, std::error_code> tcp_listen(const SocketAddr& at);
std::expected<SocketAddr, std::error_code> tcp_local_addr(int fd);
std::expected<SocketAddr, std::error_code> tcp_remote_addr(int fd);

// Whether the socket turns readable (for a listener: a connection is pending)
// within `wait`; false when the wait runs out.
std::expected<bool, std::error_code> poll_readable(int fd, std::chrono::milliseconds wait);
// Takes one pending connection (EAGAIN when there is none); the new socket is
// close-on-exec and blocking.
std::expected<SocketFd, std::error_code> tcp_accept(int listener_fd);

// Connects within `timeout` (ETIMEDOUT after it). An address off the loopback
// interface is refused with EACCES before any packet is sent.
std::expected<SocketFd, std::error_code> tcp_connect_loopback(const SocketAddr& to,
                                                              std::chrono::milliseconds timeout);

// The user owning the socket at the other end of a connected TCP socket on this
// machine. ENOENT when the kernel holds no full socket for it any more (a closed
// socket lingering in TIME_WAIT carries no owner), so a caller refusing strangers
// must ask while the peer still holds its end open.
std::expected<unsigned, std::error_code> tcp_peer_uid(int fd);
// The same answer from /proc/net/tcp alone: the fallback where sock_diag is not
// available, callable on its own so that it stays tested.
std::expected<unsigned, std::error_code> tcp_peer_uid_from_proc(int fd);
// The effective user id of this process.
unsigned current_uid();

// Writes both buffers, back to back, before `deadline` (ETIMEDOUT after it).
// Never raises SIGPIPE.
std::expected<void, std::error_code> socket_write_all_until(int fd, std::span<const std::byte> head,
                                                            std::span<const std::byte> body,
                                                            Deadline deadline);
// Ends the sending direction: the peer reads an orderly end of stream, and this
// side can still read.
void socket_shutdown_write(int fd);
// Closes with a reset instead of an orderly end, so a peer waiting for the close
// reads an error (ECONNRESET) and knows its data was not taken.
void socket_abort(SocketFd fd);
// Makes every later close of the connection a reset, the one the kernel makes
// when this process dies included, so that only socket_close_orderly can tell
// the peer its data was taken.
void socket_reset_on_close(int fd);
// Closes with an orderly end, after socket_reset_on_close too.
void socket_close_orderly(SocketFd fd);
// True when the connection has failed or the peer has reset it (a peer that
// gave up waiting), as far as this side can tell without reading.
bool socket_peer_reset(int fd);

}  // namespace vyn::sys
