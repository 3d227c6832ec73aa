#pragma once
// The peer network host: the node's QUIC endpoint on a runtime of its own, the
// admission of connections (routed by protocol; the main protocol's through
// the seed-possession gate), the connection and stream tables, the presence
// hub, and the dial that registers a connection the same way as an accepted
// one. The broker reaches it through an adapter of the daemon.
//
// Threads: "vyn-broker-net" (2) runs the endpoint, admission, every
// connection's close watcher and stream acceptor, the QUIC stream readers and
// the 25 ms liveness ticker; "vyn-meet" (2) runs only the meet responder; a
// loopback stream's reader has a thread of its own. The blocking calls below
// (dials, sends, opens) must never run on a thread of the host's runtimes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vyn/net/host/pairing_threads.hpp"
#include "vyn/net/host/seat.hpp"
#include "vyn/net/host/stream_ring.hpp"
#include "vyn/net/pairing/rate_limit.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/families.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/wire/pair_join.hpp"

namespace vyn::wire {
struct NetStatusReply;
struct NetStreamInfo;
struct NetStreamsReply;
}  // namespace vyn::wire

namespace vyn::net::host {

inline constexpr std::string_view alpn_net = "vyn-core/net/0";
inline constexpr std::string_view alpn_pair = "vyn-core/pair/0";
// At most this many dials connect at once; the others wait for a permit.
inline constexpr std::ptrdiff_t dial_permits = 24;
// At most this many background dials (dial_submit) connect at once, on
// threads of their own beside the permits: a send's dial never waits behind
// them.
inline constexpr std::size_t background_dial_workers = 16;
// How long a canary reading waits for the runtime to run its probe.
inline constexpr std::chrono::milliseconds canary_probe_wait{25};
// A dial reuses a connection to the peer heard from within this long (a
// quiet live one hears the keep-alive's answer every 15 s); past it, or
// without one, it connects afresh.
inline constexpr std::chrono::seconds reuse_heard_within{20};

// Which paths a dial races. `usual`: the relayed addresses only while no
// direct connection to the peer is live. `direct_only`: the target's direct
// addresses alone, none looked up or stored beside them (a punch).
// `relays_too`: the relayed ones whatever else is up (the dial that replaces
// connections our own move left dead, which still look live for a moment).
enum class DialPaths { usual, direct_only, relays_too };
// How long a dial straight to a peer that reached us through the relay may
// take: the peer's NAT keeps the mapping its dial opened for about 30 s.
inline constexpr std::chrono::seconds punch_bound{10};
// The bound of every QUIC operation the broker drives (connect, open, send),
// unless VYN_QUIC_OP_BOUND_MS says otherwise.
inline constexpr std::uint64_t quic_op_bound_default_ms = 10'000;

// A bound as its messages write it: "10s", "1.5s", "250ms".
std::string bound_text(std::uint64_t ms);
// "broker QUIC op exceeded the {} bound (peer unresponsive) — failing as an ordinary per-peer error"
std::string quic_op_bound_message(std::uint64_t ms);

// The seed-proof gate's inputs, present from the start so that no connection
// is ever admitted before they are.
struct SeedProofContext {
    SeedSource subnet_source;  // empty: the gate is skipped
    std::optional<SeedProofHooks> hooks;
};

// The member side's rate limit: one per host, behind the mutex that
// serialises member ceremonies. `gate` is the pairing gate: taken without
// waiting by the one connection whose ceremony runs, and released from
// whichever thread ends it (a mutex may not be), it guards `limit`. The
// ceremonies run on `threads`, which the host joins before its runtimes stop.
struct PairingLimiter {
    std::mutex mu;
    PairingRateLimit limit;
    std::atomic<bool> gate{false};
    PairingThreads threads;
};

// What the meet responder starts with: the host's meet runtime, the node's
// endpoint and the main bind's choices, which every meet endpoint follows.
struct MeetResponderStart {
    asio::io_context& meet_runtime;
    quic::Endpoint endpoint;
    quic::RelayChoice relay;
    quic::BindMode bind_mode;
    bool no_local_discovery = false;
    std::optional<quic::NetSettings> settings;  // none: from the environment
};

// Where the pairing member side and the meet responder plug in. Without the
// member side, a pairing connection is closed at once; it is never
// registered either way. Both run on a runtime thread and must not block it,
// and nothing they keep may outlive the host (its runtimes own the connections):
// the member side runs what takes longer on the limiter's threads.
// The meet responder's start returns its stop, which the host calls (off its
// runtimes) before anything of it goes; the stop returns once the responder
// has ended.
struct NetHostPlugins {
    std::function<void(quic::Connection conn, const proto::NodePublicKey& own_key,
                       std::shared_ptr<PairingLimiter> limiter)>
        pair_member;
    std::function<std::function<void()>(const MeetResponderStart& start)> meet_responder;
    // The joiner's join, blocking its caller (never a runtime thread). Without
    // it, a join answers that pairing is not available.
    std::function<std::expected<std::string, ::vyn::wire::PairJoinError>(
        quic::Endpoint endpoint, std::string subnet, std::string code, std::optional<quic::EndpointAddr> responder)>
        pair_join;
};

// The meet responder as the daemon's hosts run it: the subnets of the store
// that are not detached, the ceremony clock, lines on standard error.
std::function<std::function<void()>(const MeetResponderStart& start)> meet_responder_hook();

struct NetHostConfig {
    quic::RelayChoice relay_choice = quic::RelayChoice::disabled();
    proto::NodeSigningKey secret_key;
    SeedProofContext seed_proof;
    quic::BindMode bind_mode = quic::BindMode::any();
    bool no_local_discovery = false;
    NetHostPlugins plugins;
    // The bind's settings (lookup bootstrap nodes, ...); none: from the environment.
    std::optional<quic::NetSettings> settings;
    // The port to bind again where it is free (the node's last one).
    std::optional<std::uint16_t> preferred_port = std::nullopt;
    // Called (on the network runtime, so it must not block) when the
    // machine's addresses changed under live connections: the host dials
    // their peers again itself; this tells the rest of the node, which
    // advertises the new address.
    std::function<void()> on_local_move = {};
    // Where the node's store says a peer is now (its recorded address, its
    // registry entry's): asked, besides discovery, when a dial failed or
    // stayed silent past limits::dial_fresh_after. Runs on the dialling
    // thread, which may block; none: discovery alone.
    std::function<std::vector<quic::EndpointAddr>(const proto::NodePublicKey&)> peer_addr_sources = {};
};

// The ring capacity: VYN_STREAM_RING_CHUNKS when it is a whole decimal number
// above 0, else 4096.
std::size_t stream_ring_chunks();

// The connection a dial or an admission registered: its id and the peer's
// node id (from the handshake, never from anything the peer sent).
struct Registered {
    std::uint64_t conn_id = 0;
    std::string node_hex;
};

// The two stream ids of a stream a node opens to itself: the side it opened
// and the side it receives as if from a peer.
struct LoopbackStreams {
    std::uint64_t outbound = 0;
    std::uint64_t inbound = 0;
};

// The memos of journaled requests: which connection a dial, or which stream
// an open, produced, by the request's minter (a byte) and op id.
enum class OpMemo { Dial, Open };

// A stream's opening line as the opener request sees it.
struct StreamOpener {
    enum class State { Unavailable, NotYet, Ready } state = State::Unavailable;
    std::string bytes;
};

class NetHostImpl;

class NetHost {
  public:
    explicit NetHost(std::shared_ptr<NetHostImpl> impl);
    ~NetHost();
    NetHost(const NetHost&) = delete;
    NetHost& operator=(const NetHost&) = delete;

