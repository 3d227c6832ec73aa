#include "vyn/daemon/nethost/net_bind.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include "vyn/brain/registryhost/registry_rekey.hpp"
#include "vyn/broker/broker_conn.hpp"
#include "vyn/net/pairing/pair_host.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/inbound/inbound_verdict.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/net_port.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/net/seedproof/roster_exchange.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/spawn.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/web/firewall/inbound_udp_rule.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::daemon::nethost {

namespace {

// The pairing host as the daemon runs it: its home, the ceremony clock, its
// stderr log, and the registry's rekey sweep, which never supersedes this
// node's own id.
net::PairHostEnv pair_host_env_of(const NetStartConfig& start) {
    net::PairHostEnv env = net::pair_host_env_default();
    const std::string own = proto::public_key_hex(start.key.public_key());
    env.rekey_sweep = [home = env.home, own](store::RosterStore& roster, const net::RekeyClaim& claim) {
        brain::registryhost::RekeySweepEnv sweep;
        sweep.registry_dir = store::registry_dir_in(home);
        sweep.local_node = own;
        (void)brain::registryhost::registry_rekey_sweep(
            roster, brain::registryhost::RekeyClaim{claim.subnet, claim.new_node, claim.label, claim.machine_id},
            sweep);
    };
    return env;
}

}  // namespace

net::host::NetHostConfig net_host_config_of(const NetStartConfig& start) {
    const auto bind = proto::tunable_text("VYN_NET_BIND");
    const auto discovery = proto::tunable_text("VYN_NET_LOCAL_DISCOVERY");
    auto settings = net::quic::net_settings_from_env();
    settings.lookup_bootstrap = start.lookup_bootstrap;
    if (!start.records_home.empty()) settings.lookup_spent_file = store::lookup_spent_path_in(start.records_home);
    return net::host::NetHostConfig{
        .relay_choice = start.relay_disabled ? net::quic::RelayChoice::disabled()
                        : start.relays.urls.empty()
                            ? net::quic::RelayChoice{}
                            : net::quic::RelayChoice{net::quic::RelayChoice::Kind::Custom,
                                                     std::make_shared<const net::quic::RelayMap>(start.relays)},
        .secret_key = start.key,
        .seed_proof = net::host::SeedProofContext{start.seed_source, start.seed_proof_hooks},
        .bind_mode = bind && *bind == "loopback" ? net::quic::BindMode::loopback() : net::quic::BindMode::any(),
        .no_local_discovery = discovery && *discovery == "off",
        .plugins = {.pair_member = net::pair_member_hook(pair_host_env_of(start)),
                    .meet_responder = net::host::meet_responder_hook(),
                    .pair_join = net::pair_join_hook(pair_host_env_of(start))},
        .settings = std::move(settings),
    };
}

namespace {

class BrokerSeatConn final : public net::host::SeatConn {
  public:
    explicit BrokerSeatConn(std::shared_ptr<broker::BrokerConn> conn) : conn_(std::move(conn)) {}
    bool write_event(const wire::Envelope& envelope) override {
        return conn_->checkout(envelope).has_value();
    }
    // Only a frame small enough that the socket takes it whole or not at all:
    // the caller is the network host's thread, which must never wait on a
    // subscriber.
    bool write_event_now(const wire::Envelope& envelope) override {
        auto frame = wire::encode_frame(envelope);
        if (!frame || frame->size() > broker::broker_conn_now_whole_bytes) return false;
        auto sent = conn_->checkout_now_encoded(*frame);
        return sent && *sent == broker::CheckoutResult::Sent;
    }
    void append_label(std::string_view word) override { conn_->append_label(word); }
    void lifecycle_event(std::string_view event, std::string_view detail) override {
        conn_->lifecycle_event(event, detail);
    }
    std::uint64_t identity() const override { return conn_->id(); }

  private:
    std::shared_ptr<broker::BrokerConn> conn_;
};

}  // namespace

std::shared_ptr<net::host::SeatConn> seat_conn_of(std::shared_ptr<broker::BrokerConn> conn) {
    return std::make_shared<BrokerSeatConn>(std::move(conn));
}

