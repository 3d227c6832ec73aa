#pragma once
// The node's QUIC endpoint: UDP sockets, mutual TLS 1.3 on the node keys, and
// connections carrying bidirectional byte streams. Every peer proves its node
// key in the handshake: a dialler accepts only the id it dialled, and an
// accepting endpoint requires the client's certificate and takes its key as the
// connection's remote id. This header holds no Asio, QUIC or TLS library
// types; async.hpp turns the operations into Asio completion tokens.
//
// Threads: an endpoint runs on the io_context it is bound with; one strand
// owns its sockets, connections and streams. Every call may come from any
// thread. Handlers given here run on that strand, possibly in the middle of
// the endpoint's packet processing: they must be short and must not block.
// Calls they make back into the endpoint are queued behind that processing.
// (The adapters in async.hpp move completions to the caller's executor.)
//
// Lifetime: an Endpoint and a Connection are shared handles. The endpoint
// closes when its last handle goes (or on close()), ending its connections at
// once. A connection closes (code 0) when its last handle goes, its streams'
// handles included. Dropping a SendStream before finish() resets the stream;
// dropping a RecvStream before its end asks the peer to stop sending.
//
// Cancellation: every pending operation can be cancelled through the CancelOp
// it returns. It then completes at once as cancelled and leaves the connection
// and stream as they were: a cancelled read consumes nothing, a cancelled
// write has queued a prefix of its bytes, a cancelled accept loses nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/net/quic/error.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/net/quic/settings.hpp"
#include "vyn/proto/endpoint_addr.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/sys/net_if.hpp"
#include "vyn/sys/socket_addr.hpp"

namespace asio {
class io_context;
}

namespace vyn::net::discovery {
class Discovery;
}

namespace vyn::net::quic {

namespace detail {
class Cancellable;
struct StreamCore;
struct EndpointHandle;
struct ConnHandle;
struct Access;
}  // namespace detail

using Bytes = std::vector<std::uint8_t>;

// What one stream may hold written and unacknowledged before a write waits,
// and so the most an open with its data (Connection::open_bi_send) carries.
inline constexpr std::size_t open_send_bytes = 1'048'576;

template <class Result>
using Handler = std::move_only_function<void(Result)>;

// A peer as it is dialled: its node id and the socket addresses to try (and
// relay addresses, which no dial uses yet). The addresses are tried at once;
// the first handshake to finish wins. With none, the endpoint's discovery
// finds them first.
using EndpointAddr = proto::EndpointAddr;

// Deliberately broken identities, for the tests that show such a peer is
// turned away. Nothing outside tests sets one.
struct IdentityFault {
    enum class Kind {
        None,
        NoCertificate,       // present no certificate at all
        EcdsaCertificate,    // present a fresh ECDSA P-256 certificate instead of the node key's
        ForeignCertificate,  // present `foreign_certificate_der` while holding only our own key
    } kind = Kind::None;
    std::vector<std::uint8_t> foreign_certificate_der;
};

// Decides whether a client that proved this key may connect; empty admits all.
// Runs on the endpoint's strand during the handshake.
using ClientFilter = std::function<bool(const proto::NodePublicKey&)>;

// What an accepted connection says first, for the protocol the client chose
// (none: an empty greeting). It goes out with the server's handshake flight
// (0.5-RTT data), before the client has proven anything, so the client holds
// it as its own handshake completes: only bytes any stranger may see, such as
// a fresh nonce. At most limits::quic_greeting_bytes. Runs on the strand.
using Greeting = std::function<std::optional<Bytes>(std::string_view alpn)>;

struct EndpointConfig {
    proto::Key32 secret{};           // the node's Ed25519 secret (its 32-byte seed)
    std::vector<std::string> alpns;  // the protocols an accepted client may pick, in order (none: dial only)
    ClientFilter client_filter;      // refuses clients by id; empty admits every proven key
    Greeting greeting;               // sent to each client that takes greetings (TransportSettings)
    std::vector<sys::SocketAddr> local_addrs;  // one UDP socket each; port 0 lets the system pick
    // A socket given port 0 binds this port first where it is free (the
    // port of the node's last run, so peers that remember it reach us).
    std::optional<std::uint16_t> preferred_port = std::nullopt;
    // The stateless-reset tokens follow from the identity's secret, so the
    // next run of the same node can end what its peers still hold of this
    // one (the node's own endpoint only: a meet identity is shared).
    bool stable_resets = false;
    TransportSettings transport = quic_transport_settings();
    IdentityFault fault{};
    // Where a dial of a bare id finds addresses, and where the endpoint's own
    // record is published from the bind until it closes (again whenever the
    // machine's addresses change). None: bare ids cannot be dialled.
    std::shared_ptr<discovery::Discovery> discovery;
    // A TURN server to allocate a relayed address on, advertised in the record
    // while it holds and used to reach peers known only by theirs. None: no relay.
    std::optional<TurnServer> relay;
    // Each change of the relay's state is a line on standard error ("NET_RELAY:
    // relayed at …", "NET_RELAY: lost: …"): the node's own endpoint, whose
    // standard error is the daemon's log; a meet endpoint's come and go.
    bool log_relay = false;
};

// Counters an endpoint keeps, readable from any thread.
struct EndpointStats {
    std::uint64_t connections = 0;           // held now, in every state
    std::uint64_t handshakes_completed = 0;  // connections that became usable, either direction
    std::uint64_t handshakes_failed = 0;     // refused or broken handshakes, either direction
    std::uint64_t stream_bytes_received = 0;
    std::uint64_t recv_buffered_bytes = 0;  // received and not yet read by the application
    std::uint64_t send_buffered_bytes = 0;  // written and not yet acknowledged by the peer
    std::uint64_t datagrams_dropped = 0;    // datagrams that belonged to no connection
};

// Cancels one pending operation. Safe from any thread, any number of times,
// also after the operation has completed (then it does nothing).
class CancelOp {
  public:
    CancelOp() = default;
    CancelOp(std::weak_ptr<detail::Cancellable> owner, std::uint64_t op)
        : owner_(std::move(owner)), op_(op) {}
    void operator()() const;

