#pragma once
// Descriptors passed over a Unix stream socket, and the re-open of a terminal
// that came that way. A client hands its terminal to the daemon so that the
// daemon reads the keys and writes the output there itself, and the client is
// not woken for either.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "vyn/sys/fd.hpp"

namespace vyn::sys {

// Writes all of `payload` (at least one byte) with `fd` attached to its first
// byte, blocking; never raises SIGPIPE. The receiver gets its own descriptor on
// the same open file; the sender's stays open.
std::expected<void, std::error_code> socket_send_fd(int socket, std::span<const std::byte> payload, int fd);

struct FdRead {
    std::size_t bytes = 0;  // 0: end of stream
    // The one descriptor the read brought, when the caller would take one.
    Fd fd;
    // The read brought descriptors that were refused (closed here): more than
    // one in a message, or any when none was expected.
    bool refused = false;
};

// Reads what is there (at least one byte, or 0 at end of stream), never
// waiting (EAGAIN when nothing is there), and the descriptor attached to it.
// A descriptor arrives close-on-exec. With `take_fd` false every descriptor
// that comes is closed; a message that brings more than one has all of them
// closed either way, so that a peer can never make this process hold
// descriptors it did not ask for.
std::expected<FdRead, std::error_code> socket_read_with_fd(int socket, std::span<std::byte> buffer,
                                                           bool take_fd);

// A descriptor of this process's own on the terminal behind `fd` (one that a
// client passed): a new open of the same device, read-write, non-blocking,
// close-on-exec, never becoming a controlling terminal. Its own open file
// description, so that making it non-blocking leaves the client's (and the
// shell's it shares it with) as it was. ENOTTY when `fd` is no terminal.
std::expected<Fd, std::error_code> terminal_reopen_nonblocking(int fd);

// Both descriptors are on one terminal (a client that reads its keys and
// writes its screen on the same device may hand it over whole).
bool same_terminal(int a, int b);

// A second descriptor on the same open file, close-on-exec: one event set
// watches a descriptor once, so reading and writing are watched on two.
std::expected<Fd, std::error_code> fd_duplicate(int fd);

// On a non-blocking terminal: what input is there (none when nothing is yet,
// 0 at its end: a hang-up reads as the end too), and a write of what the
// terminal takes without waiting (0 when it has no room).
std::expected<std::optional<std::size_t>, std::error_code> terminal_read_now(int fd, std::span<char> buffer);
std::expected<std::size_t, std::error_code> terminal_write_now(int fd, std::string_view bytes);

}  // namespace vyn::sys
