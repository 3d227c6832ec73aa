#pragma once
// The agent listener: a TCP socket on 127.0.0.1, on a port the system picks,
// whose address "127.0.0.1:{port}" is recorded under the agent's endpoint id
// in the agents table of the ".registry" database, so that a local sender can
// find it and write one frame (wire.hpp). Held by `vyn ready` (200 ms polls),
// `vyn ring` for its reply (50 ms) and the relay of `vyn api listen` (200 ms).
//
// Only processes of this listener's own user are heard: each accepted
// connection's owner is looked up before a byte is read, and a stranger's
// connection is reset. A connection is closed in order only when its holder
// acknowledges the frame, after it has written the message out or stored it;
// every other end, the holder's death included, is a reset. So a sender
// waiting for the close learns whether its message was taken
// (local_send.hpp).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vyn/msg/wire.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/unix_socket.hpp"

namespace vyn::store {
class Database;
}  // namespace vyn::store

namespace vyn::msg {

// How long an accepted connection may take to deliver its frame and end its
// stream; one that never sends must not stall the holder.
inline constexpr std::chrono::milliseconds listener_read_bound = proto::limits::perch_frame_time;

class TakenFrame;

// Owned by the one thread that opened it; move-only.
class MsgListener {
  public:
    MsgListener(MsgListener&& other) noexcept;
    MsgListener& operator=(MsgListener&& other) noexcept;
    MsgListener(const MsgListener&) = delete;
    MsgListener& operator=(const MsgListener&) = delete;
    // Removes the registry row unless msg_listener_close did, then closes the socket.
    ~MsgListener();

    const std::string& id() const { return id_; }
    // The directory of the endpoint directories, holding ".registry".
    const std::filesystem::path& registry_root() const { return registry_root_; }
    const std::filesystem::path& endpoint_dir() const { return endpoint_dir_; }
    std::int32_t poll_ms() const { return poll_ms_; }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:{port}", as registered.
    std::string address() const;
    bool closed() const { return closed_; }

  private:
    friend std::expected<MsgListener, std::string> msg_listener_bind_in(const std::filesystem::path&,
                                                                        std::string_view,
                                                                        std::chrono::nanoseconds);
    friend std::optional<TakenFrame> msg_listener_take(MsgListener&, std::chrono::milliseconds);
    friend void msg_listener_shut(MsgListener&);
    friend void msg_listener_close(MsgListener&);
    MsgListener() = default;
    void release_row();

    std::string id_;
    std::filesystem::path registry_root_;
    std::filesystem::path endpoint_dir_;
    sys::SocketFd socket_;
    std::int32_t poll_ms_ = 0;
    std::uint16_t port_ = 0;
    bool closed_ = true;  // until a row is registered
    // The registry connection the row was written on, kept for the
    // listener's life (and its row's removal): while one connection holds the
    // registry open, a sender's open finds the log's shared index valid
    // instead of resetting and rebuilding it from the log.
    std::unique_ptr<store::Database> registry_;
};

// The poll interval in whole milliseconds, clamped to 0..2,147,483,647.
std::int32_t listener_poll_ms(std::chrono::nanoseconds interval);

// Opens a listener for `id` under the home's endpoint root. Errors (as text):
// the endpoint-id rule's "invalid endpoint id: …", "Failed to bind TCP
// listener: {error}", "Failed to get local address: {error}", "Failed to
// register address: {error}".
std::expected<MsgListener, std::string> msg_listener_bind(std::string_view id, std::chrono::nanoseconds poll);
// The same under a given endpoint root (the directory holding ".registry").
std::expected<MsgListener, std::string> msg_listener_bind_in(const std::filesystem::path& registry_root,
                                                             std::string_view id,
                                                             std::chrono::nanoseconds poll);

// The receipt a live sender waits for after its frame was read whole.
// Dropping it without acknowledge() refuses the frame: the sender sees a reset
// and keeps the message. Move-only.
class PendingReceipt {
  public:
    explicit PendingReceipt(sys::SocketFd connection) : connection_(std::move(connection)) {}
    PendingReceipt(PendingReceipt&&) noexcept = default;
    PendingReceipt& operator=(PendingReceipt&& other) noexcept;
    ~PendingReceipt() { refuse(); }

    // False once the sender has given up waiting (it reset the connection):
    // it keeps the message itself, so the holder must not take it too.
    bool sender_waits() const;
    // The receipt: an orderly close, telling the sender its message was taken.
    void acknowledge();
    // A reset: the sender keeps the message.
    void refuse();

  private:
    sys::SocketFd connection_;
};

struct TakenFrame {
    MsgFrame frame;
    PendingReceipt receipt;
};

// Waits at most one poll interval for one frame: one connection from this
// user, its frame read whole and the sender's end of stream after it (within
// listener_read_bound). Every failure (nothing pending, a refused stranger, a
// frame that does not read, bytes after the frame) is absent, and the sender
// of a frame that was read but not returned sees a reset.
std::optional<TakenFrame> msg_listener_take(MsgListener& listener);
// The same, waiting at most `wait` for a connection; zero only takes a sender
// already queued on the socket.
std::optional<TakenFrame> msg_listener_take(MsgListener& listener, std::chrono::milliseconds wait);

// msg_listener_take with the receipt given at once: for holders that keep the
// message only in memory and lose nothing a sender could not resend.
std::optional<MsgFrame> msg_listener_recv(MsgListener& listener);

// Removes the registry row now (result ignored) and marks the listener closed,
// so its release does not touch the registry again.
void msg_listener_close(MsgListener& listener);

// msg_listener_close, and the socket closes too: senders still waiting to be
// accepted see a reset and keep their messages.
void msg_listener_shut(MsgListener& listener);

// The handle of `vyn api listen`: the endpoint's listener, polling in 200 ms
// steps, with the endpoint it serves. Releasing it releases the listener and
// so its registry row.
struct Relay {
    MsgListener listener;
    std::string endpoint_id;
    std::filesystem::path endpoint_dir;
};

// The listener's error text unchanged on failure (the caller prints
// "LISTEN_FAIL:{id}: {error}").
std::expected<Relay, std::string> relay_bind(std::string_view endpoint_id,
                                             const std::filesystem::path& endpoint_dir);

}  // namespace vyn::msg