    vyn::wire::NetStatusReply status() const;
    std::optional<std::uint16_t> bound_port() const;
    quic::EndpointAddr local_addr() const;
    std::string node_id_hex() const;
    // The daemon stops: the endpoint closes now (its connections end, and the
    // relay's allocation is given back) rather than with the process, which
    // may go before the host's last holder lets go. Returns once the close
    // has run, or after two seconds.
    void leave();
    // Later connections and dials are judged with this context.
    void set_seed_proof_context(SeedProofContext context);

    // The bound of the broker's QUIC operations, read afresh by each.
    std::uint64_t quic_op_bound_ms() const;
    void set_quic_op_bound_ms(std::uint64_t ms);

    // Dials `target` under the main protocol, runs the gate as the dialer and
    // registers the connection, all before `deadline`. `phase` shows how far a
    // failed attempt got. Takes no dial permit. `paths` (see DialPaths).
    std::expected<Registered, std::string> quic_connect(quic::EndpointAddr target, ProofPhase phase,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        DialPaths paths = DialPaths::usual);
    std::expected<Registered, std::string> quic_connect(quic::EndpointAddr target, ProofPhase phase);
    // A dial for a broker request: a permit and the connect, both within the
    // bound (or before `deadline`, which a caller sets no later than it).
    std::expected<Registered, std::string> dial(quic::EndpointAddr target);
    std::expected<Registered, std::string> dial(quic::EndpointAddr target,
                                                std::chrono::steady_clock::time_point deadline);
    // The live connection to the peer heard from last (within
    // reuse_heard_within), else `dial`. Its caller must try afresh when the
    // connection proves dead, since the peer may have gone since it was heard.
    // A wait for a dial already out and the dial after it share the one bound.
    std::expected<Registered, std::string> dial_reusing(quic::EndpointAddr target);
    std::expected<Registered, std::string> dial_reusing(quic::EndpointAddr target,
                                                        std::chrono::steady_clock::time_point deadline);
    // The live connection to `node_hex`: a direct one before a relayed one,
    // then the one heard from last, within reuse_heard_within.
    std::optional<Registered> live_conn(std::string_view node_hex) const;
    // Whether a direct connection to `node_hex` was heard from within reuse_heard_within.
    bool direct_conn(std::string_view node_hex) const;
    // The same in the background: returns at once; a failure is recorded in the
    // failed-address registry and published as "dial-failed". `first` runs
    // on the dial's own thread before it dials (work that may block, asked
    // for from where nothing may). A peer already queued is dialled once, at
    // the newest address; one being dialled is queued to be dialled after.
    // Past limits::background_dials_queued peers waiting, the dial is not
    // made and its failure is published.
    void dial_submit(quic::EndpointAddr target, std::string node_hex, std::function<void()> first = {});
    // The same after this node's own address moved: the peer's stored
    // relayed addresses race the direct one from the start, since a NAT on
    // our side may map the new address anew, and the peer's NAT then lets
    // nothing of ours in until the peer hears where we are now.
    void dial_submit_moved(quic::EndpointAddr target, std::string node_hex, std::function<void()> first = {});
    // The same for a caller that learns connections only from "connected"
    // events (the peer pump): a dial still out to the peer is waited for, and
    // a live connection to it, made by that dial or by anyone before the
    // caller listened, is published as "connected" again instead of dialled
    // afresh. Not for a dial after a move, whose old connections are dead.
    void dial_submit_joining(quic::EndpointAddr target, std::string node_hex);
    // The row through which this node talks to itself, made on first use.
    Registered dial_loopback();
    std::optional<std::string> conn_lookup(std::uint64_t conn_id) const;
    std::optional<nlohmann::ordered_json> conn_remote_addr(std::uint64_t conn_id) const;
    std::optional<std::uint64_t> memo_get(OpMemo memo, std::uint8_t origin, std::uint64_t op_id) const;
    void memo_put(OpMemo memo, std::uint8_t origin, std::uint64_t op_id, std::uint64_t id);

