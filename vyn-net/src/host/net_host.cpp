#include "vyn/net/host/net_host.hpp"

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "net_host_impl.hpp"
#include "vyn/net/discovery/dht.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/pairing/meet_find.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/net/quic/bind.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::net::host {

std::size_t stream_ring_chunks() {
    const auto n = proto::tunable_number("VYN_STREAM_RING_CHUNKS");
    return n && *n > 0 ? static_cast<std::size_t>(*n) : default_ring_chunks;
}

std::string bound_text(std::uint64_t ms) {
    if (ms == 0) return "0ns";
    if (ms < 1000) return fmt::format("{}ms", ms);
    auto text = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
    while (text.back() == '0')
        text.pop_back();
    if (text.back() == '.') text.pop_back();
    return text + "s";
}

std::string quic_op_bound_message(std::uint64_t ms) {
    return fmt::format("broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error",
                       bound_text(ms));
}

namespace {

std::uint64_t host_wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The meet's result in a form a future can hold (it needs a default value).
asio::awaitable<std::optional<std::expected<quic::EndpointAddr, ::vyn::wire::PairJoinError>>> host_pair_meet_run(
    quic::Endpoint endpoint, std::string subnet, bool verbose) {
    co_return co_await pairing_meet_find(std::move(endpoint), std::move(subnet), verbose);
}

// The inbound-stream revocation check of a set of hooks: their own
// in-memory one where they have it, else their classification.
std::function<bool(std::string_view, std::string_view)> refusal_check(const SeedProofHooks* hooks) {
    if (!hooks) return nullptr;
    if (hooks->peer_refused) return hooks->peer_refused;
    if (!hooks->classify_peer) return nullptr;
    return [classify = hooks->classify_peer](std::string_view subnet, std::string_view peer) {
        return classify(subnet, peer) == SeedPolicy::Refuse;
    };
}

// Hands the hooks' change watch the host's sweep, and their revocation watch
// its push. The calls hold the host weakly: once it is gone they do nothing.
void watch_refusals(const std::shared_ptr<NetHostImpl>& impl, const SeedProofHooks* hooks) {
    if (!hooks) return;
    if (hooks->watch_refusals)
        hooks->watch_refusals([weak = std::weak_ptr<NetShared>(impl->shared)] {
            if (auto s = weak.lock()) s->close_refused();
        });
    if (hooks->watch_revocations)
        hooks->watch_revocations([weak = std::weak_ptr<NetHostImpl>(impl)] {
            if (auto held = weak.lock()) push_revocation(held);
        });
}

}  // namespace

NetHostImpl::~NetHostImpl() {
    // The responder's endpoints and tasks live on the meet runtime: they
    // end before it stops.
    if (meet_stop) meet_stop();
    if (bound) {
        endpoint.close();
        // The close ends every connection and completes its pending
        // operations on the endpoint's strand; let those completions run
        // before the runtime stops, or the handlers that hold their own
        // connection would keep it forever.
        for (int round = 0; round < 3; ++round) {
            std::promise<void> passed;
            asio::post(quic::endpoint_strand(endpoint), [&passed] { passed.set_value(); });
            passed.get_future().wait();
        }
    }
    // The close ended the member side's ceremonies with their connections:
    // their threads end now, while the runtime still runs what they wait
    // for and before what they hold goes with it.
    limiter->threads.stop();
    meet.stop();
    net.stop();
    // Loopback readers end when their writers' ends go.
    std::lock_guard lock(shared->streams_mu);
    for (auto& [id, s] : shared->streams) {
        if (auto* pipe = std::get_if<std::shared_ptr<LoopbackPipe>>(&s->send)) (*pipe)->shutdown_write();
        s->room->close();
    }
}

