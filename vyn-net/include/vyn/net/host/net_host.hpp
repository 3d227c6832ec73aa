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

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
}

namespace vyn::net::host {

inline constexpr std::string_view alpn_net = "vyn-core/net/0";
inline constexpr std::string_view alpn_pair = "vyn-core/pair/0";
// At most this many dials connect at once; the others wait for a permit.
inline constexpr std::ptrdiff_t dial_permits = 24;
inline constexpr std::chrono::milliseconds liveness_tick{25};
// The bound of every QUIC operation the broker drives (connect, open, send).
inline constexpr std::chrono::milliseconds quic_op_bound{10'000};

// The seed-proof gate's inputs, present from the start so that no connection
// is ever admitted before they are.
struct SeedProofContext {
    SeedSource subnet_source;  // empty: the gate is skipped
    std::optional<SeedProofHooks> hooks;
};

// The member side's rate limit: one per host, behind the mutex that
// serialises member ceremonies.
struct PairingLimiter {
    std::mutex mu;
    PairingRateLimit limit;
};

// What the meet responder starts with: the host's meet runtime, the node's
// endpoint and the main bind's choices, which every meet endpoint follows.
struct MeetResponderStart {
    asio::io_context& meet_runtime;
    quic::Endpoint endpoint;
    quic::RelayChoice relay;
    quic::BindMode bind_mode;
    bool no_local_discovery = false;
};

// Where the pairing member side and the meet responder plug in. Without the
// member side, a pairing connection is closed at once; it is never
// registered either way. Both run on a runtime thread and must not block it,
// and nothing they keep may outlive the host (its runtimes own the connections).
// The meet responder's start returns its stop, which the host calls (off its
// runtimes) before anything of it goes; the stop returns once the responder
// has ended.
struct NetHostPlugins {
    std::function<void(quic::Connection conn, const proto::NodePublicKey& own_key,
                       std::shared_ptr<PairingLimiter> limiter)>
        pair_member;
    std::function<std::function<void()>(const MeetResponderStart& start)> meet_responder;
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
    // Later connections and dials are judged with this context.
    void set_seed_proof_context(SeedProofContext context);

    // Dials `target` under the main protocol, runs the gate as the dialer and
    // registers the connection. `phase` shows how far a failed attempt got.
    std::expected<Registered, std::string> quic_connect(quic::EndpointAddr target, ProofPhase phase);
    // Opens a stream on a registered connection and registers it as outbound.
    std::expected<std::uint64_t, std::string> stream_open(std::uint64_t conn_id, bool conn_bound);
    // Registers both ends of a stream to this node itself.
    LoopbackStreams stream_open_loopback(bool conn_bound);
    // Writes to a stream (all bytes, then the end when `fin`). Sends on one
    // stream never interleave.
    std::expected<void, std::string> stream_send(std::uint64_t stream_id, std::string_view bytes, bool fin);
    // Takes the stream out of the table; its reader ends with its reads.
    void stream_retire(std::uint64_t stream_id);
    std::expected<std::uint64_t, std::string> stream_subscribe(std::uint64_t stream_id,
                                                               std::shared_ptr<SeatConn> conn,
                                                               std::uint64_t from_seq);
    // True when `conn`'s subscription was taken out ("stream-sub-release").
    bool stream_unsubscribe(std::uint64_t stream_id, SeatConn& conn);
    // The subscription of the broker connection `conn_identity` goes, silently.
    void stream_release(std::uint64_t stream_id, std::uint64_t conn_identity);
    // Every chunk held and whether the stream has ended; room is signalled.
    std::optional<std::pair<std::string, bool>> stream_drain(std::uint64_t stream_id);
    void stream_set_bound(std::uint64_t stream_id, std::size_t chunks);
    std::optional<FirstLine> stream_first_line(std::uint64_t stream_id) const;
    std::expected<std::uint64_t, std::string> presence_subscribe(std::shared_ptr<SeatConn> conn,
                                                                 std::uint64_t from_seq);
    void presence_release(std::uint64_t conn_identity);

    std::uint64_t canary_age_ms() const;
    std::uint64_t active_dial_tasks() const;
    PresenceHub& presence() const;
    std::size_t conn_count() const;
    std::size_t stream_count() const;
    // Finds a member of `subnet` through the rendezvous (up to 75 s and a last
    // probe) on the host's runtime, blocking the caller: the member's main
    // endpoint address, or the join error (no seed holder) to answer with.
    std::expected<quic::EndpointAddr, ::vyn::wire::PairJoinError> pair_meet(std::string subnet, bool verbose);
    // Dials under any protocol without the gate or a row (for tests of the router).
    std::expected<quic::Connection, std::string> connect_raw(quic::EndpointAddr target, std::string alpn);

  private:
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