    // Opens a stream on a registered connection (on the loopback row, a pair of
    // ends joined in process) and answers the opening end.
    std::expected<std::uint64_t, std::string> stream_open(std::uint64_t conn_id, bool conn_bound);
    // A stream opened with `bytes` and its end written: the opening end, and
    // when the open went but the write did not, why. On a peer's connection
    // the open, the bytes and the end are one step of the network thread, done
    // once they are queued; the peer's answer on the stream is the receipt.
    struct OpenedSent {
        std::uint64_t stream_id = 0;
        std::optional<std::string> send_error;
    };
    std::expected<OpenedSent, std::string> stream_open_send(std::uint64_t conn_id, std::string_view bytes);
    // Both ends of a stream opened on the loopback row.
    std::expected<LoopbackStreams, std::string> stream_open_loopback(bool conn_bound);
    // Writes to a stream (all bytes, then the end when `fin`). Sends on one
    // stream never interleave; a stream whose subscriber was poisoned refuses.
    std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes, bool fin);
    // The streams the peer side opened and that are not retired.
    std::vector<vyn::wire::NetStreamInfo> streams_list() const;
    // The same once an inbound stream has brought its first chunk or its end
    // since the count `after` (or once `wait` has gone by), with the count.
    vyn::wire::NetStreamsReply streams_wait(std::uint64_t after, std::chrono::milliseconds wait) const;
    StreamOpener stream_opener(std::uint64_t stream_id) const;
    // Whether the peer's transport acknowledged every byte written on a
    // stream this side opened, and its end; none for a stream it does not
    // hold or that is no peer's (the loopback row).
    std::optional<bool> stream_end_acknowledged(std::uint64_t stream_id) const;
    // Marks the stream retired, drops its buffer and its subscriber; the row
    // stays. True when this call retired it.
    bool stream_retire(std::uint64_t stream_id);
    // Takes the stream out of the table; its reader ends with its reads. True
    // when it was not retired before.
    bool stream_retire_terminal(std::uint64_t stream_id);
    std::expected<std::uint64_t, std::string> stream_subscribe(std::uint64_t stream_id,
                                                               std::shared_ptr<SeatConn> conn,
                                                               std::uint64_t from_seq);
    // True when `conn`'s subscription was taken out ("stream-sub-release").
    bool stream_unsubscribe(std::uint64_t stream_id, SeatConn& conn);
    // The subscription of the broker connection `conn_identity` goes, silently.
    void stream_release(std::uint64_t stream_id, std::uint64_t conn_identity);
    // The chunks held (at most `max_bytes` of them when given, the rest stays)
    // and whether the stream has ended with nothing left; room is signalled.
    std::optional<std::pair<std::string, bool>> stream_drain(std::uint64_t stream_id,
                                                             std::optional<std::size_t> max_bytes = {});
    void stream_set_bound(std::uint64_t stream_id, std::size_t chunks);
    std::optional<FirstLine> stream_first_line(std::uint64_t stream_id) const;
    // A loopback stream for a tunnel: (opening end, peer end).
    std::expected<LoopbackStreams, std::string> tunnel_pair();
    std::set<std::uint64_t> conn_inbound_streams(std::uint64_t conn_id) const;
    std::expected<std::uint64_t, std::string> presence_subscribe(std::shared_ptr<SeatConn> conn,
                                                                 std::uint64_t from_seq);
    void presence_release(std::uint64_t conn_identity);