  private:
    std::weak_ptr<detail::Cancellable> owner_;
    std::uint64_t op_ = 0;
};

class Connection;
class SendStream;
class RecvStream;
struct BiStream;

// The reason an endpoint's close gives each peer: the node is going (its
// daemon stops), so a peer may show it offline at once rather than wait for
// its silence.
inline constexpr std::string_view endpoint_closed_reason = "endpoint closed";

// A default-made handle (Endpoint, Connection, SendStream, RecvStream) holds
// nothing and may only be assigned to; it exists so results can be held in
// containers and coroutine frames that need a default value.
class Endpoint {
  public:
    Endpoint() = default;
    // The next connection that finished its handshake; none once the endpoint
    // is closed (or the accept was cancelled).
    CancelOp accept(Handler<std::optional<Connection>> done) const;
    // Dials the peer under one protocol, ready once the peer has confirmed the
    // handshake (so a peer that refuses our certificate is a failure, not a
    // connection). No time-out of its own: callers bound it.
    CancelOp connect(EndpointAddr peer, std::string alpn,
                     Handler<std::expected<Connection, NetEndpointError>> done) const;
    // Ends every connection (the peers are told, code 0 `endpoint_closed_reason`:
    // the node's goodbye), completes every pending operation and releases the sockets.
    void close() const;
    asio::io_context& context() const;
    // A connection whose packets left from an address the machine no longer
    // holds is ended when the address goes (the peer cannot be told: nothing
    // reaches it from there). The handler hears of each such connection that
    // was open, once the addresses have settled, so its owner can dial the
    // peer again from the addresses there are. Runs on the endpoint's strand.
    struct Moved {
        EndpointAddr peer;  // the peer's id and the address it was reached at
        std::string alpn;
    };
    void on_moved(std::function<void(std::vector<Moved>)> handler) const;
    // A direct connection whose peer has left what we sent unanswered for a
    // moment (see the nudge in ConnCore::on_timer): the handler hears of the
    // peer once for each such silence, so its owner can reach the peer
    // another way. Runs on the endpoint's strand.
    void on_stalled(std::function<void(const proto::NodePublicKey&)> handler) const;
    // The addresses the endpoint's discovery knows for `id` now, as one
    // record (none when it has no discovery or none knows the id). `done`
    // runs once, on any thread, possibly before resolve returns.
    void resolve(const proto::NodePublicKey& id, std::move_only_function<void(EndpointAddr)> done) const;