wire::NetStatusReply BrokerNetHost::status() const {
    return host_->status();
}
void BrokerNetHost::stream_release(std::uint64_t stream_id, std::uint64_t conn_id) {
    host_->stream_release(stream_id, conn_id);
}
std::expected<void, std::string> BrokerNetHost::stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                            bool fin) {
    return host_->stream_send(stream_id, bytes, fin);
}
bool BrokerNetHost::stream_retire(std::uint64_t stream_id, bool terminal) {
    return terminal ? host_->stream_retire_terminal(stream_id) : host_->stream_retire(stream_id);
}
void BrokerNetHost::presence_release(std::uint64_t conn_id) {
    host_->presence_release(conn_id);
}
std::uint64_t BrokerNetHost::canary_age_ms() const {
    return host_->canary_age_ms();
}
std::uint64_t BrokerNetHost::active_dial_tasks() const {
    return host_->active_dial_tasks();
}
void BrokerNetHost::leave() {
    host_->leave();
}
std::vector<wire::NetStreamInfo> BrokerNetHost::streams_list() const {
    return host_->streams_list();
}
wire::NetStreamsReply BrokerNetHost::streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const {
    return host_->streams_wait(after, wait);
}
std::expected<broker::NetConnRow, std::string> BrokerNetHost::dial(const proto::EndpointAddr& addr) {
    auto dialed = host_->dial(addr);
    if (!dialed) return std::unexpected(dialed.error());
    return broker::NetConnRow{dialed->conn_id, dialed->node_hex};
}
std::expected<broker::NetConnRow, std::string> BrokerNetHost::dial_reusing(const proto::EndpointAddr& addr) {
    auto dialed = host_->dial_reusing(addr);
    if (!dialed) return std::unexpected(dialed.error());
    return broker::NetConnRow{dialed->conn_id, dialed->node_hex};
}
std::expected<broker::NetConnRow, std::string> BrokerNetHost::dial_by(const proto::EndpointAddr& addr, bool reuse,
                                                                      std::optional<std::chrono::milliseconds> within) {
    const auto bound = std::chrono::milliseconds(host_->quic_op_bound_ms());
    const auto deadline = std::chrono::steady_clock::now() + (within ? std::min(*within, bound) : bound);
    const auto live = reuse ? host_->live_conn(proto::public_key_hex(addr.id)) : std::nullopt;
    auto dialed = reuse ? host_->dial_reusing(addr, deadline) : host_->dial(addr, deadline);
    if (!dialed) return std::unexpected(dialed.error());
    return broker::NetConnRow{dialed->conn_id, dialed->node_hex, live && live->conn_id == dialed->conn_id};
}
void BrokerNetHost::dial_submit(const proto::EndpointAddr& addr, std::string node_hex) {
    host_->dial_submit(addr, std::move(node_hex));
}
void BrokerNetHost::dial_submit_joining(const proto::EndpointAddr& addr, std::string node_hex) {
    // The peer pump asks here, and hears of connections only from events:
    // one made as the daemon started, before it listened, is told it again.
    host_->dial_submit_joining(addr, std::move(node_hex));
}
std::expected<broker::NetConnRow, std::string> BrokerNetHost::dial_loopback() {
    auto row = host_->dial_loopback();
    return broker::NetConnRow{row.conn_id, row.node_hex};
}
std::optional<std::string> BrokerNetHost::conn_lookup(std::uint64_t conn_id) const {
    return host_->conn_lookup(conn_id);
}
proto::Json BrokerNetHost::conn_remote_addr(std::uint64_t conn_id) const {
    return host_->conn_remote_addr(conn_id).value_or(nullptr);
}

namespace {

net::host::OpMemo op_memo_of(broker::NetMemo memo) {
    return memo == broker::NetMemo::Dial ? net::host::OpMemo::Dial : net::host::OpMemo::Open;
}

}  // namespace

