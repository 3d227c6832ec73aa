#include "vyn/net/host/net_host.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyn/net/host/stream_halves.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/pairing/meet_find.hpp"
#include "vyn/net/seedproof/failed_addrs.hpp"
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

class LoopbackFeed;

// Why a connection the roster no longer admits ends, on both sides.
constexpr std::string_view refused_member_text = "the peer is no longer a member of any subnet this connection proved";
// The close of a connection whose membership proof admitted the peer in no subnet.
constexpr std::string_view proof_refused_reason = "seed-proof failed";

// How a connection ended, once it has: watched from before the membership
// proof, so that a close that came during it is known after it.
class ConnEnd {
  public:
    explicit ConnEnd(const quic::Connection& conn) : state_(std::make_shared<State>()) {
        cancel_ = conn.closed([state = state_](std::optional<quic::ConnectionError> why) {
            {
                std::lock_guard lock(state->mu);
                state->done = true;
                state->why = std::move(why);
            }
            state->cv.notify_all();
        });
    }
    ConnEnd(const ConnEnd&) = delete;
    ConnEnd& operator=(const ConnEnd&) = delete;
    ~ConnEnd() { cancel(); }
    void cancel() const { cancel_(); }
    // The cause, waiting up to `wait` for a connection already ending to say it.
    std::optional<quic::ConnectionError> cause(std::chrono::milliseconds wait) const {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, wait, [&] { return state_->done; });
        return state_->why;
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<quic::ConnectionError> why;
    };
    std::shared_ptr<State> state_;
    quic::CancelOp cancel_;
};

// Whether the accepting peer closed the connection for a membership proof
// it refused, though ours admitted it.
bool refused_by_acceptor(const quic::Connection& conn, const ConnEnd& ended) {
    // A connection still heard is not ending: its peer admitted it.
    if (conn.heard_at()) return false;
    const auto why = ended.cause(std::chrono::milliseconds(250));
    return why && why->kind == quic::ConnectionError::Kind::ClosedByPeer &&
           why->reason == proof_refused_reason;
}

struct StreamEntry {
    std::uint64_t conn_id = 0;
    std::string node;
    std::timed_mutex send_mu;
    SendHalf send;
    std::shared_ptr<StreamRing> ring;
    std::shared_ptr<RoomSignal> room;
    bool outbound = false;
    std::atomic<bool> retired{false};
    bool conn_bound = false;
    // A loopback stream's reading end: it goes with the row, which tells the writer.
    std::shared_ptr<LoopbackFeed> feed;
};

// The loopback row has no connection.
struct ConnEntry {
    std::optional<quic::Connection> conn;
    std::string node;
    ProofOutcome proof;
};

struct NetShared : std::enable_shared_from_this<NetShared> {
    std::atomic<std::uint64_t> next_conn_id{1};
    std::mutex conns_mu;
    std::unordered_map<std::uint64_t, ConnEntry> conns;
    std::atomic<std::uint64_t> next_stream_id{1};
    mutable std::mutex streams_mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<StreamEntry>> streams;
    std::size_t ring_chunks = default_ring_chunks;
    PresenceHub presence;
    // Inbound stream events (a first chunk, an end), counted for the waits
    // of "net-streams-wait".
    std::mutex activity_mu;
    std::condition_variable activity_cv;
    std::uint64_t activity = 0;

    // Asked at each use of a connection (a stream opened to the peer or
    // taken from it), so that a leave or a revocation takes at once on a
    // connection kept open for reuse: a connection none of whose proven
    // subnets admits the peer any more is closed.
    std::mutex classify_mu;
    std::function<bool(std::string_view subnet, std::string_view peer_hex)> classify;

    bool peer_now_refused(std::uint64_t conn_id, std::string_view node) {
        std::set<std::string> subnets;
        {
            std::lock_guard lock(conns_mu);
            auto it = conns.find(conn_id);
            if (it == conns.end()) return false;
            subnets = it->second.proof.verified;
            subnets.insert(it->second.proof.stale.begin(), it->second.proof.stale.end());
        }
        std::function<bool(std::string_view, std::string_view)> ask;
        {
            std::lock_guard lock(classify_mu);
            ask = classify;
        }
        if (!ask || subnets.empty()) return false;
        return std::ranges::all_of(subnets, [&](const std::string& subnet) { return ask(subnet, node); });
    }

    // Closes the connection `conn_id` when the roster no longer admits its
    // peer; true when it did. The close reaches the peer at once, which then
    // drops the connection too instead of sending on it.
    bool close_if_refused(std::uint64_t conn_id, std::string_view node) {
        if (!peer_now_refused(conn_id, node)) return false;
        std::optional<quic::Connection> conn;
        {
            std::lock_guard lock(conns_mu);
            if (auto it = conns.find(conn_id); it != conns.end()) conn = it->second.conn;
        }
        if (conn) conn->close(0, refused_member_text);
        return true;
    }

    // Every connection the roster no longer admits, closed: a leave or a
    // revocation ends what it admitted without waiting for a next use.
    void close_refused() {
        std::vector<std::pair<std::uint64_t, std::string>> rows;
        {
            std::lock_guard lock(conns_mu);
            for (const auto& [id, row] : conns)
                if (row.conn) rows.emplace_back(id, row.node);
        }
        for (const auto& [id, node] : rows)
            (void)close_if_refused(id, node);
    }

    void stream_activity() {
        {
            std::lock_guard lock(activity_mu);
            ++activity;
        }
        activity_cv.notify_all();
    }

    std::shared_ptr<StreamEntry> stream(std::uint64_t id) const {
        std::lock_guard lock(streams_mu);
        auto it = streams.find(id);
        return it == streams.end() ? nullptr : it->second;
    }
};

