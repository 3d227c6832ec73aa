#pragma once
// Unix stream sockets for the daemon's local sockets: a private per-user runtime
// directory, a listener that serves only its own user, and a connect that talks
// only to its own user's server. Used by the daemon's transport layer.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

// A socket is owned like any other descriptor: closed on destruction.
using SocketFd = Fd;

using Deadline = std::chrono::steady_clock::time_point;

// The directory that holds this user's daemon sockets: `$XDG_RUNTIME_DIR/vyn`, else
// `/tmp/vyn-<uid>`. Created 0700 when missing; refused (EACCES) when it is not a
// real directory owned by this user with no rights for others, because anyone who
// could plant or reach a socket there could impersonate or talk to the daemon.
std::expected<std::filesystem::path, std::error_code> private_runtime_dir();

// A plain socket name becomes a path in the private runtime directory; a text
// holding a '/' is taken as a path already. Fails with ENAMETOOLONG beyond the
// 107 bytes a socket address can hold.
std::expected<std::filesystem::path, std::error_code> socket_path(std::string_view name_or_path);

// A bound, listening Unix stream socket. Removes its socket file when destroyed,
// unless another listener has replaced it in the meantime.
class UnixListener {
  public:
    // Binds and listens. A stale socket file (nobody accepting behind it) is
    // replaced; a live one gives EADDRINUSE.
    static std::expected<UnixListener, std::error_code> bind(const std::filesystem::path& path);

    UnixListener(UnixListener&&) noexcept;
    UnixListener& operator=(UnixListener&&) noexcept;
    ~UnixListener();

    // Blocks for the next connection of a process running as this user. A
    // connection from any other user is closed before a byte is read, and the
    // wait goes on. Out of descriptors or memory, it stops accepting for
    // `accept_pause` and tries again: it never fails for that. A server that
    // knows when descriptors come back passes `out_of_descriptors`, which
    // waits for that (at most `accept_pause`) in place of the pause.
    std::expected<SocketFd, std::error_code> accept_same_user(
        const std::function<void()>& out_of_descriptors = {});

    // Wakes a blocked accept, which then fails with EINVAL; later accepts fail too.
    void shutdown();
    // Removes the socket file now, as the destructor would: only while it is
    // still this listener's. A listener that has stopped accepting leaves no
    // name behind for clients to find. Safe beside a running accept.
    void remove_name();

    const std::filesystem::path& path() const { return path_; }

  private:
    UnixListener() = default;
    SocketFd fd_;
    std::filesystem::path path_;
    unsigned long dev_ = 0, ino_ = 0;
};

// Connects, blocking; fails at once when nothing listens (ENOENT, ECONNREFUSED).
// A server running as another user is refused with EACCES.
std::expected<SocketFd, std::error_code> unix_connect(const std::filesystem::path& path);

// The user id of the process at the other end of a connected socket.
std::expected<unsigned, std::error_code> socket_peer_uid(int fd);

// Reads what is there (at least one byte), or 0 at end of stream. With a
// deadline, waits no longer than it and fails with ETIMEDOUT.
std::expected<std::size_t, std::error_code> socket_read(int fd, std::span<std::byte> buffer,
                                                        std::optional<Deadline> deadline = {});

// Waits until the socket has bytes or its end to read (true), or the deadline
// passes (false). A wait for readability alone: a thread blocked in a read of
// a Unix stream socket is also woken each time the peer takes bytes this
// socket sent, and goes back to sleep, and a poll for input is not.
std::expected<bool, std::error_code> socket_wait_readable(int fd, std::optional<Deadline> deadline = {});
// True when a read would not block: bytes, the peer's end, or this side shut
// down. A look, not a wait.
bool socket_input_pending(int fd);

// Writes all bytes, blocking; never raises SIGPIPE (a closed peer gives EPIPE).
std::expected<void, std::error_code> socket_write_all(int fd, std::span<const std::byte> bytes);
// The same for two buffers written back to back (a header and its body), in one
// system call where the socket takes them at once.
std::expected<void, std::error_code> socket_write_all(int fd, std::span<const std::byte> head,
                                                      std::span<const std::byte> body);

// Writes what the socket takes without waiting and says how much that was (0
// when its buffer is full); never raises SIGPIPE.
std::expected<std::size_t, std::error_code> socket_write_now(int fd, std::span<const std::byte> bytes);

// Whether a write of a small frame goes through at once: the kernel reports
// the socket writable only while most of its send buffer is free.
bool socket_writable_now(int fd);

// Ends both directions: a read blocked on this socket returns end of stream, a
// blocked write fails, and the peer reads end of stream.
void socket_shutdown(int fd);

}  // namespace vyn::sys