  private:
    friend struct detail::Access;
    explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
    std::shared_ptr<detail::EndpointHandle> h_;
};

class Connection {
  public:
    Connection() = default;
    // The node key the peer proved in the handshake.
    const proto::NodePublicKey& remote_id() const;
    // The protocol agreed in the handshake.
    const std::string& alpn() const;
    // The accepting side: the greeting this side sent the client, none when
    // the client takes no greetings (or this side sends none).
    const std::optional<Bytes>& greeting_sent() const;
    // The dialling side: the peer's greeting, once all of it has come; none
    // at once when the peer sends none (it takes no greetings, or this side
    // does not), and none when its stream is cut off or the connection ends.
    CancelOp read_greeting(Handler<std::optional<Bytes>> done) const;

    // Opens a stream; waits while the peer allows no more.
    CancelOp open_bi(Handler<std::expected<BiStream, StreamError>> done) const;
    // Opens a stream and queues `data` and the end on it in the same step, so
    // that they leave in one packet without a wait for the open in between.
    // Completes once both are queued, not once the peer has acknowledged them:
    // a stream the peer then cuts short shows in its receiving half. At most
    // `open_send_bytes` of data; anything longer fails, queuing nothing.
    CancelOp open_bi_send(Bytes data, Handler<std::expected<BiStream, StreamError>> done) const;
    // The next stream the peer opened (it shows up with its first byte).
    CancelOp accept_bi(Handler<std::expected<BiStream, StreamError>> done) const;
    // Closes at once with an application code and reason; the peer sees both.
    // Bytes not yet delivered are lost: finish streams and read the peer's end first.
    void close(std::uint64_t code, std::string_view reason) const;
    // Completes when the connection has ended, with the cause (none when cancelled).
    CancelOp closed(Handler<std::optional<ConnectionError>> done) const;
    // When a packet of the peer last arrived on it; none once it has ended
    // (or is ending). Readable from any thread.
    std::optional<std::chrono::steady_clock::time_point> heard_at() const;
    // Another connection to the same peer has just been made, so this one may
    // be left from the peer's last run: until the peer is heard on it again,
    // what it has in flight ends it after three probe times unanswered.
    void suspect() const;
    // A better path to the peer is up: this one is no longer kept alive, so
    // that, left unused, it ends at the idle time-out.
    void let_idle() const;
    asio::io_context& context() const;

  private:
    friend struct detail::Access;
    explicit Connection(std::shared_ptr<detail::ConnHandle> h) : h_(std::move(h)) {}
    std::shared_ptr<detail::ConnHandle> h_;
};

class SendStream {
  public:
    SendStream() = default;
    SendStream(SendStream&&) noexcept;
    SendStream& operator=(SendStream&&) noexcept;
    ~SendStream();

    // Queues all of `data` on the stream, waiting while the stream's send
    // buffer is full (it drains as the peer acknowledges). `data` must stay
    // valid until the handler runs.
    CancelOp write_all(std::span<const std::uint8_t> data, Handler<std::expected<void, StreamError>> done);
    // Ends the sending side after the bytes already written. Completes once the
    // peer has acknowledged every byte and the end, so a close after it loses nothing.
    CancelOp finish(Handler<std::expected<void, StreamError>> done);
    // write_all then finish, the end sent with the last bytes; completes as
    // finish does. `data` must stay valid until the handler runs.
    CancelOp write_all_and_finish(std::span<const std::uint8_t> data,
                                  Handler<std::expected<void, StreamError>> done);
    // True once the transport has forgotten the stream: both directions are
    // over and nothing more goes either way. Asked from any thread.
    bool ended() const;
    // True once the peer's transport has acknowledged every byte written and
    // the end: the peer's process holds them, whatever it makes of them.
    // Asked from any thread.
    bool end_acknowledged() const;
    std::int64_t id() const;
    asio::io_context& context() const;

  private:
    friend struct detail::Access;
    SendStream(std::shared_ptr<detail::ConnHandle> c, std::shared_ptr<detail::StreamCore> s);
    std::shared_ptr<detail::ConnHandle> conn_;
    std::shared_ptr<detail::StreamCore> stream_;
};

class RecvStream {
  public:
    RecvStream() = default;
    RecvStream(RecvStream&&) noexcept;
    RecvStream& operator=(RecvStream&&) noexcept;
    ~RecvStream();