namespace {

std::uint64_t host_wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

nlohmann::ordered_json remote_addr_json(const quic::Connection& conn) {
    auto addr = quic::connection_peer_addr(conn);
    if (addr.addrs.empty()) return nullptr;
    return proto::endpoint_addr_to_json(addr);
}

// Pulls a QUIC receive half into its ring, one read at a time on the
// connection's runtime. A full bounded ring parks the reader until room is
// signalled (or the stream leaves the table), holding no thread.
void quic_read_next(std::shared_ptr<quic::RecvStream> recv, std::shared_ptr<StreamRing> ring,
                    std::shared_ptr<RoomSignal> room) {
    ring_when_room(ring, room, [recv, ring, room](bool open) {
        if (!open) {
            std::lock_guard lock(ring->mu);
            ring_mark_eof(*ring);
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
                    ring_push(*ring,
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                }
                quic_read_next(recv, ring, room);
            });
    });
}

// The meet's result in a form a future can hold (it needs a default value).
asio::awaitable<std::optional<std::expected<quic::EndpointAddr, ::vyn::wire::PairJoinError>>> host_pair_meet_run(
    quic::Endpoint endpoint, std::string subnet, bool verbose) {
    co_return co_await pairing_meet_find(std::move(endpoint), std::move(subnet), verbose);
}

}  // namespace

// Moves a loopback pipe's bytes into its ring on the thread that wrote them,
// or, while a bounded ring is full, on the thread that makes room: a stream
// the node opens to itself holds no thread, so viewers that come and go leave
// none behind.
class LoopbackFeed : public std::enable_shared_from_this<LoopbackFeed> {
  public:
    LoopbackFeed(LoopbackRecv pipe, std::shared_ptr<StreamRing> ring, std::shared_ptr<RoomSignal> room)
        : pipe_(std::move(pipe)), ring_(std::move(ring)), room_(std::move(room)) {}

    void start() {
        pipe_.on_readable([weak = weak_from_this()] {
            if (auto feed = weak.lock()) feed->pump();
        });
        pump();
    }

    // One pass at a time; a call during a pass makes that pass look again.
    void pump() {
        {
            std::lock_guard lock(mu_);
            if (busy_) {
                again_ = true;
                return;
            }
            busy_ = true;
        }
        for (;;) {
            if (!move_what_fits()) return;  // ended: the feed stays busy, so no pass runs again
            std::lock_guard lock(mu_);
            if (!std::exchange(again_, false)) {
                busy_ = false;
                return;
            }
        }
    }

  private:
    // False once the stream ended.
    bool move_what_fits() {
        for (;;) {
            const auto seen = room_->generation();
            bool has_room = false;
            {
                std::lock_guard lock(ring_->mu);
                has_room = ring_->bound == 0 || ring_->chunks.size() < ring_->bound;
            }
            if (!has_room) {
                park(seen);
                return true;
            }
            auto got = pipe_.try_read(stream_read_chunk_bytes);
            if (!got) return true;
            std::lock_guard lock(ring_->mu);
            if (got->empty()) {
                ring_mark_eof(*ring_);
                return false;
            }
            ring_push(*ring_, *got);
        }
    }

    void park(std::uint64_t seen) {
        {
            std::lock_guard lock(mu_);
            if (parked_) return;
            parked_ = true;
        }
        room_->when_past(seen, [weak = weak_from_this()](bool open) {
            auto feed = weak.lock();
            if (!feed) return;
            {
                std::lock_guard lock(feed->mu_);
                feed->parked_ = false;
            }
            if (open) {
                feed->pump();
                return;
            }
            // Nobody can drain the ring any more.
            std::lock_guard lock(feed->ring_->mu);
            ring_mark_eof(*feed->ring_);
        });
    }

    LoopbackRecv pipe_;
    std::shared_ptr<StreamRing> ring_;
    std::shared_ptr<RoomSignal> room_;
    std::mutex mu_;
    bool busy_ = false;
    bool again_ = false;
    bool parked_ = false;
};

namespace {

// A QUIC half is pulled on its connection's runtime; a loopback half is fed
// by its writers. Either way no thread waits on the stream.
std::shared_ptr<LoopbackFeed> start_reader(RecvHalf recv, std::shared_ptr<StreamRing> ring,
                                           std::shared_ptr<RoomSignal> room) {
    if (auto* quic_recv = std::get_if<quic::RecvStream>(&recv)) {
        quic_read_next(std::make_shared<quic::RecvStream>(std::move(*quic_recv)), std::move(ring),
                       std::move(room));
        return nullptr;
    }
    return std::make_shared<LoopbackFeed>(std::move(std::get<LoopbackRecv>(recv)), std::move(ring), std::move(room));
}

std::uint64_t register_stream(NetShared& shared, std::uint64_t conn_id, std::string node, SendHalf send,
                              RecvHalf recv, bool outbound, bool conn_bound) {
    const auto id = shared.next_stream_id.fetch_add(1, std::memory_order_relaxed);
    auto entry = std::make_shared<StreamEntry>();
    entry->conn_id = conn_id;
    entry->node = std::move(node);
    entry->send = std::move(send);
    entry->ring = std::make_shared<StreamRing>(id, shared.ring_chunks);
    entry->room = std::make_shared<RoomSignal>();
    entry->outbound = outbound;
    entry->conn_bound = conn_bound;
    if (!outbound)
        entry->ring->on_activity = [weak = std::weak_ptr<NetShared>(shared.weak_from_this())] {
            if (auto s = weak.lock()) s->stream_activity();
        };
    entry->feed = start_reader(std::move(recv), entry->ring, entry->room);
    auto feed = entry->feed;
    {
        std::lock_guard lock(shared.streams_mu);
        shared.streams.emplace(id, std::move(entry));
    }
    if (feed) feed->start();
    return id;
}

void stream_acceptor(std::shared_ptr<NetShared> shared, quic::Connection conn, std::uint64_t conn_id,
                     std::string node) {
    // The acceptor holds only a weak hold on the table: a host that goes
    // ends it with the endpoint.
    conn.accept_bi([weak = std::weak_ptr<NetShared>(shared), conn, conn_id,
                    node](std::expected<quic::BiStream, quic::StreamError> got) mutable {
        auto shared = weak.lock();
        if (!got || !shared) return;
        if (shared->peer_now_refused(conn_id, node)) {
            conn.close(0, refused_member_text);
            return;
        }
        register_stream(*shared, conn_id, node, std::move(got->send), std::move(got->recv), false, false);
        stream_acceptor(std::move(shared), std::move(conn), conn_id, std::move(node));
    });
}

void close_watcher(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                   std::uint64_t conn_id, std::string node) {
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
            // A reader parked on a full bounded ring has nobody left to drain it.
            for (auto& s : streams)
                s->room->close();
            shared->presence.publish_disconnected(conn_id, node);
        });
}

