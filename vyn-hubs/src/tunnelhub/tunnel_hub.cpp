#include "vyn/hubs/tunnelhub/tunnel_hub.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "vyn/hubs/hubwire/hub_record.hpp"
#include "vyn/proto/base64.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/wire/conn_bounds.hpp"

namespace vyn::hubs {

namespace {

constexpr std::string_view tunnel_full_text = "tunnel registry full";

struct TunnelConnSlot {
    std::shared_ptr<TunnelHub> hub;
    ~TunnelConnSlot() {
        if (hub) hub->connections.fetch_sub(1);
    }
};

std::optional<TunnelEnd> tunnel_end_of(const proto::Json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& word = value.get_ref<const std::string&>();
    if (word == "Owner") return TunnelEnd::Owner;
    if (word == "Shell") return TunnelEnd::Shell;
    return std::nullopt;
}

bool tunnel_hub_has_room(TunnelHub& hub, const std::string& key) {
    std::lock_guard lock(hub.mu);
    return hub.entries.size() < proto::limits::tunnel_entries || hub.entries.contains(key);
}

// One request; false ends the connection.
bool tunnel_serve_ensure(const wire::Stream& conn, TunnelHub& hub, const TunnelNetSource& net,
                         const proto::Json& payload) {
    auto record = HubRecord::open(payload, "TunnelEnsureReq", 3, 3);
    if (!record) return false;
    auto owner = record->text(0, "owner");
    auto shell = record->text(1, "shell_id");
    auto token = record->text(2, "token");
    if (!owner || !shell || !token) return false;
    proto::Json reply = proto::Json::object();
    auto host = net ? net() : nullptr;
    if (!host) {
        reply["error"] = "net disabled";
    } else if (!tunnel_hub_has_room(hub, tunnel_key(*owner, *shell))) {
        reply["error"] = tunnel_full_text;
    } else if (auto pair = host->pair_open(); !pair) {
        reply["error"] = pair.error();
    } else {
        host->set_buffer_bound(pair->first, tunnel_buffer_chunks);
        host->set_buffer_bound(pair->second, tunnel_buffer_chunks);
        if (tunnel_register(hub, *owner, *shell, *token, pair->first, pair->second))
            reply["streams"] = proto::Json::array({pair->first, pair->second});
        else
            reply["error"] = tunnel_full_text;
    }
    return wire::write_frame(conn, wire::envelope_new("tunnel_ensured", std::move(reply))).has_value();
}

bool tunnel_serve_resolve(const wire::Stream& conn, TunnelHub& hub, const proto::Json& payload) {
    auto record = HubRecord::open(payload, "TunnelResolveReq", 4, 4);
    if (!record) return false;
    auto owner = record->text(0, "owner");
    auto shell = record->text(1, "shell_id");
    const auto* end_value = record->value(2, "end");
    auto token = record->text(3, "token");
    if (!owner || !shell || !token || !end_value) return false;
    auto end = tunnel_end_of(*end_value);
    if (!end) return false;
    proto::Json reply = proto::Json::object();
    if (auto id = tunnel_lookup(hub, *owner, *shell, *token, *end)) reply["stream_id"] = *id;
    return wire::write_frame(conn, wire::envelope_new("tunnel_result", std::move(reply))).has_value();
}

bool tunnel_serve_send(const TunnelNetSource& net, const proto::Json& payload) {
    auto record = HubRecord::open(payload, "TunnelSendReq", 2, 3);
    if (!record) return false;
    auto id = record->number(0, "stream_id");
    auto data = record->text(1, "data_b64");
    auto finish = record->flag_opt(2, "finish");
    if (!id || !data || !finish) return false;
    auto bytes = proto::b64_decode(*data);
    if (!bytes) return false;
    if (auto host = net ? net() : nullptr) (void)host->send(*id, *bytes, finish->value_or(false));
    return true;
}

bool tunnel_serve_recv(const wire::Stream& conn, const TunnelNetSource& net, const proto::Json& payload) {
    auto record = HubRecord::open(payload, "TunnelRecvReq", 1, 1);
    if (!record) return false;
    auto id = record->number(0, "stream_id");
    if (!id) return false;
    std::string bytes;
    bool finished = false;
    if (auto host = net ? net() : nullptr) {
        // Bounded so the base64 reply stays inside one frame; the rest waits.
        if (auto drained = host->drain(*id, proto::limits::tunnel_recv_bytes)) {
            bytes = std::move(drained->first);
            finished = drained->second;
        }
    }
    proto::Json reply = proto::Json::object();
    reply["data_b64"] = proto::b64_encode(bytes);
    if (finished) reply["finished"] = true;
    return wire::write_frame(conn, wire::envelope_new("tunnel_recv_result", std::move(reply))).has_value();
}

bool tunnel_serve_clear(TunnelHub& hub, const proto::Json& payload) {
    auto record = HubRecord::open(payload, "TunnelClearReq", 2, 2);
    if (!record) return false;
    auto owner = record->text(0, "owner");
    auto shell = record->text(1, "shell_id");
    if (!owner || !shell) return false;
    tunnel_forget(hub, *owner, *shell);
    return true;
}

}  // namespace

std::shared_ptr<TunnelHub> tunnel_hub_new() {
    return std::make_shared<TunnelHub>();
}

std::string tunnel_key(std::string_view owner, std::string_view shell_id) {
    return fmt::format("{}/{}", owner, shell_id);
}

bool tunnel_register(TunnelHub& hub, std::string_view owner, std::string_view shell_id, std::string_view token,
                     std::uint64_t owner_stream, std::uint64_t shell_stream) {
    auto key = tunnel_key(owner, shell_id);
    std::lock_guard lock(hub.mu);
    if (hub.entries.size() >= proto::limits::tunnel_entries && !hub.entries.contains(key)) return false;
    hub.entries.insert_or_assign(std::move(key), TunnelEntry{std::string(token), owner_stream, shell_stream});
    return true;
}

std::optional<std::uint64_t> tunnel_lookup(TunnelHub& hub, std::string_view owner, std::string_view shell_id,
                                           std::string_view token, TunnelEnd end) {
    const auto key = tunnel_key(owner, shell_id);
    std::lock_guard lock(hub.mu);
    auto found = hub.entries.find(key);
    if (found == hub.entries.end() || found->second.token != token) return std::nullopt;
    return end == TunnelEnd::Owner ? found->second.owner_stream : found->second.shell_stream;
}

void tunnel_forget(TunnelHub& hub, std::string_view owner, std::string_view shell_id) {
    const auto key = tunnel_key(owner, shell_id);
    std::lock_guard lock(hub.mu);
    hub.entries.erase(key);
}

void tunnel_conn_serve(const wire::Stream& conn, TunnelHub& hub, const TunnelNetSource& net) {
    if (!wire::recv_hello(conn, wire::Role::Brain, std::chrono::steady_clock::now() + wire::hello_wait())) return;
    for (;;) {
        auto frame = wire::read_frame(conn, std::chrono::steady_clock::now() + proto::limits::hub_idle_wait);
        if (!frame) return;
        const auto& kind = frame->kind;
        bool go_on = true;
        if (kind == "tunnel_ensure")
            go_on = tunnel_serve_ensure(conn, hub, net, frame->payload);
        else if (kind == "tunnel_resolve")
            go_on = tunnel_serve_resolve(conn, hub, frame->payload);
        else if (kind == "tunnel_send")
            go_on = tunnel_serve_send(net, frame->payload);
        else if (kind == "tunnel_recv")
            go_on = tunnel_serve_recv(conn, net, frame->payload);
        else if (kind == "tunnel_clear")
            go_on = tunnel_serve_clear(hub, frame->payload);
        // Any other kind is skipped, and the next request is read.
        if (!go_on) return;
    }
}

std::expected<void, std::string> tunnel_hub_accept_loop(wire::Listener& listener, std::shared_ptr<TunnelHub> hub,
                                                        TunnelNetSource net) {
    auto shared_net = std::make_shared<const TunnelNetSource>(std::move(net));
    for (;;) {
        auto conn = listener_accept(listener);
        if (!conn) return std::unexpected(conn.error().text());
        if (hub->connections.fetch_add(1) >= proto::limits::hub_connections) {
            hub->connections.fetch_sub(1);
            continue;  // closed unread
        }
        std::shared_ptr<TunnelConnSlot> slot(new TunnelConnSlot{hub});
        try {
            std::thread([conn = std::move(*conn), slot, shared_net] {
                tunnel_conn_serve(conn, *slot->hub, *shared_net);
            }).detach();
        } catch (const std::system_error&) {
            // No thread for it: this connection is closed, and the hub keeps
            // serving once threads can be made again.
            std::this_thread::sleep_for(sys::accept_pause);
        }
    }
}

std::expected<void, std::string> tunnel_hub_serve(std::string_view socket, std::shared_ptr<TunnelHub> hub,
                                                  TunnelNetSource net) {
    auto listener = wire::transport_listen(socket);
    if (!listener) return std::unexpected(listener.error().text());
    return tunnel_hub_accept_loop(*listener, std::move(hub), std::move(net));
}

}  // namespace vyn::hubs