std::uint64_t NetHostImpl::canary_age() {
    std::unique_lock lock(canary_mu);
    if (!canary_posted_ms) {
        canary_posted_ms = host_wall_ms();
        asio::post(net.io, [this] {
            {
                std::lock_guard ran(canary_mu);
                canary_posted_ms.reset();
            }
            canary_cv.notify_all();
        });
    }
    const auto posted = *canary_posted_ms;
    if (canary_cv.wait_for(lock, canary_probe_wait, [&] { return canary_posted_ms != posted; })) return 0;
    const auto now = host_wall_ms();
    return now > posted ? now - posted : 0;
}

nlohmann::ordered_json NetHostImpl::addr_json(const quic::EndpointAddr& addr) {
    std::lock_guard lock(status_addr_mu);
    if (!status_addr || *status_addr != addr) {
        status_addr_doc = proto::endpoint_addr_to_json(addr);
        status_addr = addr;
    }
    return status_addr_doc;
}

NetHost::NetHost(std::shared_ptr<NetHostImpl> impl) : impl_(std::move(impl)) {}
NetHost::~NetHost() = default;

vyn::wire::NetStatusReply NetHost::status() const {
    vyn::wire::NetStatusReply r;
    r.enabled = true;
    r.node_id_hex = quic::endpoint_node_hex(impl_->endpoint);
    r.addr = impl_->addr_json(quic::endpoint_addr(impl_->endpoint));
    r.conn_count = conn_count();
    const auto [held, seats] = stream_counts();
    r.streams_held = held;
    r.stream_seats = seats;
    {
        std::lock_guard lock(impl_->shared->conns_mu);
        for (const auto& [id, entry] : impl_->shared->conns) {
            if (!entry.conn) continue;
            if (!r.peers) r.peers = proto::Json::array();
            r.peers->push_back({{"node", entry.node},
                                {"path", quic::connection_relayed(*entry.conn) ? "relayed" : "direct"}});
        }
        if (!impl_->shared->departed.empty())
            r.departed.emplace(impl_->shared->departed.begin(), impl_->shared->departed.end());
        if (!impl_->shared->unanswered.empty())
            r.unanswered.emplace(impl_->shared->unanswered.begin(), impl_->shared->unanswered.end());
    }
    if (auto relay = quic::endpoint_relay_state(impl_->endpoint); relay != "none") r.relay = std::move(relay);
    if (auto silent = discovery::dht_bootstrap_silence()) r.lookup_silent_secs = static_cast<std::uint64_t>(silent->count());
    return r;
}

std::optional<std::uint16_t> NetHost::bound_port() const {
    return quic::endpoint_bound_port(impl_->endpoint);
}
quic::EndpointAddr NetHost::local_addr() const {
    return quic::endpoint_addr(impl_->endpoint);
}
void NetHost::set_seed_proof_context(SeedProofContext context) {
    {
        std::lock_guard lock(impl_->shared->classify_mu);
        impl_->shared->classify = refusal_check(context.hooks ? &*context.hooks : nullptr);
        impl_->shared->refusal_note = context.hooks ? context.hooks->note_refused_by : nullptr;
        impl_->shared->departed_note = context.hooks ? context.hooks->note_departed : nullptr;
        impl_->shared->offline_note = context.hooks ? context.hooks->note_offline : nullptr;
    }
    watch_refusals(impl_, context.hooks ? &*context.hooks : nullptr);
    std::lock_guard lock(impl_->ctx_mu);
    impl_->ctx = std::move(context);
}

std::string NetHost::node_id_hex() const {
    return impl_->own_hex();
}

void NetHost::leave() {
    if (!impl_->bound) return;
    impl_->endpoint.close();
    // A stop never waits long on the network: a strand that does not come
    // round within the bound leaves the release to chance.
    auto passed = std::make_shared<std::promise<void>>();
    auto done = passed->get_future();
    asio::post(quic::endpoint_strand(impl_->endpoint), [passed] { passed->set_value(); });
    (void)done.wait_for(std::chrono::seconds(2));
}

std::uint64_t NetHost::quic_op_bound_ms() const {
    return impl_->op_bound_ms.load(std::memory_order_relaxed);
}
void NetHost::set_quic_op_bound_ms(std::uint64_t ms) {
    impl_->op_bound_ms.store(ms, std::memory_order_relaxed);
}

