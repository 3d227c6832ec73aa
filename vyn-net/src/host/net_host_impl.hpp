#pragma once
// The inside of the net host, shared by the units that make it up: the
// connection table and its dials (conn_table.cpp), the stream table
// (stream_table.cpp), the readers that fill the streams' rings
// (stream_reader.cpp), and the host's start and status (net_host.cpp).

#include <fmt/format.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyn/net/host/net_host.hpp"
#include "vyn/net/host/stream_halves.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::net::host {

class LoopbackFeed;

// Why a connection the roster no longer admits ends, on both sides.
inline constexpr std::string_view refused_member_text = "the peer is no longer a member of any subnet this connection proved";
// The close of a connection whose membership proof admitted the peer in no subnet.
inline constexpr std::string_view proof_refused_reason = "seed-proof failed";

struct StreamEntry {
    std::uint64_t conn_id = 0;
    std::string node;
    std::timed_mutex send_mu;
    SendHalf send;
    std::shared_ptr<StreamRing> ring;
    std::shared_ptr<RoomSignal> room;
    bool outbound = false;
    std::atomic<bool> retired{false};
    // This side ended its sending half: whatever the peer asked on it is answered.
    std::atomic<bool> answered{false};
    bool conn_bound = false;
    // The reading end goes with the row: a loopback writer is told, a QUIC
    // peer is asked to stop sending.
    std::shared_ptr<quic::RecvStream> quic_recv;
    std::shared_ptr<LoopbackFeed> feed;
};

// The loopback row has no connection.
struct ConnEntry {
    std::optional<quic::Connection> conn;
    std::string node;
    ProofOutcome proof;
    // The roster stopped admitting the peer: the connection takes nothing
    // new and closes once its owed answers are out.
    bool ending = false;
};

struct NetShared : std::enable_shared_from_this<NetShared> {
    std::atomic<std::uint64_t> next_conn_id{1};
    std::mutex conns_mu;
    std::unordered_map<std::uint64_t, ConnEntry> conns;
    // Under conns_mu: the peers whose connection ended with their goodbye
    // (their endpoint closed as they stopped), until they connect again.
    std::set<std::string, std::less<>> departed;
    // Under conns_mu: the peers whose last background dial failed, until they
    // connect again (the status view shows them offline, not being dialled).
    std::set<std::string, std::less<>> unanswered;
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
    // The hooks' note of a peer's verdict on this node (note_refused_by).
    std::function<void(std::string_view peer_hex, bool refused)> refusal_note;

    // The hooks' note of a peer's goodbye (note_departed), under classify_mu.
    std::function<void(std::string_view peer_hex, bool departed)> departed_note;

    // The hooks' note of a peer known offline (note_offline), under classify_mu.
    std::function<void(std::string_view peer_hex, bool offline)> offline_note;

    // Asks for a punch to a peer left on a relayed connection alone (set
    // once at the start, before any connection is registered).
    std::function<void(const proto::NodePublicKey& peer)> punch_peer;

    void note_offline(std::string_view node, bool offline) {
        std::function<void(std::string_view, bool)> note;
        {
            std::lock_guard lock(classify_mu);
            note = offline_note;
        }
        if (note) note(node, offline);
    }

    void note_departed(std::string_view node, bool gone) {
        std::function<void(std::string_view, bool)> note;
        {
            std::lock_guard lock(classify_mu);
            note = departed_note;
        }
        if (note) note(node, gone);
    }

    void note_refusal(std::string_view node, bool refused) {
        std::function<void(std::string_view, bool)> note;
        {
            std::lock_guard lock(classify_mu);
            note = refusal_note;
        }
        if (note) note(node, refused);
    }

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

    // Ends the connection `conn_id` when the roster no longer admits its
    // peer; true when it did. Nothing new is taken on it from then on; the
    // close reaches the peer, which then drops the connection too instead of
    // sending on it, once what it asked before is answered (`end_refused`).
    bool close_if_refused(std::uint64_t conn_id, std::string_view node) {
        if (!peer_now_refused(conn_id, node)) return false;
        end_refused(conn_id);
        return true;
    }