std::optional<std::uint64_t> BrokerNetHost::memo_get(broker::NetMemo memo, wire::Minter minter,
                                                     std::uint64_t op_id) const {
    return host_->memo_get(op_memo_of(memo), static_cast<std::uint8_t>(minter), op_id);
}
void BrokerNetHost::memo_put(broker::NetMemo memo, wire::Minter minter, std::uint64_t op_id, std::uint64_t id) {
    host_->memo_put(op_memo_of(memo), static_cast<std::uint8_t>(minter), op_id, id);
}
std::expected<broker::NetHost::OpenedSent, std::string> BrokerNetHost::stream_open_send(std::uint64_t conn_id,
                                                                                        std::string_view bytes) {
    auto sent = host_->stream_open_send(conn_id, bytes);
    if (!sent) return std::unexpected(sent.error());
    return OpenedSent{sent->stream_id, std::move(sent->send_error)};
}
std::expected<std::uint64_t, std::string> BrokerNetHost::stream_open(std::uint64_t conn_id, bool conn_bound) {
    return host_->stream_open(conn_id, conn_bound);
}
std::optional<bool> BrokerNetHost::stream_end_acknowledged(std::uint64_t stream_id) const {
    return host_->stream_end_acknowledged(stream_id);
}
broker::NetOpener BrokerNetHost::stream_opener(std::uint64_t stream_id) const {
    auto opener = host_->stream_opener(stream_id);
    switch (opener.state) {
    case net::host::StreamOpener::State::Unavailable:
        return {};
    case net::host::StreamOpener::State::NotYet:
        return {broker::NetOpener::State::NotYet, {}};
    case net::host::StreamOpener::State::Ready:
        break;
    }
    return {broker::NetOpener::State::Ready, std::move(opener.bytes)};
}
std::expected<void, std::string> BrokerNetHost::stream_subscribe(std::uint64_t stream_id,
                                                                 std::shared_ptr<broker::BrokerConn> conn,
                                                                 std::uint64_t from_seq) {
    auto attached = host_->stream_subscribe(stream_id, seat_conn_of(std::move(conn)), from_seq);
    if (!attached) return std::unexpected(attached.error());
    return {};
}
bool BrokerNetHost::stream_unsubscribe(std::uint64_t stream_id, std::shared_ptr<broker::BrokerConn> conn) {
    auto seat = seat_conn_of(std::move(conn));
    return host_->stream_unsubscribe(stream_id, *seat);
}
std::expected<void, std::string> BrokerNetHost::presence_subscribe(std::shared_ptr<broker::BrokerConn> conn,
                                                                   std::uint64_t from_seq) {
    auto attached = host_->presence_subscribe(seat_conn_of(std::move(conn)), from_seq);
    if (!attached) return std::unexpected(attached.error());
    return {};
}

std::expected<std::string, wire::PairJoinError> BrokerNetHost::pair_join(std::string_view subnet,
                                                                        std::string_view code,
                                                                        std::optional<proto::EndpointAddr> responder) {
    return host_->pair_join(std::string(subnet), std::string(code), std::move(responder));
}

std::expected<broker::PairMeetHandle, wire::PairJoinError> BrokerNetHost::pair_meet(std::string_view subnet,
                                                                                   bool verbose) {
    auto found = host_->pair_meet(std::string(subnet), verbose);
    if (!found) return std::unexpected(found.error());
    return broker::PairMeetHandle{proto::public_key_hex(found->id), proto::endpoint_addr_text(*found)};
}

std::vector<net::quic::EndpointAddr> stored_peer_addrs(const store::Path& home, const proto::NodePublicKey& id) {
    const auto hex = proto::public_key_hex(id);
    std::vector<net::quic::EndpointAddr> out;
    auto take = [&](const nlohmann::ordered_json& doc) {
        if (auto addr = proto::endpoint_addr_from_json(doc); addr && addr->id == id) out.push_back(std::move(*addr));
    };
    if (auto recorded = store::peer_addrs_lookup(store::peer_addr_store_read(store::peer_addrs_path_in(home)), hex))
        take(*recorded);
    for (const auto& row : store::roster_store_load_at(store::roster_path_in(home)).members)
        if (row.pubkey_hex == hex && row.address) take(*row.address);
    return out;
}

bool own_rows_carry(const store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                    const store::RosterAddress& live) {
    const std::optional<store::RosterAddress> now = live.is_null() ? std::nullopt : std::optional(live);
    return std::ranges::all_of(subnets.subnets, [&](const store::SubnetRecord& subnet) {
        const store::RosterEntry* own = store::roster_find(roster, subnet.name, own_hex);
        return own != nullptr && net::roster_address_same(own->address, now);
    });
}

