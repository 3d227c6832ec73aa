#pragma once
// The local socket transport: a socket name (or a path) becomes a listener or a
// connected byte stream. Servers and clients of every daemon socket use it; the
// frames above it are in frame.hpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "vyn/sys/unix_socket.hpp"
#include "vyn/wire/io_error.hpp"

namespace vyn::wire {

using Deadline = std::chrono::steady_clock::time_point;

// What a stream and its halves share: the socket, open until the last holder
// lets go, so a raw handle taken from a holder never names a reused descriptor.
class StreamSocket {
  public:
    explicit StreamSocket(sys::SocketFd fd) : fd_(std::move(fd)) {}
    int raw_handle() const { return fd_.get(); }
    // Reads at least one byte, or 0 at end of stream.
    std::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer,
                                                  std::optional<Deadline> deadline);
    std::expected<void, IoError> write_all(std::span<const std::byte> head, std::span<const std::byte> body);
    // Writes all bytes with `fd` passed on the first (sys::socket_send_fd).
    std::expected<void, IoError> write_with_fd(std::span<const std::byte> bytes, int fd);
    // Writes what the socket takes without waiting; how many bytes that was.
    std::expected<std::size_t, IoError> write_now(std::span<const std::byte> bytes);
    // Until there is something to read (true) or the deadline passed (false).
    std::expected<bool, IoError> wait_readable(std::optional<Deadline> deadline);
    // Ends both directions: blocked reads see end of stream, blocked writes fail.
    void shutdown();

    // From here on reads take a descriptor a peer passes with its bytes
    // (sys::socket_read_with_fd) and keep it for `take_received`: one at a
    // time, a second is closed while the first waits. Before this, every
    // passed descriptor is closed on arrival.
    void keep_received_descriptors() { keeps_fds_ = true; }
    // The descriptor kept from the reads, taken; an invalid one when none came.
    sys::Fd take_received();

  private:
    sys::SocketFd fd_;
    bool keeps_fds_ = false;
    std::mutex received_mu_;
    sys::Fd received_;
};

// One end of a connected stream, or one half of it after `split`.
class StreamEnd {
  public:
    explicit StreamEnd(std::shared_ptr<StreamSocket> socket) : socket_(std::move(socket)) {}
    StreamSocket& socket() const { return *socket_; }
    const std::shared_ptr<StreamSocket>& shared_socket() const { return socket_; }
    int raw_handle() const { return socket_->raw_handle(); }
    void shutdown() const { socket_->shutdown(); }

  private:
    std::shared_ptr<StreamSocket> socket_;
};

class RecvHalf : public StreamEnd {
    using StreamEnd::StreamEnd;
};
class SendHalf : public StreamEnd {
    using StreamEnd::StreamEnd;
};
class Stream : public StreamEnd {
    using StreamEnd::StreamEnd;
};

// The receive half is read on one thread while the send half is written on others.
std::pair<RecvHalf, SendHalf> split(Stream stream);

class Listener {
  public:
    explicit Listener(sys::UnixListener listener) : listener_(std::move(listener)) {}
    // Blocks for the next connection of this user's processes (others are
    // dropped unread). Out of descriptors, it pauses, or runs
    // `out_of_descriptors` to wait until some come back.
    std::expected<Stream, IoError> accept(const std::function<void()>& out_of_descriptors = {});
    // Wakes a blocked accept, which then fails.
    void shutdown() { listener_.shutdown(); }
    // Removes the socket file while it is still this listener's.
    void remove_name() { listener_.remove_name(); }
    const std::filesystem::path& path() const { return listener_.path(); }

  private:
    sys::UnixListener listener_;
};

// A name such as "vyn-daemon-broker-<hash>.sock" lives in this user's private
// runtime directory; a text holding '/' is a path. Errors come back unchanged.
std::expected<Listener, IoError> transport_listen(std::string_view name_or_path);
// Blocks until connected; fails at once when nothing listens under the name.
std::expected<Stream, IoError> transport_connect(std::string_view name_or_path);

}  // namespace vyn::wire