Registered register_conn(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                         ProofOutcome outcome) {
    Registered r{shared->next_conn_id.fetch_add(1, std::memory_order_relaxed),
                 proto::public_key_hex(conn.remote_id())};
    std::vector<quic::Connection> older;
    {
        std::lock_guard lock(shared->conns_mu);
        for (const auto& [id, row] : shared->conns)
            if (row.conn && row.node == r.node_hex) older.push_back(*row.conn);
        shared->conns.emplace(r.conn_id, ConnEntry{conn, r.node_hex, std::move(outcome)});
    }
    // A peer that connects again may have restarted or moved: what the older
    // connections still wait for from it tells soon whether they are left over.
    // A direct connection supersedes the relayed ones: they close, so that
    // what held a stream on one (a peer pump, a subscription) opens it again
    // on the live connection, which is now the direct one, and the relay
    // carries nothing more between the two.
    // A relayed one made while a direct one is up (the peer's dial raced its
    // paths and the relay won) carries what its dialer opened on it, and is
    // no longer kept alive, so it ends once that is done.
    const bool direct = !quic::connection_relayed(conn);
    bool direct_up = false;
    for (const auto& c : older) {
        if (direct && quic::connection_relayed(c)) {
            c.close(0, "superseded by a direct path");
            continue;
        }
        direct_up = direct_up || (!quic::connection_relayed(c) && c.heard_at());
        c.suspect();
    }
    if (!direct && direct_up) conn.let_idle();
    shared->presence.publish_connected(r.conn_id, r.node_hex, remote_addr_json(conn));
    close_watcher(shared, conn, r.conn_id, r.node_hex);
    stream_acceptor(shared, conn, r.conn_id, r.node_hex);
    return r;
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

// Hands the hooks' change watch the host's sweep. The call holds the table
// weakly: once the host is gone it does nothing.
void watch_refusals(const std::shared_ptr<NetShared>& shared, const SeedProofHooks* hooks) {
    if (!hooks || !hooks->watch_refusals) return;
    hooks->watch_refusals([weak = std::weak_ptr<NetShared>(shared)] {
        if (auto s = weak.lock()) s->close_refused();
    });
}

// The gate's outcome record from its result: the subnets proven with the
// current seed (none proven is a stale-only peer, admitted with none).
ProofOutcome outcome_of(const std::set<std::string>& verified) {
    return ProofOutcome{verified, {}};
}

using Deadline = std::chrono::steady_clock::time_point;

// Runs a broker-driven QUIC operation against a deadline `ms` from now. An
// operation that fails once the deadline has passed was cut by the bound: its
// failure is the bound's message, an ordinary per-peer error.
template <class T, class Op>
std::expected<T, std::string> run_bounded(std::uint64_t ms, Op&& op) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::expected<T, std::string> r = op(deadline);
    if (!r && std::chrono::steady_clock::now() >= deadline) return std::unexpected(quic_op_bound_message(ms));
    return r;
}

