/*
 * Carries bytes and passed descriptors over Unix stream sockets, turning each system error into an
 * IoError on the way out. Listening and connecting both resolve the name through socket_path;
 * accept and connect then wrap the new descriptor in a shared StreamSocket, which split hands to a
 * receiving and a sending half. A received descriptor is parked in a single slot until
 * take_received collects it.
 */
#include "vyn/wire/transport.hpp"

#include "vyn/sys/fd_pass.hpp"

namespace vyn::wire {

std::expected<std::size_t, IoError> StreamSocket::read_some(std::span<std::byte> buffer,
                                                            std::optional<Deadline> deadline) {
    if (keeps_fds_) {
        for (;;) {
            auto got = sys::socket_read_with_fd(fd_.get(), buffer, /*take_fd=*/true);
            if (got) {
                if (got->fd.valid()) {
                    // The lock covers the check and the store together, because take_received
                    // empties the same slot under this mutex.
                    std::lock_guard lock(received_mu_);
                    // One waits already: the newcomer is closed as it goes.
                    if (!received_.valid()) received_ = std::move(got->fd);
                }
                return got->bytes;
            }
            // Only "try again" leads to waiting; another error ends the read. After a wait the
            // loop reads afresh, and the same deadline is handed to each wait, so retries do not
            // extend it.
            if (got.error() != std::errc::resource_unavailable_try_again)
                return std::unexpected(IoError::from_os(got.error()));
            auto ready = sys::socket_wait_readable(fd_.get(), deadline);
            if (!ready) return std::unexpected(IoError::from_os(ready.error()));
            if (!*ready) return std::unexpected(IoError::from_os(std::make_error_code(std::errc::timed_out)));
        }
    }
    auto n = sys::socket_read(fd_.get(), buffer, deadline);
    if (!n) return std::unexpected(IoError::from_os(n.error()));
    return *n;
}

std::expected<bool, IoError> StreamSocket::wait_readable(std::optional<Deadline> deadline) {
    auto ready = sys::socket_wait_readable(fd_.get(), deadline);
    if (!ready) return std::unexpected(IoError::from_os(ready.error()));
    return *ready;
}

std::expected<void, IoError> StreamSocket::write_all(std::span<const std::byte> head,
                                                     std::span<const std::byte> body) {
    // Head and body go down in one call, so a caller can send a prefix and its payload without
    // joining them first.
    auto done = sys::socket_write_all(fd_.get(), head, body);
    if (!done) return std::unexpected(IoError::from_os(done.error()));
    return {};
}

std::expected<std::size_t, IoError> StreamSocket::write_now(std::span<const std::byte> bytes) {
    auto sent = sys::socket_write_now(fd_.get(), bytes);
    if (!sent) return std::unexpected(IoError::from_os(sent.error()));
    // The count goes back to the caller, who has to compare it with the size asked for.
    return *sent;
}

std::expected<void, IoError> StreamSocket::write_with_fd(std::span<const std::byte> bytes, int fd) {
    auto done = sys::socket_send_fd(fd_.get(), bytes, fd);
    if (!done) return std::unexpected(IoError::from_os(done.error()));
    return {};
}

sys::Fd StreamSocket::take_received() {
    std::lock_guard lock(received_mu_);
    // Ownership of the parked descriptor moves to the caller.
    return std::move(received_);
}

void StreamSocket::shutdown() {
    sys::socket_shutdown(fd_.get());
}

std::pair<RecvHalf, SendHalf> split(Stream stream) {
    // Both halves are built from the stream's one socket, so a shutdown through either is felt by
    // the other.
    return {RecvHalf(stream.shared_socket()), SendHalf(stream.shared_socket())};
}

std::expected<Stream, IoError> Listener::accept(const std::function<void()>& out_of_descriptors) {
    auto fd = listener_.accept_same_user(out_of_descriptors);
    if (!fd) return std::unexpected(IoError::from_os(fd.error()));
    return Stream(std::make_shared<StreamSocket>(std::move(*fd)));
}

std::expected<Listener, IoError> transport_listen(std::string_view name_or_path) {
    auto path = sys::socket_path(name_or_path);
    if (!path) return std::unexpected(IoError::from_os(path.error()));
    auto listener = sys::UnixListener::bind(*path);
    if (!listener) return std::unexpected(IoError::from_os(listener.error()));
    return Listener(std::move(*listener));
}

std::expected<Stream, IoError> transport_connect(std::string_view name_or_path) {
    auto path = sys::socket_path(name_or_path);
    if (!path) return std::unexpected(IoError::from_os(path.error()));
    auto fd = sys::unix_connect(*path);
    if (!fd) return std::unexpected(IoError::from_os(fd.error()));
    return Stream(std::make_shared<StreamSocket>(std::move(*fd)));
}

}  // namespace vyn::wire
