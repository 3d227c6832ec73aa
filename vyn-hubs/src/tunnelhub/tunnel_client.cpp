#include "vyn/hubs/tunnelhub/tunnel_client.hpp"

#include <chrono>

#include "vyn/hubs/hubwire/hub_record.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/wire/frame.hpp"

namespace vyn::hubs {

namespace {

std::expected<wire::Stream, std::string> tunnel_connect(std::string_view socket) {
    auto conn = wire::transport_connect(socket);
    if (!conn) return std::unexpected(conn.error().text());
    if (auto hello = wire::send_hello(*conn, wire::Role::Brain); !hello) return std::unexpected(hello.error().text());
    return std::move(*conn);
}

std::expected<wire::Stream, std::string> tunnel_request(std::string_view socket, std::string kind,
                                                        proto::Json payload) {
    auto conn = tunnel_connect(socket);
    if (!conn) return conn;
    if (auto sent = wire::write_frame(*conn, wire::envelope_new(std::move(kind), std::move(payload))); !sent)
        return std::unexpected(sent.error().text());
    return conn;
}

// The payload of the one frame that comes back; its kind is not looked at.
std::expected<proto::Json, std::string> tunnel_exchange(std::string_view socket, std::string kind,
                                                        proto::Json payload) {
    auto conn = tunnel_request(socket, std::move(kind), std::move(payload));
    if (!conn) return std::unexpected(conn.error());
    auto reply = wire::read_frame(*conn, std::chrono::steady_clock::now() + proto::limits::hub_idle_wait);
    if (!reply) return std::unexpected(reply.error().text());
    return std::move(reply->payload);
}

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> tunnel_ensure(std::string_view socket,
                                                                                  std::string_view owner,
                                                                                  std::string_view shell_id,
                                                                                  std::string_view token) {
    proto::Json payload = proto::Json::object();
    payload["owner"] = owner;
    payload["shell_id"] = shell_id;
    payload["token"] = token;
    auto reply = tunnel_exchange(socket, "tunnel_ensure", std::move(payload));
    if (!reply) return std::unexpected(reply.error());
    auto record = HubRecord::open(*reply, "TunnelEnsured", 0, 2);
    if (!record) return std::unexpected(record.error());
    if (const auto* streams = record->value(0, "streams"); streams && !streams->is_null()) {
        if (!streams->is_array() || streams->size() != 2 || !(*streams)[0].is_number_unsigned() ||
            !(*streams)[1].is_number_unsigned())
            return std::unexpected(std::string("invalid type for `streams`, expected a tuple of size 2"));
        return std::pair{(*streams)[0].get<std::uint64_t>(), (*streams)[1].get<std::uint64_t>()};
    }
    auto error = record->text_opt(1, "error");
    if (!error) return std::unexpected(error.error());
    if (*error) return std::unexpected(**error);
    return std::unexpected(std::string("tunnel ensure: empty reply"));
}

std::expected<std::optional<std::uint64_t>, std::string> tunnel_resolve(std::string_view socket,
                                                                        std::string_view owner,
                                                                        std::string_view shell_id, TunnelEnd end,
                                                                        std::string_view token) {
    proto::Json payload = proto::Json::object();
    payload["owner"] = owner;
    payload["shell_id"] = shell_id;
    payload["end"] = end == TunnelEnd::Owner ? "Owner" : "Shell";
    payload["token"] = token;
    auto reply = tunnel_exchange(socket, "tunnel_resolve", std::move(payload));
    if (!reply) return std::unexpected(reply.error());
    auto record = HubRecord::open(*reply, "TunnelResult", 0, 1);
    if (!record) return std::unexpected(record.error());
    const auto* id = record->value(0, "stream_id");
    if (!id || id->is_null()) return std::optional<std::uint64_t>();
    if (!id->is_number_unsigned()) return std::unexpected(std::string("invalid type for `stream_id`, expected u64"));
    return std::optional<std::uint64_t>(id->get<std::uint64_t>());
}

std::expected<void, std::string> tunnel_send(std::string_view socket, std::uint64_t stream_id,
                                             std::string_view bytes, bool finish) {
    proto::Json payload = proto::Json::object();
    payload["stream_id"] = stream_id;
    payload["data_b64"] = proto::b64_encode(bytes);
    payload["finish"] = finish;
    auto sent = tunnel_request(socket, "tunnel_send", std::move(payload));
    if (!sent) return std::unexpected(sent.error());
    hub_request_settle(*sent);
    return {};
}

std::expected<TunnelRecvResult, std::string> tunnel_recv(std::string_view socket, std::uint64_t stream_id) {
    proto::Json payload = proto::Json::object();
    payload["stream_id"] = stream_id;
    auto reply = tunnel_exchange(socket, "tunnel_recv", std::move(payload));
    if (!reply) return std::unexpected(reply.error());
    auto record = HubRecord::open(*reply, "TunnelRecvResult", 1, 2);
    if (!record) return std::unexpected(record.error());
    auto data = record->text(0, "data_b64");
    if (!data) return std::unexpected(data.error());
    auto finished = record->flag_opt(1, "finished");
    if (!finished) return std::unexpected(finished.error());
    auto bytes = proto::b64_decode(*data);
    if (!bytes) return std::unexpected(std::string("data_b64 is not valid base64"));
    return TunnelRecvResult{std::move(*bytes), finished->value_or(false)};
}

std::expected<void, std::string> tunnel_clear(std::string_view socket, std::string_view owner,
                                              std::string_view shell_id) {
    proto::Json payload = proto::Json::object();
    payload["owner"] = owner;
    payload["shell_id"] = shell_id;
    auto sent = tunnel_request(socket, "tunnel_clear", std::move(payload));
    if (!sent) return std::unexpected(sent.error());
    hub_request_settle(*sent);
    return {};
}

}  // namespace vyn::hubs