std::chrono::milliseconds time_left(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

// A runtime of two named threads.
class HostRuntime {
  public:
    HostRuntime() : work_(asio::make_work_guard(io)) {}
    ~HostRuntime() { stop(); }
    std::expected<void, std::string> start(std::string_view name) {
        try {
            for (int i = 0; i < 2; ++i)
                threads_.emplace_back([this, thread_name = std::string(name)] {
                    sys::set_thread_name(thread_name);
                    io.run();
                });
        } catch (const std::system_error& e) {
            return std::unexpected(fmt::format("cannot start the {} runtime: {}", name, e.what()));
        }
        return {};
    }
    void stop() {
        work_.reset();
        io.stop();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
        threads_.clear();
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

class NetHostImpl {
  public:
    ~NetHostImpl() {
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

    // Declared first, so that they go last: the tasks on them hold the rest.
    HostRuntime net;
    HostRuntime meet;
    quic::Endpoint endpoint;
    bool bound = false;
    std::shared_ptr<NetShared> shared = std::make_shared<NetShared>();
    mutable std::mutex ctx_mu;
    SeedProofContext ctx;
    NetHostPlugins plugins;
    std::function<void()> meet_stop;
    std::shared_ptr<PairingLimiter> limiter = std::make_shared<PairingLimiter>();
    std::counting_semaphore<dial_permits> permits{dial_permits};
    std::atomic<std::uint64_t> active_dials{0};
    // The canary: a probe posted to the runtime when someone asks, not a
    // timer, so an idle node does not wake for it. While a probe waits, the
    // runtime has not run since it was posted.
    std::mutex canary_mu;
    std::condition_variable canary_cv;
    std::optional<std::uint64_t> canary_posted_ms;
    std::optional<proto::NodePublicKey> public_key;
    std::function<std::vector<quic::EndpointAddr>(const proto::NodePublicKey&)> peer_addr_sources;
    std::weak_ptr<NetHostImpl> self;
    std::mutex punch_mu;
    std::set<std::string> punching;  // peers a punch dial is out for

    SeedProofContext context() const {
        std::lock_guard lock(ctx_mu);
        return ctx;
    }

    std::uint64_t canary_age() {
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

    void accept_loop() {
        endpoint.accept([this](std::optional<quic::Connection> conn) {
            if (!conn) return;
            incoming_route(std::move(*conn), context(),
                           proto::endpoint_addr_to_json(quic::endpoint_addr(endpoint)));
            accept_loop();
        });
    }

    void incoming_route(quic::Connection conn, SeedProofContext ctx, nlohmann::ordered_json own_addr) {
        if (conn.alpn() == alpn_pair) {
            if (plugins.pair_member)
                plugins.pair_member(std::move(conn), *public_key, limiter);
            else
                conn.close(0, "pairing not available");
            return;
        }
        if (!ctx.subnet_source) {
            register_conn(shared, conn, {});
            return;
        }
        seed_proof_exchange(conn, *public_key, ProofRole::Acceptor, ctx.subnet_source(), ctx.hooks,
                            std::move(own_addr), ProofPhase(),
                            [weak = std::weak_ptr<NetShared>(shared), self = self, conn](ProofResult result) {
                                auto shared = weak.lock();
                                if (!result || !shared) {
                                    conn.close(0, proof_refused_reason);
                                    return;
                                }
                                register_conn(shared, conn, outcome_of(*result));
                                if (quic::connection_relayed(conn))
                                    if (auto impl = self.lock()) impl->punch(conn.remote_id());
                            });
    }

    // A peer that reached us through the relay may be reachable straight:
    // its record names the address its NAT maps its socket to for every
    // destination, and its own dial sent a packet towards ours, so our
    // packets to that address now pass its NAT, and ours opens our mapping
    // for its answers. Dialled in the background, one at a time per peer, on
    // the record's direct addresses only; a failure leaves the relayed path
    // as it was, and says nothing (a NAT that maps each destination apart
    // never lets it through).
    void punch(const proto::NodePublicKey& id) {
        auto impl = self.lock();
        if (!impl) return;
        const auto hex = proto::public_key_hex(id);
        {
            std::lock_guard lock(punch_mu);
            if (punching.size() >= dial_permits || !punching.insert(hex).second) return;
        }
        quic::endpoint_resolve(endpoint, id, [impl, hex](quic::EndpointAddr found) {
            auto task = [impl, hex, found = std::move(found)]() mutable {
                sys::set_thread_name("punch");
                struct Done {
                    NetHostImpl& impl;
                    std::string hex;
                    ~Done() {
                        std::lock_guard lock(impl.punch_mu);
                        impl.punching.erase(hex);
                    }
                } done{*impl, hex};
                found.relays.clear();
                NetHost host(impl);
                if (found.addrs.empty() || host.direct_conn(hex)) return;
                if (!impl->permits.try_acquire()) return;
                struct Permit {
                    NetHostImpl& impl;
                    ~Permit() { impl.permits.release(); }
                } permit{*impl};
                (void)host.quic_connect(std::move(found), proof_phase_new(),
                                        std::chrono::steady_clock::now() + punch_bound);
            };
            try {
                std::thread(std::move(task)).detach();
            } catch (const std::system_error&) {
                // No thread, no punch: the relayed path carries on.
                std::lock_guard lock(impl->punch_mu);
                impl->punching.erase(hex);
            }
        });
    }

    std::expected<quic::Connection, std::string> connect(quic::EndpointAddr target, std::string alpn,
                                                         std::chrono::steady_clock::time_point deadline) {
        auto got = std::make_shared<std::promise<std::expected<quic::Connection, quic::NetEndpointError>>>();
        auto future = got->get_future();
        auto cancel = endpoint.connect(std::move(target), std::move(alpn),
                                       [got](std::expected<quic::Connection, quic::NetEndpointError> r) {
                                           got->set_value(std::move(r));
                                       });
        if (future.wait_until(deadline) != std::future_status::ready) {
            cancel();
            (void)future.get();
            return std::unexpected(std::string("connect timed out"));
        }
        auto r = future.get();
        if (!r) return std::unexpected(r.error().text());
        return std::move(*r);
    }

    // A dial that may look again: the addresses given first; when they have
    // failed or stayed silent past limits::dial_fresh_after, once, every
    // address the node's sources name now that was not tried (the stored
    // records at once, discovery as it answers), raced with what still
    // runs. The first handshake wins; all within `deadline`.
    std::expected<quic::Connection, std::string> connect_fresh(quic::EndpointAddr target, std::string alpn,
                                                               std::chrono::steady_clock::time_point deadline) {
        struct Race {
            std::mutex mu;
            std::condition_variable cv;
            std::optional<quic::Connection> won;
            std::optional<std::string> first_error;
            std::size_t running = 0;
            bool discovering = false;
            bool over = false;  // the dial has returned: a late winner is closed
            std::vector<sys::SocketAddr> tried;
            std::vector<std::string> tried_relays;
            std::vector<quic::CancelOp> cancels;
        };
        auto race = std::make_shared<Race>();
        const auto id = target.id;
        // While a direct connection to the peer is live, its path is open, and
        // a new connection to direct addresses takes it too, rather than a
        // relay that may win the race and then carry what is opened on it.
        const bool direct_up = direct_live(proto::public_key_hex(id));
        // Dials those of `addrs` and `relays` not tried yet, as one connect;
        // nothing when none is new. The relays race with the direct
        // addresses: a peer behind a NAT that lets nothing in is reached only
        // through them.
        auto launch = [race, id, alpn, endpoint = endpoint, direct_up](const std::vector<sys::SocketAddr>& addrs,
                                                                       const std::vector<std::string>& relays,
                                                                       bool given) {
            quic::EndpointAddr to{id, {}, {}};
            {
                std::lock_guard lock(race->mu);
                if (race->over || race->won) return;
                for (const auto& a : addrs)
                    if (std::find(race->tried.begin(), race->tried.end(), a) == race->tried.end()) {
                        race->tried.push_back(a);
                        to.addrs.push_back(a);
                    }
                for (const auto& r : relays)
                    if ((!direct_up || addrs.empty()) &&
                        std::find(race->tried_relays.begin(), race->tried_relays.end(), r) ==
                            race->tried_relays.end()) {
                        race->tried_relays.push_back(r);
                        to.relays.push_back(r);
                    }
                // The given address may be a bare id, which the endpoint resolves itself.
                if (to.addrs.empty() && to.relays.empty() && !given) return;
                ++race->running;
            }
            auto cancel = endpoint.connect(std::move(to), alpn,
                                           [race](std::expected<quic::Connection, quic::NetEndpointError> r) {
                                               std::optional<quic::Connection> extra;
                                               {
                                                   std::lock_guard lock(race->mu);
                                                   --race->running;
                                                   if (!r) {
                                                       if (!race->first_error) race->first_error = r.error().text();
                                                   } else if (race->won || race->over) {
                                                       extra = std::move(*r);
                                                   } else {
                                                       race->won = std::move(*r);
                                                   }
                                               }
                                               if (extra) extra->close(0, "superseded");
                                               race->cv.notify_all();
                                           });
            std::lock_guard lock(race->mu);
            race->cancels.push_back(std::move(cancel));
        };
        const bool bare = target.addrs.empty() && target.relays.empty();
        launch(target.addrs, target.relays, true);

        std::unique_lock lock(race->mu);
        const auto first = std::min(deadline, std::chrono::steady_clock::now() + proto::limits::dial_fresh_after);
        race->cv.wait_until(lock, first, [&] { return race->won || race->running == 0; });
        if (!race->won && std::chrono::steady_clock::now() < deadline) {
            lock.unlock();
            if (peer_addr_sources) {
                std::vector<sys::SocketAddr> stored;
                std::vector<std::string> stored_relays;
                for (const auto& known : peer_addr_sources(id))
                    if (known.id == id) {
                        stored.insert(stored.end(), known.addrs.begin(), known.addrs.end());
                        stored_relays.insert(stored_relays.end(), known.relays.begin(), known.relays.end());
                    }
                launch(stored, stored_relays, false);
            }
            auto look = [this, race, id, launch] {
                {
                    std::lock_guard mark(race->mu);
                    race->discovering = true;
                }
                endpoint.resolve(id, [race, launch](quic::EndpointAddr found) {
                    launch(found.addrs, found.relays, false);
                    {
                        std::lock_guard mark(race->mu);
                        race->discovering = false;
                    }
                    race->cv.notify_all();
                });
            };
            // A bare id was just resolved by the endpoint itself.
            if (!bare) look();
            lock.lock();
            // While a dial still runs unanswered, the peer is looked up again
            // once the last look has answered, once per dial_fresh_after at
            // most: a peer whose relayed address changed (its relay
            // restarted) publishes the new one a moment after the old one
            // stopped answering.
            for (;;) {
                const auto next =
                    std::min(deadline, std::chrono::steady_clock::now() + proto::limits::dial_fresh_after);
                race->cv.wait_until(lock, next,
                                    [&] { return race->won || (race->running == 0 && !race->discovering); });
                if (race->won || (race->running == 0 && !race->discovering) ||
                    std::chrono::steady_clock::now() >= deadline)
                    break;
                if (bare || race->discovering) continue;
                lock.unlock();
                look();
                lock.lock();
            }
        }
        race->over = true;
        if (race->won) return std::move(*race->won);
        const bool timed_out = race->running > 0 || race->discovering;
        auto cancels = std::move(race->cancels);
        auto error = race->first_error;
        lock.unlock();
        for (const auto& cancel : cancels)
            cancel();
        if (timed_out || !error) return std::unexpected(std::string("connect timed out"));
        return std::unexpected(std::move(*error));
    }

    std::string own_hex() const { return proto::public_key_hex(*public_key); }

    // Whether a direct connection to `node_hex` was heard from within reuse_heard_within.
    bool direct_live(const std::string& node_hex) const {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(shared->conns_mu);
        for (const auto& [id, row] : shared->conns) {
            if (!row.conn || row.node != node_hex || quic::connection_relayed(*row.conn)) continue;
            if (const auto heard = row.conn->heard_at(); heard && now - *heard <= reuse_heard_within) return true;
        }
        return false;
    }

    // Registers the two ends of an in-process stream on the loopback row: the
    // peer end first (listed like a stream a peer opened), then the opening end.
    LoopbackStreams open_loopback(std::uint64_t conn_id, const std::string& node, bool conn_bound) {
        auto pair = loopback_pair_new();
        LoopbackStreams ids;
        ids.inbound = register_stream(*shared, conn_id, node, pair.b_send, LoopbackRecv(pair.a_send), false, false);
        ids.outbound =
            register_stream(*shared, conn_id, node, pair.a_send, LoopbackRecv(pair.b_send), true, conn_bound);
        return ids;
    }

    // The address as the status shows it, made again only when the address
    // changed: its text is written and read back to make it, for each poll.
    proto::Json addr_json(const quic::EndpointAddr& addr) {
        std::lock_guard lock(status_addr_mu);
        if (!status_addr || *status_addr != addr) {
            status_addr_doc = proto::endpoint_addr_to_json(addr);
            status_addr = addr;
        }
        return status_addr_doc;
    }

    std::atomic<std::uint64_t> op_bound_ms{quic_op_bound_default_ms};
    std::mutex status_addr_mu;
    std::optional<quic::EndpointAddr> status_addr;
    proto::Json status_addr_doc;
    mutable std::mutex dial_memo_mu;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> dial_memo;
    mutable std::mutex open_memo_mu;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> open_memo;
    std::mutex loopback_mu;
    std::optional<std::uint64_t> loopback_conn;
    // Serialises tunnel pairs; guards no data.
    std::mutex tunnel_gate;
};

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
    }
    if (auto relay = quic::endpoint_relay_state(impl_->endpoint); relay != "none") r.relay = std::move(relay);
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
    }
    watch_refusals(impl_->shared, context.hooks ? &*context.hooks : nullptr);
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

std::expected<Registered, std::string> NetHost::quic_connect(quic::EndpointAddr target, ProofPhase phase) {
    return quic_connect(std::move(target), std::move(phase),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(quic_op_bound_ms()));
}

std::expected<Registered, std::string> NetHost::quic_connect(quic::EndpointAddr target, ProofPhase phase,
                                                             std::chrono::steady_clock::time_point deadline) {
    const auto ctx = impl_->context();
    phase.set("quic-connect");
    auto conn = impl_->connect_fresh(std::move(target), std::string(alpn_net), deadline);
    if (!conn) {
        std::string lower = conn.error();
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("alpn") != std::string::npos) phase.set("alpn");
        return std::unexpected(lower);
    }
    if (!ctx.subnet_source) return register_conn(impl_->shared, *conn, {});
    // The peer's verdict may be a refusal though ours admits it: it then
    // closes the connection instead of sending its roster.
    ConnEnd ended(*conn);
    // The exchange ends itself at its own bound, here never past the deadline.
    auto proven = std::make_shared<std::promise<ProofResult>>();
    auto future = proven->get_future();
    seed_proof_exchange(*conn, *impl_->public_key, ProofRole::Dialer, ctx.subnet_source(), ctx.hooks,
                        proto::endpoint_addr_to_json(local_addr()), phase,
                        [proven](ProofResult r) { proven->set_value(std::move(r)); },
                        std::min(time_left(deadline), proto::limits::seed_proof_time));
    auto result = future.get();
    if (!result || refused_by_acceptor(*conn, ended)) {
        conn->close(0, proof_refused_reason);
        if (!result && std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("seed-proof timed out"));
        return std::unexpected(std::string(seed_proof_refused_text));
    }
    ended.cancel();
    return register_conn(impl_->shared, *conn, outcome_of(*result));
}

std::optional<Registered> NetHost::live_conn(std::string_view node_hex) const {
    const auto now = std::chrono::steady_clock::now();
    std::optional<Registered> best;
    std::chrono::steady_clock::time_point best_heard{};
    std::lock_guard lock(impl_->shared->conns_mu);
    bool best_direct = false;
    for (const auto& [id, row] : impl_->shared->conns) {
        if (!row.conn || row.node != node_hex) continue;
        const auto heard = row.conn->heard_at();
        if (!heard || now - *heard > reuse_heard_within) continue;
        // A direct path, once there is one, carries the traffic rather than
        // the relay (cheaper, and the relay's bytes are someone's).
        const bool direct = !quic::connection_relayed(*row.conn);
        if (!best || (direct && !best_direct) || (direct == best_direct && *heard > best_heard)) {
            best = Registered{id, row.node};
            best_heard = *heard;
            best_direct = direct;
        }
    }
    return best;
}

bool NetHost::direct_conn(std::string_view node_hex) const {
    return impl_->direct_live(std::string(node_hex));
}

std::expected<Registered, std::string> NetHost::dial_reusing(quic::EndpointAddr target) {
    // Every handshake costs round trips and a connection held for good: a
    // peer already connected is reached on what is there.
    // One the roster no longer admits is closed rather than reused: the fresh
    // dial then meets the gate as the peer stands now.
    if (auto live = live_conn(proto::public_key_hex(target.id));
        live && !impl_->shared->close_if_refused(live->conn_id, live->node_hex))
        return *live;
    return dial(std::move(target));
}

std::expected<Registered, std::string> NetHost::dial(quic::EndpointAddr target) {
    return run_bounded<Registered>(quic_op_bound_ms(), [&](Deadline deadline) -> std::expected<Registered, std::string> {
        // Waiting for a permit counts against the bound.
        if (!impl_->permits.try_acquire_until(deadline))
            return std::unexpected(std::string("no dial permit within the bound"));
        struct Permit {
            NetHostImpl& impl;
            ~Permit() { impl.permits.release(); }
        } permit{*impl_};
        return quic_connect(std::move(target), proof_phase_new(), deadline);
    });
}

void NetHost::dial_submit(quic::EndpointAddr target, std::string node_hex, std::function<void()> first) {
    const auto ms = quic_op_bound_ms();
    auto remote = proto::endpoint_addr_to_json(target);
    auto task = [impl = impl_, target = std::move(target), node_hex, remote, ms, first]() mutable {
        sys::set_thread_name("dial-submit");
        if (first) first();
        struct Counted {
            NetHostImpl& impl;
            explicit Counted(NetHostImpl& i) : impl(i) { impl.active_dials.fetch_add(1); }
            ~Counted() { impl.active_dials.fetch_sub(1); }
        } counted(*impl);
        auto phase = proof_phase_new();
        // The wait for a permit has no bound; the connect's starts with the permit.
        impl->permits.acquire();
        struct Permit {
            NetHostImpl& impl;
            ~Permit() { impl.permits.release(); }
        } permit{*impl};
        NetHost host(impl);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto dialed = host.quic_connect(std::move(target), phase, deadline);
        if (dialed) {
            failed_addr_forget(remote);
            return;
        }
        const auto error = std::chrono::steady_clock::now() >= deadline
                               ? fmt::format("submit-dial exceeded the {} bound (peer unresponsive)", bound_text(ms))
                               : dialed.error();
        failed_addr_record(node_hex, remote);
        impl->shared->presence.publish_dial_failed(node_hex, phase.get(), error, remote);
    };
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
        if (first) first();
        failed_addr_record(node_hex, remote);
        impl_->shared->presence.publish_dial_failed(node_hex, "quic-connect",
                                                    fmt::format("cannot start the dial: {}", e.what()), remote);
    }
}

Registered NetHost::dial_loopback() {
    std::lock_guard loopback(impl_->loopback_mu);
    const auto own = impl_->own_hex();
    if (impl_->loopback_conn) return Registered{*impl_->loopback_conn, own};
    const auto id = impl_->shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(impl_->shared->conns_mu);
        impl_->shared->conns.emplace(id, ConnEntry{std::nullopt, own, {}});
    }
    impl_->loopback_conn = id;
    return Registered{id, own};
}