    // Up to `max` bytes (at most 65,536) as soon as any are there; none at the
    // end of the stream.
    CancelOp read_chunk(std::size_t max, Handler<std::expected<std::optional<Bytes>, StreamError>> done);
    // Exactly `n` bytes; UnexpectedEnd when the stream ends before them.
    CancelOp read_exact(std::size_t n, Handler<std::expected<Bytes, StreamError>> done);
    // Everything up to the end of the stream; TooLong past `limit` bytes.
    CancelOp read_to_end(std::size_t limit, Handler<std::expected<Bytes, StreamError>> done);
    // Every byte of the stream has been read and its end has come, so a next
    // read would only say so. Only on the endpoint's strand (in a read's
    // handler): a reader that knows there is no more marks the end with the
    // last bytes, not one turn of the strand after them.
    bool at_end() const;
    std::int64_t id() const;
    asio::io_context& context() const;

  private:
    friend struct detail::Access;
    RecvStream(std::shared_ptr<detail::ConnHandle> c, std::shared_ptr<detail::StreamCore> s);
    std::shared_ptr<detail::ConnHandle> conn_;
    std::shared_ptr<detail::StreamCore> stream_;
};

struct BiStream {
    SendStream send;
    RecvStream recv;
};

// Binds an endpoint on exactly the given local addresses (choosing them from a
// bind mode and the address families is the caller's part). Fails with Bind
// when a socket cannot be bound or the identity cannot be built.
std::expected<Endpoint, NetEndpointError> endpoint_bind_local(asio::io_context& io, EndpointConfig config);

// The endpoint id: the node's public key.
const proto::NodePublicKey& endpoint_public_key(const Endpoint& endpoint);
// The node id text: 64 lower-case hex characters.
std::string endpoint_node_hex(const Endpoint& endpoint);
// The port of the first local socket.
std::optional<std::uint16_t> endpoint_bound_port(const Endpoint& endpoint);
// The bound local addresses, in the order they were given.
std::vector<sys::SocketAddr> endpoint_local_addrs(const Endpoint& endpoint);
// What the endpoint's relay path is doing: "none" (no relay), "allocating",
// "relayed at turn://IP:port", the relay "… does not answer", or "lost: why".
std::string endpoint_relay_state(const Endpoint& endpoint);
// `done(true)` once the endpoint's relay holds an allocation, at once while
// one does; `done(false)` at once when it has no relay, and once `bound` has
// passed without one or the endpoint closes. Runs on the endpoint's strand.
CancelOp endpoint_relay_wait(const Endpoint& endpoint, std::chrono::milliseconds bound, Handler<bool> done);
EndpointStats endpoint_stats(const Endpoint& endpoint);
// The DER certificate the endpoint presents (a test shows an impostor can copy it to no avail).
std::vector<std::uint8_t> endpoint_certificate_der(const Endpoint& endpoint);

// The peer's id and the address its datagrams come from.
EndpointAddr connection_peer_addr(const Connection& connection);
// Whether the connection's path goes through this endpoint's relay (its
// packets carried by the relay server) rather than straight to the peer.
bool connection_relayed(const Connection& connection);

// The endpoint's own address record: its id and the addresses it can be
// reached on now. A socket bound to a specified address gives that address;
// one bound to an unspecified address gives each address of the machine in
// its family with the socket's port, leaving out loopback addresses (no use
// to another machine) and IPv6 link-local ones (no use without an interface).
EndpointAddr endpoint_addr(const Endpoint& endpoint);
// The addresses that sockets bound to `bound` can be reached on, given the
// machine's interfaces (the rule of endpoint_addr).
std::vector<sys::SocketAddr> direct_addrs(const std::vector<sys::SocketAddr>& bound,
                                          const std::vector<sys::InterfaceAddr>& interfaces);
// Every address the endpoint's discovery knows for `id` (none without
// discovery). `done` runs once, on any thread.
void endpoint_resolve(const Endpoint& endpoint, const proto::NodePublicKey& id, Handler<EndpointAddr> done);
// "IPv4+IPv6", "IPv4-only", "IPv6-only" or "none", from the record's IP addresses.
std::string_view endpoint_family_label(const Endpoint& endpoint);
// A node id text as an address with the id alone (dialling it resolves the
// addresses); none unless it is 64 hex characters of an Ed25519 key.
std::optional<EndpointAddr> node_to_endpoint_id(std::string_view node_hex);

}  // namespace vyn::net::quic