    // 0 when the runtime runs a probe within canary_probe_wait; else how long
    // the oldest unrun probe has waited.
    std::uint64_t canary_age_ms() const;
    std::uint64_t active_dial_tasks() const;
    PresenceHub& presence() const;
    std::size_t conn_count() const;
    std::size_t stream_count() const;
    // (rows held, rows with a subscriber)
    std::pair<std::size_t, std::size_t> stream_counts() const;
    // Finds a member of `subnet` through the rendezvous (up to 75 s and a last
    // probe) on the host's runtime, blocking the caller: the member's main
    // endpoint address, or the join error (no seed holder) to answer with.
    std::expected<quic::EndpointAddr, ::vyn::wire::PairJoinError> pair_meet(std::string subnet, bool verbose);
    // Joins `subnet` with the typed code, to `responder` when given, else
    // through the rendezvous; blocks the caller until the join has ended.
    std::expected<std::string, ::vyn::wire::PairJoinError> pair_join(std::string subnet, std::string code,
                                                                    std::optional<quic::EndpointAddr> responder);
    // Dials under any protocol without the gate or a row (for tests of the router).
    std::expected<quic::Connection, std::string> connect_raw(quic::EndpointAddr target, std::string alpn);

  private:
    void dial_queue(quic::EndpointAddr target, std::string node_hex, std::function<void()> first, bool stored_relays);
    std::shared_ptr<NetHostImpl> impl_;
};

std::expected<std::shared_ptr<NetHost>, std::string> net_host_start(NetHostConfig config);

// Endpoint addresses as the peer wire and the status reply serialise them:
// the elements of "addrs" in order (none when absent or not an array), the
// first of them, and the "Relay" text of one entry.
std::vector<nlohmann::ordered_json> addrs_of(const nlohmann::ordered_json& value);
std::optional<nlohmann::ordered_json> first_addr(const nlohmann::ordered_json& value);
std::optional<std::string> relay_of(const nlohmann::ordered_json& entry);

}  // namespace vyn::net::host