std::optional<std::string> NetHost::conn_lookup(std::uint64_t conn_id) const {
    std::lock_guard lock(impl_->shared->conns_mu);
    auto it = impl_->shared->conns.find(conn_id);
    if (it == impl_->shared->conns.end()) return std::nullopt;
    return it->second.node;
}

std::optional<nlohmann::ordered_json> NetHost::conn_remote_addr(std::uint64_t conn_id) const {
    std::optional<quic::Connection> conn;
    {
        std::lock_guard lock(impl_->shared->conns_mu);
        auto it = impl_->shared->conns.find(conn_id);
        if (it == impl_->shared->conns.end()) return std::nullopt;
        conn = it->second.conn;
    }
    if (!conn) return std::nullopt;
    auto addr = remote_addr_json(*conn);
    if (addr.is_null()) return std::nullopt;
    return addr;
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

std::expected<std::uint64_t, std::string> NetHost::stream_open(std::uint64_t conn_id, bool conn_bound) {
    std::optional<ConnEntry> row;
    {
        std::lock_guard lock(impl_->shared->conns_mu);
        if (auto it = impl_->shared->conns.find(conn_id); it != impl_->shared->conns.end()) row = it->second;
    }
    if (!row) return std::unexpected(fmt::format("no such conn {}", conn_id));
    if (!row->conn) return impl_->open_loopback(conn_id, row->node, conn_bound).outbound;
    if (impl_->shared->close_if_refused(conn_id, row->node))
        return std::unexpected(std::string(refused_member_text));
    return run_bounded<std::uint64_t>(
        quic_op_bound_ms(), [&](Deadline deadline) -> std::expected<std::uint64_t, std::string> {
            auto got = std::make_shared<std::promise<std::expected<quic::BiStream, quic::StreamError>>>();
            auto future = got->get_future();
            auto cancel = row->conn->open_bi(
                [got](std::expected<quic::BiStream, quic::StreamError> r) { got->set_value(std::move(r)); });
            if (future.wait_until(deadline) != std::future_status::ready) {
                cancel();
                (void)future.get();
                return std::unexpected(std::string("stream open timed out"));
            }
            auto bi = future.get();
            if (!bi) return std::unexpected(bi.error().text());
            return register_stream(*impl_->shared, conn_id, row->node, std::move(bi->send), std::move(bi->recv),
                                   true, conn_bound);
        });
}

std::expected<LoopbackStreams, std::string> NetHost::stream_open_loopback(bool conn_bound) {
    const auto row = dial_loopback();
    return impl_->open_loopback(row.conn_id, row.node_hex, conn_bound);
}

std::expected<void, std::string> NetHost::stream_send(std::uint64_t stream_id, std::string_view bytes,
                                                      bool fin) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::unexpected(fmt::format("no such stream {}", stream_id));
    {
        std::lock_guard lock(entry->ring->mu);
        if (entry->ring->lease_cancel->load(std::memory_order_acquire))
            return std::unexpected(
                fmt::format("stream {} lease canceled (subscriber poisoned) — serve leg terminated", stream_id));
    }
    const std::string copy(bytes);
    return run_bounded<void>(quic_op_bound_ms(), [&](Deadline deadline) -> std::expected<void, std::string> {
        std::unique_lock lock(entry->send_mu, std::defer_lock);
        if (!lock.try_lock_until(deadline)) return std::unexpected(std::string("stream send lock timed out"));
        if (!copy.empty())
            if (auto wrote = send_write_all(entry->send, copy, time_left(deadline)); !wrote) return wrote;
        if (fin) return send_finish(entry->send, time_left(deadline));
        return {};
    });
}

