// The standard-input pump of a "stdin" shell: one broker connection with a
// read deadline per delivery, one row in flight at a time, so lines reach the
// binary in spool order and a row counts as delivered only once the broker
// has applied it.
#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "vyn/hubs/shellchan/shell_channel.hpp"
#include "vyn/store/endpoint_dir.hpp"
#include "vyn/store/spool.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::hubs {

namespace {

// How one row's wait for its "applied" event ended.
std::expected<void, std::string> await_row_applied(wire::BrokerClient& client, std::int64_t row_id) {
    for (;;) {
        auto msg = wire::brain_event_loop(client, wire::broker_deadline_instant(client));
        if (!msg) return std::unexpected(fmt::format("read: {}", msg.error().text()));
        if (const auto* applied = std::get_if<wire::AppliedEvent>(&*msg)) {
            if (applied->op_id == static_cast<std::uint64_t>(row_id)) return {};
            continue;
        }
        if (std::holds_alternative<wire::ExitEvent>(*msg))
            return std::unexpected(std::string("shell binary exited mid-delivery"));
        if (const auto* error = std::get_if<wire::ErrorEvent>(&*msg))
            return std::unexpected(fmt::format("broker error: {}", error->message));
    }
}

}  // namespace

std::expected<std::uint64_t, std::string> shellchan_stdin_pump(std::string_view broker_socket,
                                                               const std::filesystem::path& endpoint_root,
                                                               std::string_view owner, std::string_view shell,
                                                               const ShellHostEnv& env) {
    auto dir = store::shell_entry_path(endpoint_root, owner, shell);
    if (!dir) return std::unexpected(fmt::format("peek spool: {}", dir.error().text()));
    auto rows = store::spool_peek_pending(*dir);
    if (!rows) return std::unexpected(fmt::format("peek spool: {}", rows.error().text()));
    if (rows->empty()) return 0;

    const std::string sender = shell_sender_id(owner, shell);
    auto client = wire::broker_connect_with_reader(
        broker_socket, wire::now_unix_ms(), std::chrono::milliseconds(env.broker_read_deadline_ms), true);
    if (!client) return std::unexpected(fmt::format("broker connect: {}", client.error().text()));
    auto sessions = wire::broker_sessions(*client);
    if (!sessions) return std::unexpected(fmt::format("sessions: {}", sessions.error().text()));
    std::optional<std::uint64_t> session_id;
    for (const auto& info : *sessions) {
        if (info.endpoint == sender) {
            session_id = info.session_id;
            break;
        }
    }
    if (!session_id) return std::unexpected(fmt::format("no broker session for {} (shell offline?)", sender));
    shell_host_emit(env, fmt::format("ATTACH_INTENT_CHOSEN: site=shell_channel session={} intent=control "
                                     "from_seq=0 cold=true gen=0",
                                     *session_id));
    if (auto attached = wire::broker_subscribe_control(*client, *session_id, 0); !attached)
        return std::unexpected(fmt::format("attach: {}", attached.error().text()));

    std::optional<LinkKey> key;
    if (auto token = shell_link_token_read(*dir)) key = link_key_derive(*token);

    std::uint64_t delivered = 0;
    for (const auto& row : *rows) {
        std::string text = key ? shellchan_restamp(*dir, *key, row.body) : row.body;
        text += '\n';
        const wire::OpStamp stamp{static_cast<std::uint64_t>(row.id), wire::Minter::Shell};
        if (auto sent = wire::broker_input(*client, text, stamp); !sent)
            return std::unexpected(fmt::format("send row {}: {}", row.id, sent.error().text()));
        if (auto applied = await_row_applied(*client, row.id); !applied)
            return std::unexpected(applied.error());
        if (auto marked = store::spool_mark_delivered(*dir, {row.id}); !marked)
            return std::unexpected(fmt::format("mark delivered: {}", marked.error().text()));
        ++delivered;
    }
    return delivered;
}

std::expected<std::uint64_t, std::string> shellchan_deliver_stdin(const std::filesystem::path& endpoint_root,
                                                                  std::string_view owner,
                                                                  std::string_view shell,
                                                                  const ShellHostEnv& env) {
    auto socket = shell_host_broker_up(env);
    if (!socket) return std::unexpected(socket.error());
    return shellchan_stdin_pump(*socket, endpoint_root, owner, shell, env);
}

}  // namespace vyn::hubs
