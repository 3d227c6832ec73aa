#include "vyn/daemon/nethost/net_host.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vyn/daemon/nethost/seat.hpp"
#include "vyn/daemon/nethost/stream_ring.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/quic/bind.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/net_records.hpp"

namespace vyn::daemon::nethost {

namespace quic = net::quic;

std::size_t stream_ring_chunks() {
    const auto n = proto::tunable_number("VYN_STREAM_RING_CHUNKS");
    return n ? static_cast<std::size_t>(*n) : default_ring_chunks;
}

struct StreamEntry {
    std::uint64_t conn_id = 0;
    std::string node;
    std::mutex send_mu;
    quic::SendStream send;
    std::shared_ptr<StreamRing> ring;
    std::shared_ptr<RoomSignal> room;
    bool outbound = false;
    std::atomic<bool> retired{false};
    bool conn_bound = false;
};

struct ConnEntry {
    quic::Connection conn;
    std::string node;
    net::ProofOutcome proof;
};

struct NetShared {
    std::atomic<std::uint64_t> next_conn_id{1};
    std::mutex conns_mu;
    std::unordered_map<std::uint64_t, ConnEntry> conns;
    std::atomic<std::uint64_t> next_stream_id{1};
    std::mutex streams_mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
    std::size_t ring_chunks = default_ring_chunks;
    PresenceHub presence;
};

namespace {

std::uint64_t wall_ms() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string node_hex_of(const quic::Connection& conn) {
    return proto::public_key_hex(conn.remote_id());
}

nlohmann::ordered_json remote_addr_json(const quic::Connection& conn) {
    auto addr = quic::connection_peer_addr(conn);
    if (addr.addrs.empty() && addr.relays.empty()) return nullptr;
    return proto::endpoint_addr_to_json(addr);
}

// Pulls a QUIC receive half into its ring, one read at a time on the
// connection's runtime. A full bounded ring parks the reader on a helper
// thread until room is signalled, so no runtime thread ever waits.
void quic_read_next(std::shared_ptr<quic::RecvStream> recv, std::shared_ptr<StreamRing> ring,
                    std::shared_ptr<RoomSignal> room) {
    bool full = false;
    {
        std::lock_guard lock(ring->mu);
        full = ring->bound != 0 && ring->chunks.size() >= ring->bound;
    }
    if (full) {
        std::thread([recv, ring, room] {
            if (ring_wait_room(*ring, *room)) {
                quic_read_next(recv, ring, room);
            } else {
                std::lock_guard lock(ring->mu);
                ring_mark_eof(*ring);
            }
        }).detach();
        return;
    }
    recv->read_chunk(
        stream_read_chunk_bytes,
        [recv, ring, room](std::expected<std::optional<quic::Bytes>, quic::StreamError> got) {
            if (!got || !*got) {
                std::lock_guard lock(ring->mu);
                ring_mark_eof(*ring);
                return;
            }
            {
                const auto& bytes = **got;
                std::lock_guard lock(ring->mu);
                ring_push(*ring, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            }
            quic_read_next(recv, ring, room);
        });
}

}  // namespace

std::uint64_t register_stream(NetShared& shared, std::uint64_t conn_id, std::string node,
                              quic::BiStream stream, bool outbound, bool conn_bound) {
    const auto id = shared.next_stream_id.fetch_add(1, std::memory_order_relaxed);
    auto entry = std::make_shared<StreamEntry>();
    entry->conn_id = conn_id;
    entry->node = std::move(node);
    entry->send = std::move(stream.send);
    entry->ring = std::make_shared<StreamRing>(id, shared.ring_chunks);
    entry->room = std::make_shared<RoomSignal>();
    entry->outbound = outbound;
    entry->conn_bound = conn_bound;
    auto ring = entry->ring;
    auto room = entry->room;
    {
        std::lock_guard lock(shared.streams_mu);
        shared.streams.emplace(id, std::move(entry));
    }
    quic_read_next(std::make_shared<quic::RecvStream>(std::move(stream.recv)), std::move(ring),
                   std::move(room));
    return id;
}

namespace {

void stream_acceptor(std::shared_ptr<NetShared> shared, quic::Connection conn, std::uint64_t conn_id,
                     std::string node) {
    conn.accept_bi(
        [shared, conn, conn_id, node](std::expected<quic::BiStream, quic::StreamError> got) mutable {
            if (!got) return;
            register_stream(*shared, conn_id, node, std::move(*got), false, false);
            stream_acceptor(std::move(shared), std::move(conn), conn_id, std::move(node));
        });
}

void close_watcher(std::shared_ptr<NetShared> shared, const quic::Connection& conn, std::uint64_t conn_id,
                   std::string node) {
    // The watcher holds no handle of the connection: its last handle going is
    // one way the connection closes.
    conn.closed(
        [weak = std::weak_ptr<NetShared>(shared), conn_id, node](std::optional<quic::ConnectionError>) {
            auto shared = weak.lock();
            if (!shared) return;
            std::optional<ConnEntry> gone;
            {
                std::lock_guard lock(shared->conns_mu);
                if (auto it = shared->conns.find(conn_id); it != shared->conns.end()) {
                    gone = std::move(it->second);
                    shared->conns.erase(it);
                }
            }
            std::vector<std::shared_ptr<StreamEntry>> streams;
            {
                std::lock_guard lock(shared->streams_mu);
                std::erase_if(shared->streams, [&](const auto& row) {
                    if (row.second->conn_id != conn_id) return false;
                    streams.push_back(row.second);
                    return true;
                });
            }
            shared->presence.publish_disconnected(conn_id, node);
        });
}

}  // namespace

Registered register_conn(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                         net::ProofOutcome outcome) {
    Registered r{shared->next_conn_id.fetch_add(1, std::memory_order_relaxed), node_hex_of(conn)};
    {
        std::lock_guard lock(shared->conns_mu);
        shared->conns.emplace(r.conn_id, ConnEntry{conn, r.node_hex, std::move(outcome)});
    }
    shared->presence.publish_connected(r.conn_id, r.node_hex, remote_addr_json(conn));
    close_watcher(shared, conn, r.conn_id, r.node_hex);
    stream_acceptor(shared, conn, r.conn_id, r.node_hex);
    return r;
}

class NetHostImpl {
  public:
    ~NetHostImpl() {
        if (bound_) endpoint_.close();
        work_.reset();
        io_.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    quic::Endpoint endpoint_;
    bool bound_ = false;
    std::shared_ptr<NetShared> shared_;
    mutable std::mutex ctx_mu_;
    SeedProofContext ctx_;
    std::shared_ptr<std::atomic<std::uint64_t>> alive_ms_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<asio::steady_timer> ticker_;
    std::optional<proto::NodePublicKey> public_key_;
    std::atomic<std::uint64_t> active_dials_{0};

    SeedProofContext context() const {
        std::lock_guard lock(ctx_mu_);
        return ctx_;
    }

    void tick() {
        alive_ms_->store(wall_ms());
        ticker_->expires_after(std::chrono::milliseconds(25));
        ticker_->async_wait([this](std::error_code ec) {
            if (!ec) tick();
        });
    }

    void accept_loop() {
        endpoint_.accept([this](std::optional<quic::Connection> conn) {
            if (!conn) return;
            incoming_route(std::move(*conn), context(),
                           proto::endpoint_addr_to_json(quic::endpoint_addr(endpoint_)));
            accept_loop();
        });
    }

    void incoming_route(quic::Connection conn, SeedProofContext ctx, nlohmann::ordered_json own_addr) {
        if (conn.alpn() == alpn_pair) {
            // The pairing member side plugs in here; until then the attempt is
            // closed at once and never registered.
            conn.close(0, "pairing not available");
            return;
        }
        if (!ctx.subnet_source) {
            register_conn(shared_, conn, {});
            return;
        }
        auto seeds = ctx.subnet_source();
        auto shared = shared_;
        net::seed_proof_exchange(conn, *public_key_, net::ProofRole::Acceptor, std::move(seeds), ctx.hooks,
                                 std::move(own_addr), net::ProofPhase(),
                                 [shared, conn](net::ProofResult result) {
                                     if (!result) {
                                         conn.close(0, "seed-proof failed");
                                         return;
                                     }
                                     register_conn(shared, conn, net::ProofOutcome{*result, {}});
                                 });
    }
};

NetHostHandle::NetHostHandle(std::shared_ptr<NetHostImpl> impl) : impl_(std::move(impl)) {}
NetHostHandle::~NetHostHandle() = default;

wire::NetStatusReply NetHostHandle::status() const {
    wire::NetStatusReply r;
    r.enabled = true;
    r.node_id_hex = quic::endpoint_node_hex(impl_->endpoint_);
    r.addr = proto::endpoint_addr_to_json(quic::endpoint_addr(impl_->endpoint_));
    r.conn_count = conn_count();
    r.streams_held = stream_count();
    return r;
}

void NetHostHandle::stream_unsubscribe(std::uint64_t, std::uint64_t) {}

std::expected<void, std::string> NetHostHandle::stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                            bool fin) {
    std::shared_ptr<StreamEntry> entry;
    {
        std::lock_guard lock(impl_->shared_->streams_mu);
        if (auto it = impl_->shared_->streams.find(stream_id); it != impl_->shared_->streams.end())
            entry = it->second;
    }
    if (!entry) return std::unexpected(fmt::format("no stream {}", stream_id));
    std::lock_guard lock(entry->send_mu);
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    std::promise<std::expected<void, quic::StreamError>> wrote;
    entry->send.write_all(data, [&](std::expected<void, quic::StreamError> r) { wrote.set_value(r); });
    if (auto r = wrote.get_future().get(); !r) return std::unexpected(std::string("stream write failed"));
    if (!fin) return {};
    std::promise<std::expected<void, quic::StreamError>> finished;
    entry->send.finish([&](std::expected<void, quic::StreamError> r) { finished.set_value(r); });
    if (auto r = finished.get_future().get(); !r) return std::unexpected(std::string("stream finish failed"));
    return {};
}

void NetHostHandle::stream_retire(std::uint64_t stream_id) {
    std::lock_guard lock(impl_->shared_->streams_mu);
    impl_->shared_->streams.erase(stream_id);
}

void NetHostHandle::presence_unsubscribe(std::uint64_t) {}

std::uint64_t NetHostHandle::canary_age_ms() const {
    const auto stamp = impl_->alive_ms_->load();
    const auto now = wall_ms();
    return now > stamp ? now - stamp : 0;
}

std::uint64_t NetHostHandle::active_dial_tasks() const {
    return impl_->active_dials_.load();
}

std::optional<std::uint16_t> NetHostHandle::bound_port() const {
    return quic::endpoint_bound_port(impl_->endpoint_);
}
quic::EndpointAddr NetHostHandle::local_addr() const {
    return quic::endpoint_addr(impl_->endpoint_);
}
void NetHostHandle::set_seed_proof_context(SeedProofContext context) {
    std::lock_guard lock(impl_->ctx_mu_);
    impl_->ctx_ = std::move(context);
}
PresenceHub& NetHostHandle::presence() const {
    return impl_->shared_->presence;
}
std::size_t NetHostHandle::conn_count() const {
    std::lock_guard lock(impl_->shared_->conns_mu);
    return impl_->shared_->conns.size();
}
std::size_t NetHostHandle::stream_count() const {
    std::lock_guard lock(impl_->shared_->streams_mu);
    return impl_->shared_->streams.size();
}

std::expected<quic::Connection, std::string> NetHostHandle::connect_raw(quic::EndpointAddr target,
                                                                        std::string alpn) {
    std::promise<std::expected<quic::Connection, quic::NetEndpointError>> got;
    impl_->endpoint_.connect(
        std::move(target), std::move(alpn),
        [&](std::expected<quic::Connection, quic::NetEndpointError> r) { got.set_value(r); });
    auto r = got.get_future().get();
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

std::expected<Registered, std::string> NetHostHandle::quic_connect(quic::EndpointAddr target,
                                                                   net::ProofPhase phase) {
    phase.set("quic-connect");
    auto conn = connect_raw(std::move(target), std::string(alpn_net));
    if (!conn) {
        std::string lower = conn.error();
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("alpn") != std::string::npos) phase.set("alpn");
        return std::unexpected(lower);
    }
    const auto ctx = impl_->context();
    if (!ctx.subnet_source) return register_conn(impl_->shared_, *conn, {});
    std::promise<net::ProofResult> proven;
    net::seed_proof_exchange(*conn, *impl_->public_key_, net::ProofRole::Dialer, ctx.subnet_source(),
                             ctx.hooks, proto::endpoint_addr_to_json(local_addr()), phase,
                             [&](net::ProofResult r) { proven.set_value(std::move(r)); });
    auto result = proven.get_future().get();
    if (!result) {
        conn->close(0, "seed-proof failed");
        return std::unexpected(std::string("seed-proof failed: peer is not a subnet member"));
    }
    return register_conn(impl_->shared_, *conn, net::ProofOutcome{*result, {}});
}

std::expected<std::shared_ptr<NetHostHandle>, std::string> net_host_start(NetHostConfig config) {
    net::ntp_set_enabled(config.bind_mode.kind != quic::BindMode::Kind::Loopback);
    auto impl = std::make_shared<NetHostImpl>();
    impl->work_.emplace(asio::make_work_guard(impl->io_));
    try {
        for (int i = 0; i < 2; ++i)
            impl->threads_.emplace_back([io = &impl->io_] {
                sys::set_thread_name("vyn-broker-net");
                io->run();
            });
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("cannot start the net runtime: {}", e.what()));
    }
    std::vector<std::string> alpns{std::string(alpn_net), std::string(alpn_pair)};
    auto bound =
        asio::co_spawn(impl->io_,
                       quic::endpoint_bind(impl->io_, config.secret_key, config.relay_choice,
                                           config.no_local_discovery, std::move(alpns), config.bind_mode),
                       asio::use_future)
            .get();
    if (!bound) return std::unexpected(bound.error().text());
    impl->endpoint_ = std::move(*bound);
    impl->bound_ = true;
    impl->public_key_ = quic::endpoint_public_key(impl->endpoint_);
    impl->shared_ = std::make_shared<NetShared>();
    impl->shared_->ring_chunks = stream_ring_chunks();
    impl->ctx_ = std::move(config.seed_proof);
    impl->alive_ms_->store(wall_ms());
    impl->ticker_ = std::make_unique<asio::steady_timer>(impl->io_);
    asio::post(impl->io_, [raw = impl.get()] { raw->tick(); });
    asio::post(impl->io_, [raw = impl.get()] { raw->accept_loop(); });
    return std::make_shared<NetHostHandle>(std::move(impl));
}

}  // namespace vyn::daemon::nethost
