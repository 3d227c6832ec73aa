#include "vyn/msg/listener.hpp"

#include "vyn/proto/utf8.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "socket_stream.hpp"
#include "vyn/msg/local_send.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/sqlite.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/tcp_loopback.hpp"

namespace vyn::msg {

MsgListener::MsgListener(MsgListener&& other) noexcept
    : id_(std::move(other.id_)),
      registry_root_(std::move(other.registry_root_)),
      endpoint_dir_(std::move(other.endpoint_dir_)),
      socket_(std::move(other.socket_)),
      poll_ms_(other.poll_ms_),
      port_(other.port_),
      closed_(std::exchange(other.closed_, true)),
      registry_(std::move(other.registry_)) {}

MsgListener& MsgListener::operator=(MsgListener&& other) noexcept {
    if (this != &other) {
        release_row();
        id_ = std::move(other.id_);
        registry_root_ = std::move(other.registry_root_);
        endpoint_dir_ = std::move(other.endpoint_dir_);
        socket_ = std::move(other.socket_);
        poll_ms_ = other.poll_ms_;
        port_ = other.port_;
        closed_ = std::exchange(other.closed_, true);
        registry_ = std::move(other.registry_);
    }
    return *this;
}

MsgListener::~MsgListener() {
    release_row();
}

void MsgListener::release_row() {
    if (!closed_) {
        if (registry_)
            (void)store::registry_remove_on(*registry_, id_);
        else
            (void)store::registry_remove(id_, registry_root_);
    }
    closed_ = true;
    registry_.reset();
}

std::string MsgListener::address() const {
    return fmt::format("127.0.0.1:{}", port_);
}

std::int32_t listener_poll_ms(std::chrono::nanoseconds interval) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    if (ms <= 0) return 0;
    return static_cast<std::int32_t>(std::min<long long>(ms, std::numeric_limits<std::int32_t>::max()));
}

std::expected<MsgListener, std::string> msg_listener_bind(std::string_view id,
                                                          std::chrono::nanoseconds poll) {
    auto root = store::endpoint_root_dir();
    if (!root) return std::unexpected(root.error().text());
    return msg_listener_bind_in(*root, id, poll);
}

std::expected<MsgListener, std::string> msg_listener_bind_in(const std::filesystem::path& registry_root,
                                                             std::string_view id,
                                                             std::chrono::nanoseconds poll) {
    MsgListener l;
    l.poll_ms_ = listener_poll_ms(poll);
    auto dir = store::endpoint_dir_in(registry_root, id);
    if (!dir) return std::unexpected(dir.error().text());

    auto socket = sys::tcp_listen_loopback();
    if (!socket)
        return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message()));
    auto local = sys::tcp_local_addr(socket->get());
    if (!local)
        return std::unexpected(fmt::format("Failed to get local address: {}", local.error().message()));

    l.id_ = std::string(id);
    l.registry_root_ = registry_root;
    l.endpoint_dir_ = std::move(*dir);
    l.socket_ = std::move(*socket);
    l.port_ = local->port;
    // The first listener of a fresh home finds no endpoint root yet.
    if (auto made = sys::create_dirs(registry_root, 0700); !made)
        return std::unexpected(fmt::format("Failed to register address: {}", made.error().message()));
    auto registry = store::registry_open(registry_root);
    if (!registry)
        return std::unexpected(fmt::format("Failed to register address: {}", registry.error().text()));
    if (auto r = store::registry_insert_on(*registry, id, local->text(), sys::current_pid()); !r) {
        l.closed_ = true;  // there is no row to remove
        return std::unexpected(fmt::format("Failed to register address: {}", r.error().text()));
    }
    l.registry_ = std::make_unique<store::Database>(std::move(*registry));
    l.closed_ = false;
    return l;
}

PendingReceipt& PendingReceipt::operator=(PendingReceipt&& other) noexcept {
    if (this != &other) {
        refuse();
        connection_ = std::move(other.connection_);
    }
    return *this;
}

bool PendingReceipt::sender_waits() const {
    return connection_.valid() && !sys::socket_peer_reset(connection_.get());
}

void PendingReceipt::acknowledge() {
    sys::socket_close_orderly(std::move(connection_));
}

void PendingReceipt::refuse() {
    sys::socket_abort(std::move(connection_));
}

std::optional<TakenFrame> msg_listener_take(MsgListener& l) {
    return msg_listener_take(l, std::chrono::milliseconds(l.poll_ms()));
}

std::optional<TakenFrame> msg_listener_take(MsgListener& l, std::chrono::milliseconds wait) {
    if (!l.socket_.valid()) return std::nullopt;
    auto pending = sys::poll_readable(l.socket_.get(), wait);
    if (!pending || !*pending) return std::nullopt;
    auto conn = sys::tcp_accept(l.socket_.get());
    if (!conn) {
        // The connection stays in the backlog and the next poll would find it
        // at once: out of descriptors, this wait is spent idle instead.
        if (sys::out_of_descriptors_or_memory(conn.error())) std::this_thread::sleep_for(std::min(wait, sys::accept_pause));
        return std::nullopt;
    }
    // From here every close is a reset, the kernel's when this process dies
    // included: only an acknowledgement tells the sender its frame was taken.
    sys::socket_reset_on_close(conn->get());

    // Another user's process could otherwise speak as any sender: look the
    // owner up before reading a byte. A sender of this system keeps its end
    // open until we close, so its socket is still in the kernel's table.
    auto uid = sys::tcp_peer_uid(conn->get());
    if (!uid || *uid != sys::current_uid()) return std::nullopt;

    // One frame and the sender's half-close after it. A frame with more bytes
    // behind it is refused whole: printing it would answer "taken" with a
    // reset, for the bytes left unread.
    SocketSource source(conn->get(), std::chrono::steady_clock::now() + listener_read_bound);
    auto frame = frame_read_alone(source);
    if (!frame) return std::nullopt;
    // A frame the send path would not have sent (nothing to say once trimmed)
    // is refused here too, or it would show as an empty message of nobody.
    if (msg_body_prepare(frame->body).empty()) return std::nullopt;
    // Nor is a body that is no text: a NUL byte (which the send refuses) or
    // bytes that are not UTF-8 would reach the reader's terminal raw.
    if (frame->body.find('\0') != std::string::npos || !proto::is_valid_utf8(frame->body) ||
        frame->from.find('\0') != std::string::npos || !proto::is_valid_utf8(frame->from))
        return std::nullopt;
    return TakenFrame{std::move(*frame), PendingReceipt(std::move(*conn))};
}

std::optional<MsgFrame> msg_listener_recv(MsgListener& l) {
    auto taken = msg_listener_take(l);
    if (!taken) return std::nullopt;
    taken->receipt.acknowledge();
    return std::move(taken->frame);
}

void msg_listener_close(MsgListener& l) {
    l.release_row();
}

void msg_listener_shut(MsgListener& l) {
    msg_listener_close(l);
    l.socket_ = sys::SocketFd();
}

std::expected<Relay, std::string> relay_bind(std::string_view endpoint_id,
                                             const std::filesystem::path& endpoint_dir) {
    auto listener = msg_listener_bind(endpoint_id, std::chrono::milliseconds(200));
    if (!listener) return std::unexpected(std::move(listener.error()));
    return Relay{std::move(*listener), std::string(endpoint_id), endpoint_dir};
}

}  // namespace vyn::msg