std::optional<std::uint64_t> NetHost::memo_get(OpMemo memo, std::uint8_t origin, std::uint64_t op_id) const {
    auto& mu = memo == OpMemo::Dial ? impl_->dial_memo_mu : impl_->open_memo_mu;
    auto& map = memo == OpMemo::Dial ? impl_->dial_memo : impl_->open_memo;
    std::lock_guard lock(mu);
    auto it = map.find({origin, op_id});
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void NetHost::memo_put(OpMemo memo, std::uint8_t origin, std::uint64_t op_id, std::uint64_t id) {
    auto& mu = memo == OpMemo::Dial ? impl_->dial_memo_mu : impl_->open_memo_mu;
    auto& map = memo == OpMemo::Dial ? impl_->dial_memo : impl_->open_memo;
    std::lock_guard lock(mu);
    map.insert_or_assign({origin, op_id}, id);
}

std::expected<std::uint64_t, std::string> NetHost::presence_subscribe(std::shared_ptr<SeatConn> conn,
                                                                      std::uint64_t from_seq) {
    return impl_->shared->presence.attach(std::move(conn), from_seq);
}
void NetHost::presence_release(std::uint64_t conn_identity) {
    impl_->shared->presence.detach_if_identity(conn_identity);
}

std::uint64_t NetHost::canary_age_ms() const {
    return impl_->canary_age();
}
std::uint64_t NetHost::active_dial_tasks() const {
    return impl_->active_dials.load();
}
PresenceHub& NetHost::presence() const {
    return impl_->shared->presence;
}

std::expected<quic::EndpointAddr, ::vyn::wire::PairJoinError> NetHost::pair_meet(std::string subnet, bool verbose) {
    try {
        return *quic::spawn_wait(asio::make_strand(impl_->net.io),
                                 host_pair_meet_run(impl_->endpoint, std::move(subnet), verbose));
    } catch (const std::exception& e) {
        // The runtime went (the host is going) before the meet ended.
        return std::unexpected(::vyn::wire::PairJoinError::other(fmt::format("pair meet: {}", e.what())));
    }
}

std::expected<std::string, ::vyn::wire::PairJoinError> NetHost::pair_join(std::string subnet, std::string code,
                                                                         std::optional<quic::EndpointAddr> responder) {
    if (!impl_->plugins.pair_join)
        return std::unexpected(::vyn::wire::PairJoinError::other("pairing is not available on this host"));
    return impl_->plugins.pair_join(impl_->endpoint, std::move(subnet), std::move(code), std::move(responder));
}

std::expected<quic::Connection, std::string> NetHost::connect_raw(quic::EndpointAddr target,
                                                                  std::string alpn) {
    return impl_->connect(std::move(target), std::move(alpn),
                          std::chrono::steady_clock::now() + std::chrono::milliseconds(quic_op_bound_ms()));
}

std::expected<std::shared_ptr<NetHost>, std::string> net_host_start(NetHostConfig config) {
    ntp_set_enabled(config.bind_mode.kind != quic::BindMode::Kind::Loopback);
    auto impl = std::make_shared<NetHostImpl>();
    impl->self = impl;
    if (auto started = impl->net.start("vyn-broker-net"); !started) return std::unexpected(started.error());
    std::vector<std::string> alpns{std::string(alpn_net), std::string(alpn_pair)};
    quic::BindOptions options;
    if (config.settings) options.settings = *config.settings;
    options.preferred_port = config.preferred_port;
    options.stable_resets = true;
    options.log_relay = true;
    // A dialer of the main protocol holds our nonce as its handshake
    // completes, and proves with its first flight (seed_proof.hpp).
    options.greeting = [](std::string_view alpn) -> std::optional<quic::Bytes> {
        if (alpn != alpn_net) return std::nullopt;
        return proof_greeting_encode(proof_nonce_new());
    };
    auto bound = quic::spawn_wait(impl->net.io.get_executor(),
                                  quic::endpoint_bind(impl->net.io, config.secret_key, config.relay_choice,
                                                      config.no_local_discovery, std::move(alpns), config.bind_mode,
                                                      std::move(options)));
    if (!bound) return std::unexpected(bound.error().text());
    impl->endpoint = std::move(*bound);
    impl->bound = true;
    if (auto started = impl->meet.start("vyn-meet"); !started) return std::unexpected(started.error());
    impl->shared->ring_chunks = stream_ring_chunks();
    impl->op_bound_ms.store(proto::tunable_number("VYN_QUIC_OP_BOUND_MS").value_or(quic_op_bound_default_ms));
    impl->public_key = config.secret_key.public_key();
    impl->ctx = std::move(config.seed_proof);
    impl->shared->classify = refusal_check(impl->ctx.hooks ? &*impl->ctx.hooks : nullptr);
    impl->shared->refusal_note = impl->ctx.hooks ? impl->ctx.hooks->note_refused_by : nullptr;
    impl->shared->departed_note = impl->ctx.hooks ? impl->ctx.hooks->note_departed : nullptr;
    impl->shared->offline_note = impl->ctx.hooks ? impl->ctx.hooks->note_offline : nullptr;
    impl->shared->punch_peer = [weak = std::weak_ptr<NetHostImpl>(impl)](const proto::NodePublicKey& peer) {
        if (auto alive = weak.lock()) alive->punch(peer);
    };
    watch_refusals(impl, impl->ctx.hooks ? &*impl->ctx.hooks : nullptr);
    impl->plugins = std::move(config.plugins);
    impl->peer_addr_sources = std::move(config.peer_addr_sources);
    // Connections left on an address the machine gave up are gone for good:
    // their peers are dialled again at once from the new one, which tells
    // each peer where this node is now (its older connections turn suspect).
    // The rest of the node is told on the first of those dials' threads,
    // since the handler runs on the endpoint's strand, where nothing blocks.
    impl->endpoint.on_moved([weak = std::weak_ptr<NetHostImpl>(impl), told = std::move(config.on_local_move)](
                                std::vector<quic::Endpoint::Moved> moved) {
        auto impl = weak.lock();
        if (!impl) return;
        std::set<std::string> dialled;
        std::function<void()> tell = told;
        for (auto& m : moved) {
            if (m.alpn != alpn_net) continue;
            auto hex = proto::public_key_hex(m.peer.id);
            if (dialled.insert(hex).second)
                NetHost(impl).dial_submit_moved(std::move(m.peer), std::move(hex), std::exchange(tell, {}));
        }
        // Only other protocols' connections moved: a thread of its own then.
        if (tell) try {
                std::thread(std::move(tell)).detach();
            } catch (const std::system_error&) {
                // The next advertise round tells the address all the same.
            }
    });
    impl->endpoint.on_stalled([weak = std::weak_ptr<NetHostImpl>(impl)](const proto::NodePublicKey& id) {
        if (auto impl = weak.lock()) impl->nudge(id);
    });
    asio::post(impl->net.io, [raw = impl.get()] { raw->accept_loop(); });
    if (impl->plugins.meet_responder)
        impl->meet_stop = impl->plugins.meet_responder(MeetResponderStart{
            impl->meet.io, impl->endpoint, config.relay_choice, config.bind_mode, config.no_local_discovery,
            config.settings});
    return std::make_shared<NetHost>(std::move(impl));
}

std::vector<nlohmann::ordered_json> addrs_of(const nlohmann::ordered_json& value) {
    if (!value.is_object()) return {};
    auto it = value.find("addrs");
    if (it == value.end() || !it->is_array()) return {};
    return std::vector<nlohmann::ordered_json>(it->begin(), it->end());
}

std::optional<nlohmann::ordered_json> first_addr(const nlohmann::ordered_json& value) {
    auto all = addrs_of(value);
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
}

std::optional<std::string> relay_of(const nlohmann::ordered_json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("Relay");
    if (it == entry.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vyn::net::host