std::vector<vyn::wire::NetStreamInfo> NetHost::streams_list() const {
    std::vector<vyn::wire::NetStreamInfo> out;
    std::lock_guard lock(impl_->shared->streams_mu);
    for (const auto& [id, s] : impl_->shared->streams) {
        if (s->retired.load() || s->outbound) continue;
        std::lock_guard ring(s->ring->mu);
        out.push_back(vyn::wire::NetStreamInfo{
            .stream_id = id,
            .conn_id = s->conn_id,
            .remote_id_hex = s->node,
            .next_seq = s->ring->next_seq,
            .finished = s->ring->eof,
            .initiated_locally = s->outbound,
            .floor_seq = ring_oldest_seq(*s->ring),
            .lifetime = s->conn_bound ? vyn::wire::StreamLifetime::ConnectionBound
                                      : vyn::wire::StreamLifetime::Durable,
        });
    }
    return out;
}

vyn::wire::NetStreamsReply NetHost::streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const {
    auto& shared = *impl_->shared;
    std::uint64_t seen = 0;
    {
        std::unique_lock lock(shared.activity_mu);
        shared.activity_cv.wait_for(lock, wait, [&] { return shared.activity > after; });
        seen = shared.activity;
    }
    // Listed after the count was read: what came meanwhile is in the list,
    // and a wait for this count returns at once.
    return vyn::wire::NetStreamsReply{streams_list(), seen};
}

