#include "vyn/msg/local_send.hpp"

#include <array>

#include "socket_stream.hpp"
#include "vyn/proto/event_markup.hpp"
#include "vyn/proto/utf8.hpp"
#include "vyn/store/agents_registry.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/endpoint_liveness.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/tcp_loopback.hpp"

namespace vyn::msg {

namespace {

using SendKind = LocalSendOutcome::Kind;

std::optional<std::filesystem::path> home_root() {
    auto root = store::endpoint_root_dir();
    if (!root) return std::nullopt;
    return std::move(*root);
}

LocalSendOutcome spool_result(const store::SpoolResult& r) {
    if (r) return LocalSendOutcome::of(SendKind::Spooled);
    return {SendKind::SpoolFailed, r.error().text()};
}

// Waits for the listener to close its end after reading the frame. An orderly
// end means the frame was taken; a reset, stray bytes or the deadline mean it
// was not (or may not have been), and the caller keeps the message.
bool listener_took_frame(int fd, sys::Deadline deadline) {
    std::array<std::byte, 16> scratch{};
    auto n = sys::socket_read(fd, scratch, deadline);
    return n && *n == 0;
}

}  // namespace

bool perch_is_live(std::string_view id) {
    auto root = home_root();
    return root && perch_is_live_in(*root, id);
}

bool perch_is_live_in(const std::filesystem::path& registry_root, std::string_view id) {
    return store::perch_is_live_in(registry_root, id);
}

bool perch_has_record(std::string_view id) {
    auto root = home_root();
    return root && perch_has_record_in(*root, id);
}

bool perch_has_record_in(const std::filesystem::path& registry_root, std::string_view id) {
    auto dir = store::endpoint_dir_in(registry_root, id);
    if (!dir) return false;
    auto kind = sys::entry_kind(store::info_json_in(*dir), /*follow=*/true);
    return kind && *kind != sys::EntryKind::Missing;
}

std::string msg_body_prepare(std::string_view body) {
    auto trimmed = proto::trim_unicode_white_space(body);
    if (auto stripped = proto::strip_event_advisory_attrs(trimmed)) return std::move(*stripped);
    return std::string(trimmed);
}

bool msg_deliver_live(std::string_view target, std::string_view from, std::string_view body,
                      const std::filesystem::path& registry_root) {
    if (!store::check_endpoint_id(target)) return false;
    // A frame the listener would refuse is not worth a connection.
    if (4 + static_cast<std::uint64_t>(from.size()) + body.size() > frame_max_payload) return false;

    auto address = store::registry_lookup_live_address(target, registry_root);
    if (!address) return false;
    auto to = sys::parse_socket_addr(*address);
    if (!to) return false;

    auto conn = sys::tcp_connect_loopback(*to, live_connect_timeout);
    if (!conn) {
        auto pid = store::registry_pid_of(target, registry_root);
        if (pid && (*pid == 0 || !store::process_exists(*pid)))
            (void)store::registry_remove(target, registry_root);
        return false;
    }
    // The port may since have been taken by another user's program: never hand
    // a message to a listener that is not ours.
    auto owner = sys::tcp_peer_uid(conn->get());
    if (!owner || *owner != sys::current_uid()) return false;

    const auto deadline = std::chrono::steady_clock::now() + live_handoff_timeout;
    SocketSink sink(conn->get(), deadline);
    if (!frame_write(sink, from, body)) {
        sys::socket_abort(std::move(*conn));
        return false;
    }
    // Keep our end open until the listener closes: it checks who we are while
    // our socket is still in the kernel's table, and its close is our receipt.
    sys::socket_shutdown_write(conn->get());
    if (!listener_took_frame(conn->get(), deadline)) {
        sys::socket_abort(std::move(*conn));
        return false;
    }
    return true;
}

Delivery msg_deliver_or_spool(std::string_view target, std::string_view from, std::string_view body,
                              const std::filesystem::path& registry_root) {
    if (msg_deliver_live(target, from, body, registry_root)) return {Delivery::Kind::Live, {}};
    auto dir = store::endpoint_dir_in(registry_root, target);
    if (!dir) return {Delivery::Kind::SpoolFailed, dir.error().text()};
    auto r = store::spool_enqueue(*dir, from, body);
    if (!r) return {Delivery::Kind::SpoolFailed, r.error().text()};
    return {Delivery::Kind::Spooled, {}};
}

LocalSendOutcome msg_send_local(std::string_view target, std::string_view from, std::string_view body,
                                const std::filesystem::path& registry_root, std::string_view window,
                                bool ephemeral) {
    const std::string prepared = msg_body_prepare(body);
    if (prepared.empty()) return LocalSendOutcome::of(SendKind::Empty);
    auto dir = store::endpoint_dir_in(registry_root, target);
    if (!dir) return LocalSendOutcome::of(SendKind::NoPerch);
    // The record is a stat; liveness reads and parses it, so it is asked only without one.
    if (!perch_has_record_in(registry_root, target) && !perch_is_live_in(registry_root, target))
        return LocalSendOutcome::of(SendKind::NoPerch);
    if (window != store::window_active_only && msg_deliver_live(target, from, prepared, registry_root))
        return LocalSendOutcome::of(SendKind::Live);
    return spool_result(
        store::spool_enqueue_with(*dir, from, prepared, window, store::channel_any, ephemeral));
}

LocalSendOutcome msg_deliver_guarded(std::string_view target, std::string_view from, std::string_view body,
                                     const std::filesystem::path& registry_root) {
    const std::string prepared = msg_body_prepare(body);
    if (prepared.empty()) return LocalSendOutcome::of(SendKind::Empty);
    if (!store::check_endpoint_id(target)) return LocalSendOutcome::of(SendKind::NoPerch);
    // The record is a stat; liveness reads and parses it, so it is asked only without one.
    if (!perch_has_record_in(registry_root, target) && !perch_is_live_in(registry_root, target))
        return LocalSendOutcome::of(SendKind::NoPerch);
    auto d = msg_deliver_or_spool(target, from, prepared, registry_root);
    switch (d.kind) {
        case Delivery::Kind::Live:
            return LocalSendOutcome::of(SendKind::Live);
        case Delivery::Kind::Spooled:
            return LocalSendOutcome::of(SendKind::Spooled);
        case Delivery::Kind::SpoolFailed:
            break;
    }
    return {SendKind::SpoolFailed, std::move(d.spool_error)};
}

LocalSendOutcome msg_spool_guarded(std::string_view target, std::string_view from, std::string_view body) {
    auto root = store::endpoint_root_dir();
    if (!root) {
        if (msg_body_prepare(body).empty()) return LocalSendOutcome::of(SendKind::Empty);
        return {SendKind::SpoolFailed, root.error().text()};
    }
    return msg_spool_guarded_in(*root, target, from, body);
}

LocalSendOutcome msg_spool_guarded_in(const std::filesystem::path& registry_root, std::string_view target,
                                      std::string_view from, std::string_view body) {
    const std::string prepared = msg_body_prepare(body);
    if (prepared.empty()) return LocalSendOutcome::of(SendKind::Empty);
    auto dir = store::endpoint_dir_in(registry_root, target);
    if (!dir || !perch_has_record_in(registry_root, target)) return LocalSendOutcome::of(SendKind::NoPerch);
    return spool_result(store::spool_enqueue_active_only(*dir, from, prepared));
}

}  // namespace vyn::msg