    // A request the peer sent whole while it was still admitted may be
    // delivered already: its answer goes out before the close, or the peer
    // would report refused what was taken. The close waits for those answers,
    // at most `limits::refused_answer_wait`; a connection owing none closes at once.
    void end_refused(std::uint64_t conn_id);
    // An answer went out whole on a stream of `conn_id`: the connection, if
    // it was waiting on it to close, closes now.
    void answered(std::uint64_t conn_id);
    bool answers_owed(std::uint64_t conn_id) const;
    void close_conn(std::uint64_t conn_id);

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

inline std::chrono::milliseconds time_left(Deadline deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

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
        // A seed-proof exchange the stop cut short may still be in a hook on
        // the proof pool, whose answer then goes back to this context.
        seed_proof_pool_calls_wait(io);
    }
    asio::io_context io;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

class NetHostImpl {
  public:
    ~NetHostImpl();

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
    std::set<std::string> nudging;   // peers a nudge dial is out for (under punch_mu)
    // The dials a submission has out, by peer: a reusing dial that finds no
    // live connection to the peer waits for the one out (the daemon dials its
    // roster's peers as it starts) rather than racing it with one of its own.
    struct DialOut {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<Registered> got;
        // A joining submission's step once this dial ends (the newest one's):
        // run on the dial's thread, so that a caller who joins waits on no
        // thread of its own.
        std::function<void()> then;
    };
    std::mutex dials_out_mu;
    std::map<std::string, std::shared_ptr<DialOut>> dials_out;
    std::shared_ptr<DialOut> dial_out_begin(const std::string& node_hex);
    void dial_out_end(const std::string& node_hex, const std::shared_ptr<DialOut>& out,
                      std::optional<Registered> got);
    // What the dial out to `node_hex` made, waiting for it until `deadline`;
    // none when no dial is out, or it failed or has not ended by then.
    std::optional<Registered> dial_out_join(const std::string& node_hex,
                                            std::chrono::steady_clock::time_point deadline);
    // The background dials (dial_submit) waiting for a thread, by peer, and
    // the peers one is running for: a peer is queued once and dialled by one
    // at a time; at most background_dial_workers threads run them.
    struct QueuedDial {
        quic::EndpointAddr target;
        std::vector<std::function<void()>> firsts;
        // The peer's stored relayed addresses race from the start (a dial after our own move).
        bool stored_relays = false;
    };
    std::mutex dial_queue_mu;
    std::vector<std::string> dial_order;  // the queued peers, oldest first
    std::map<std::string, QueuedDial, std::less<>> dial_queued;
    std::set<std::string, std::less<>> dial_running;
    std::size_t dial_workers = 0;

    SeedProofContext context() const {
        std::lock_guard lock(ctx_mu);
        return ctx;
    }

    std::uint64_t canary_age();

    void accept_loop();

    void incoming_route(quic::Connection conn, SeedProofContext ctx, nlohmann::ordered_json own_addr);

    // A peer that reached us through the relay may be reachable straight:
    // its record names the address its NAT maps its socket to for every
    // destination, and its own dial sent a packet towards ours, so our
    // packets to that address now pass its NAT, and ours opens our mapping
    // for its answers. Dialled in the background, one at a time per peer, on
    // the record's direct addresses only; a failure leaves the relayed path
    // as it was, and says nothing (a NAT that maps each destination apart
    // never lets it through).
    void punch(const proto::NodePublicKey& id);
    // A direct connection to `id` left what we sent unanswered for a moment
    // (quic::Endpoint::on_stalled). The peer's NAT may have forgotten its
    // mapping and keep dropping what we send until the peer sends to us,
    // with nothing to tell it so. The peer is dialled through its relayed
    // addresses alone, in the background: the connection coming in has it
    // ask its direct connections to us at once (their pings open its NAT
    // again), and the one made here has ours asked, so a send left on one
    // the peer does not answer ends within a few probe times and goes again,
    // under its operation id, on a path that answers. A peer we know no
    // relayed address of, or one a nudge is out for already, is left be.
    void nudge(const proto::NodePublicKey& id);

    std::expected<quic::Connection, std::string> connect(quic::EndpointAddr target, std::string alpn,
                                                         std::chrono::steady_clock::time_point deadline);

    // A dial that may look again: the addresses given first; when they have
    // failed or stayed silent past limits::dial_fresh_after, once, every
    // address the node's sources name now that was not tried (the stored
    // records at once, discovery as it answers), raced with what still
    // runs. The first handshake wins; all within `deadline`. `paths`: see
    // DialPaths.
    std::expected<quic::Connection, std::string> connect_fresh(quic::EndpointAddr target, std::string alpn,
                                                               std::chrono::steady_clock::time_point deadline,
                                                               DialPaths paths = DialPaths::usual);

    std::string own_hex() const { return proto::public_key_hex(*public_key); }

    // Whether a direct connection to `node_hex` was heard from within reuse_heard_within.
    bool direct_live(const std::string& node_hex) const;

    // Registers the two ends of an in-process stream on the loopback row: the
    // peer end first (listed like a stream a peer opened), then the opening end.
    LoopbackStreams open_loopback(std::uint64_t conn_id, const std::string& node, bool conn_bound);

    // The address as the status shows it, made again only when the address
    // changed: its text is written and read back to make it, for each poll.
    nlohmann::ordered_json addr_json(const quic::EndpointAddr& addr);

    std::atomic<std::uint64_t> op_bound_ms{quic_op_bound_default_ms};
    std::mutex status_addr_mu;
    std::optional<quic::EndpointAddr> status_addr;
    nlohmann::ordered_json status_addr_doc;
    mutable std::mutex dial_memo_mu;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> dial_memo;
    mutable std::mutex open_memo_mu;
    std::map<std::pair<std::uint8_t, std::uint64_t>, std::uint64_t> open_memo;
    std::mutex loopback_mu;
    std::optional<std::uint64_t> loopback_conn;
    // Serialises tunnel pairs; guards no data.
    std::mutex tunnel_gate;
};

// A revocation landed here: each peer this host holds a connection to that
// is still admitted is dialled afresh, once, so that the new connection's
// roster exchange carries the tombstone to it now.
void push_revocation(const std::shared_ptr<NetHostImpl>& impl);

// Lists a new stream in the table and starts the reader that fills its ring.
std::uint64_t register_stream(NetShared& shared, std::uint64_t conn_id, std::string node, SendHalf send,
                              RecvHalf recv, bool outbound, bool conn_bound);

}  // namespace vyn::net::host