StreamOpener NetHost::stream_opener(std::uint64_t stream_id) const {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry || entry->retired.load()) return {};
    std::lock_guard lock(entry->ring->mu);
    if (entry->ring->first_line.state != FirstLineState::Complete) return {StreamOpener::State::NotYet, {}};
    return {StreamOpener::State::Ready, entry->ring->first_line.bytes};
}

bool NetHost::stream_retire(std::uint64_t stream_id) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return false;
    if (entry->retired.exchange(true)) return false;
    std::unique_ptr<SeatWriter> taken;
    {
        std::lock_guard lock(entry->ring->mu);
        entry->ring->chunks.clear();
        taken = std::move(entry->ring->subscriber);
    }
    taken.reset();
    // What was held is gone: a reader parked on a full bounded ring goes on.
    entry->room->signal();
    return true;
}

bool NetHost::stream_retire_terminal(std::uint64_t stream_id) {
    std::shared_ptr<StreamEntry> gone;
    {
        std::lock_guard lock(impl_->shared->streams_mu);
        auto it = impl_->shared->streams.find(stream_id);
        if (it == impl_->shared->streams.end()) return false;
        gone = std::move(it->second);
        impl_->shared->streams.erase(it);
    }
    const bool was_retired = gone->retired.exchange(true);
    std::unique_ptr<SeatWriter> taken;
    {
        std::lock_guard lock(gone->ring->mu);
        taken = std::move(gone->ring->subscriber);
    }
    taken.reset();
    // Nobody can drain a stream out of the table: a parked reader ends.
    gone->room->close();
    return !was_retired;
}