std::vector<std::string> roster_peers_to_dial(const store::RosterStore& roster, const store::SubnetStore& subnets,
                                              std::string_view own_hex, const store::RosterAddress& live) {
    if (!own_rows_carry(roster, subnets, own_hex, live)) return {};
    using Key = std::pair<std::string_view, std::string_view>;  // subnet, node
    std::set<Key> revoked;
    for (const auto& t : roster.tombstones)
        revoked.emplace(t.subnet, t.pubkey_hex);
    std::set<std::string_view> held;
    for (const auto& row : roster.members)
        if (row.pubkey_hex == own_hex && !revoked.contains(Key{row.subnet, own_hex})) held.insert(row.subnet);
    std::set<std::string_view> taken;
    std::vector<std::string> out;
    for (const auto& row : roster.members) {
        if (row.pubkey_hex == own_hex || !held.contains(row.subnet) ||
            revoked.contains(Key{row.subnet, row.pubkey_hex}) || !taken.insert(row.pubkey_hex).second)
            continue;
        out.push_back(row.pubkey_hex);
    }
    return out;
}

void dial_roster_peers(net::host::NetHost& host, const std::filesystem::path& home) {
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    const auto subnets = store::subnet_store_read(store::subnet_path_in(home));
    const auto own = host.node_id_hex();
    const auto live = proto::endpoint_addr_to_json(host.local_addr());
    const auto peers = roster_peers_to_dial(roster, subnets, own, live);
    if (peers.empty()) {
        if (!subnets.subnets.empty() && !own_rows_carry(roster, subnets, own, live))
            proto::emit_line("NET_START_DIAL_SKIP: this node's roster rows do not carry the address it listens on "
                             "— its peer pump re-authors them and advertises before it dials");
        return;
    }
    const auto recorded = store::peer_addr_store_read(store::peer_addrs_path_in(home));
    for (const auto& hex : peers) {
        auto id = proto::public_key_from_hex(hex);
        if (!id) continue;
        std::optional<net::quic::EndpointAddr> addr;
        auto take = [&](const nlohmann::ordered_json& doc) {
            if (auto parsed = proto::endpoint_addr_from_json(doc); parsed && parsed->id == *id) addr = std::move(*parsed);
        };
        if (auto last = store::peer_addrs_lookup(recorded, hex)) take(*last);
        for (const auto& row : roster.members)
            if (!addr && row.pubkey_hex == hex && row.address) take(*row.address);
        if (addr) host.dial_submit(std::move(*addr), hex);
    }
    proto::emit_line(fmt::format("NET_START_DIAL: {} roster peer(s) to dial as the daemon starts", peers.size()));
}

std::expected<std::shared_ptr<broker::NetHost>, std::string> daemon_net_bind(const NetStartConfig& start) {
    auto config = net_host_config_of(start);
    // The last run's port first: peers that remember this node's address
    // reach the new process without looking it up again.
    if (!start.port_file.empty()) config.preferred_port = store::net_port_read(start.port_file);
    const auto kept = config.preferred_port;
    if (!start.advertise_trigger.empty())
        config.on_local_move = [trigger = start.advertise_trigger] {
            if (auto dir = trigger.parent_path(); !dir.empty()) (void)store::create_private_dirs(dir);
            (void)store::write_atomic(trigger, "");
        };
    if (!start.records_home.empty())
        config.peer_addr_sources = [home = start.records_home](const proto::NodePublicKey& id) {
            return stored_peer_addrs(home, id);
        };
    auto host = net::host::net_host_start(std::move(config));
    if (!host) return std::unexpected(host.error());
    if (auto port = (*host)->bound_port()) {
        web::spawn_udp_rule_check(*port);
        // A record that cannot be written only costs the next start its port.
        if (!start.port_file.empty() && kept != port) (void)store::net_port_write(start.port_file, *port);
    }
    // Peers are dialled now rather than at the first send: a send in the
    // first seconds after a start finds the connection made, or joins its dial.
    if (!start.records_home.empty()) dial_roster_peers(**host, start.records_home);
    return std::shared_ptr<broker::NetHost>(std::make_shared<BrokerNetHost>(std::move(*host)));
}

}  // namespace vyn::daemon::nethost