std::expected<std::uint64_t, std::string> NetHost::stream_subscribe(std::uint64_t stream_id,
                                                                    std::shared_ptr<SeatConn> conn,
                                                                    std::uint64_t from_seq) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::unexpected(fmt::format("no such stream {}", stream_id));
    std::lock_guard lock(entry->ring->mu);
    return stream_attach(*entry->ring, std::move(conn), from_seq);
}

bool NetHost::stream_unsubscribe(std::uint64_t stream_id, SeatConn& conn) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return false;
    std::unique_ptr<SeatWriter> taken;
    {
        std::lock_guard lock(entry->ring->mu);
        taken = stream_take_if(*entry->ring, conn);
    }
    if (!taken) return false;
    conn.lifecycle_event("stream-sub-release", fmt::format("stream={}", stream_id));
    taken.reset();
    return true;
}

void NetHost::stream_release(std::uint64_t stream_id, std::uint64_t conn_identity) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return;
    std::unique_ptr<SeatWriter> dropped;
    std::lock_guard lock(entry->ring->mu);
    if (entry->ring->subscriber && entry->ring->subscriber->conn().identity() == conn_identity)
        dropped = std::move(entry->ring->subscriber);
}

std::optional<std::pair<std::string, bool>> NetHost::stream_drain(std::uint64_t stream_id,
                                                                  std::optional<std::size_t> max_bytes) {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::nullopt;
    std::pair<std::string, bool> got;
    {
        std::lock_guard lock(entry->ring->mu);
        got = max_bytes ? ring_drain_capped(*entry->ring, *max_bytes) : ring_drain(*entry->ring);
    }
    entry->room->signal();
    return got;
}

void NetHost::stream_set_bound(std::uint64_t stream_id, std::size_t chunks) {
    if (auto entry = impl_->shared->stream(stream_id)) {
        {
            std::lock_guard lock(entry->ring->mu);
            ring_set_bound(*entry->ring, chunks);
        }
        entry->room->signal();  // a larger bound may leave room at once
    }
}

std::optional<FirstLine> NetHost::stream_first_line(std::uint64_t stream_id) const {
    auto entry = impl_->shared->stream(stream_id);
    if (!entry) return std::nullopt;
    std::lock_guard lock(entry->ring->mu);
    return entry->ring->first_line;
}

std::expected<LoopbackStreams, std::string> NetHost::tunnel_pair() {
    std::lock_guard gate(impl_->tunnel_gate);
    const auto row = dial_loopback();
    // The open reports both of its ends, so a plain loopback open running
    // meanwhile never hands this pair a peer end that is not its own.
    auto ids = impl_->open_loopback(row.conn_id, row.node_hex, false);
    if (!conn_inbound_streams(row.conn_id).contains(ids.inbound))
        return std::unexpected(std::string("loopback peer row not registered"));
    return ids;
}

std::set<std::uint64_t> NetHost::conn_inbound_streams(std::uint64_t conn_id) const {
    std::set<std::uint64_t> ids;
    std::lock_guard lock(impl_->shared->streams_mu);
    for (const auto& [id, s] : impl_->shared->streams)
        if (s->conn_id == conn_id && !s->outbound) ids.insert(id);
    return ids;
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
std::size_t NetHost::conn_count() const {
    std::lock_guard lock(impl_->shared->conns_mu);
    return impl_->shared->conns.size();
}
std::pair<std::size_t, std::size_t> NetHost::stream_counts() const {
    std::lock_guard lock(impl_->shared->streams_mu);
    std::size_t seats = 0;
    for (const auto& [id, s] : impl_->shared->streams) {
        std::lock_guard ring(s->ring->mu);
        if (s->ring->subscriber) ++seats;
    }
    return {impl_->shared->streams.size(), seats};
}

std::size_t NetHost::stream_count() const {
    std::lock_guard lock(impl_->shared->streams_mu);
    return impl_->shared->streams.size();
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
    watch_refusals(impl->shared, impl->ctx.hooks ? &*impl->ctx.hooks : nullptr);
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
                NetHost(impl).dial_submit(std::move(m.peer), std::move(hex), std::exchange(tell, {}));
        }
        // Only other protocols' connections moved: a thread of its own then.
        if (tell) try {
                std::thread(std::move(tell)).detach();
            } catch (const std::system_error&) {
                // The next advertise round tells the address all the same.
            }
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
