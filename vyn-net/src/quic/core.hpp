#pragma once
// The inside of the QUIC endpoint: the endpoint core (sockets, connection-id
// routing, accept queue, dialling), the connection core (one ngtcp2
// connection with its TLS session, timer and streams) and the stream state.
// Everything here runs on the endpoint's strand; the public handles post
// their calls onto it.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "stream_buffers.hpp"
#include "tls_identity.hpp"
#include "vyn/net/quic/endpoint.hpp"
#include "vyn/net/quic/turn.hpp"
#include "vyn/sys/udp_datagram.hpp"

namespace vyn::net::quic::detail {

using Strand = asio::strand<asio::io_context::executor_type>;

// A pending operation's owner: cancel_op posts the cancellation to the strand.
class Cancellable {
  public:
    virtual ~Cancellable() = default;
    virtual void cancel_op(std::uint64_t op) = 0;
};

// The length of every connection id this endpoint issues. One length for the
// client and the server side lets one socket route both (dialling oneself).
inline constexpr std::size_t cid_bytes = 16;
// The largest datagram we take (and tell peers we take); larger ones are
// dropped. Our own peers send at most 1,452 bytes.
inline constexpr std::size_t max_datagram_bytes = 2048;

struct CidKey {
    std::uint8_t len = 0;
    std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    CidKey() = default;
    CidKey(const std::uint8_t* data, std::size_t n);
    explicit CidKey(const ngtcp2_cid& cid) : CidKey(cid.data, cid.datalen) {}
    bool operator==(const CidKey&) const = default;
};
struct CidHash {
    std::size_t operator()(const CidKey& k) const noexcept;
};

inline ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

class EndpointCore;
class ConnCore;

// Failure values the connection hands out.
inline ConnectionError ended(ConnectionError::Kind kind, std::string reason = {}) {
    ConnectionError e;
    e.kind = kind;
    e.reason = std::move(reason);
    return e;
}

inline StreamError simple(StreamError::Kind kind, std::uint64_t code = 0) {
    StreamError e;
    e.kind = kind;
    e.code = code;
    return e;
}

inline StreamError lost(const ConnectionError& cause) {
    StreamError e = simple(StreamError::Kind::ConnectionLost);
    e.connection = cause;
    return e;
}

inline StreamError short_read(StreamError::Kind kind, std::size_t wanted, std::size_t got) {
    StreamError e = simple(kind);
    e.wanted = wanted;
    e.got = got;
    return e;
}

using ReadResult = std::expected<std::optional<Bytes>, StreamError>;
using WriteResult = std::expected<void, StreamError>;
using BiResult = std::expected<BiStream, StreamError>;
using ConnectResult = std::expected<Connection, NetEndpointError>;

struct StreamCore {
    explicit StreamCore(std::int64_t stream_id) : id(stream_id) {}
    const std::int64_t id;

    // Receiving.
    RecvBuffer rx;
    RecvCredit credit;
    bool fin_received = false;
    std::optional<std::uint64_t> reset_code;  // the peer abandoned its sending side
    bool recv_released = false;               // the RecvStream is gone
    enum class ReadKind { Chunk, Exact, ToEnd };
    struct PendingRead {
        std::uint64_t op;
        ReadKind kind;
        std::size_t n;
        Handler<ReadResult> done;
    };
    std::optional<PendingRead> read;

    // Sending.
    SendBuffer tx;
    bool fin_requested = false;
    bool fin_sent = false;
    bool fin_alone = false;  // the end went out in a frame of its own, acknowledged on its own
    bool fin_acked = false;
    std::optional<std::uint64_t> stop_code;  // the peer asked us to stop sending (code 0 when not told)
    bool send_released = false;              // the SendStream is gone
    bool send_shut = false;                  // nothing more goes out (reset by us, or stopped)
    bool queued = false;                     // waits in the connection's send queue
    bool blocked = false;                    // the peer's flow control holds it back
    struct PendingWrite {
        std::uint64_t op;
        const std::uint8_t* data;
        std::size_t left;
        Handler<WriteResult> done;
    };
    std::optional<PendingWrite> write;
    std::optional<PendingWrite> finish;  // waits for the peer to acknowledge everything and the end

    bool transport_closed = false;  // the transport has forgotten the stream
    std::atomic<bool> ended{false};  // the same, for readers off the strand
    std::atomic<bool> end_acked{false};  // fin_acked, for readers off the strand
};

// The shared part behind Endpoint handles: its end closes the endpoint.
struct EndpointHandle {
    std::shared_ptr<EndpointCore> core;
    ~EndpointHandle();
};

// The shared part behind Connection handles (and the streams' handles): its
// end closes the connection with code 0.
struct ConnHandle {
    std::shared_ptr<ConnCore> core;
    proto::NodePublicKey remote_id;
    std::string alpn;
    std::optional<Bytes> greeting_sent;
    ~ConnHandle();
};

// Builds and opens the public handles, which keep their constructors private.
struct Access {
    static Endpoint endpoint(std::shared_ptr<EndpointHandle> h) { return Endpoint(std::move(h)); }
    static Connection connection(std::shared_ptr<ConnHandle> h) { return Connection(std::move(h)); }
    static BiStream bi(const std::shared_ptr<ConnHandle>& c, const std::shared_ptr<StreamCore>& s) {
        return BiStream{SendStream(c, s), RecvStream(c, s)};
    }
    static EndpointCore& core(const Endpoint& e);
    static const std::shared_ptr<ConnHandle>& handle(const Connection& c) { return c.h_; }
};

// One connection attempt of a connect: several addresses race, the first
// confirmed handshake (or, for an early connect, completed one) wins.
struct ConnectAttempt {
    std::uint64_t op = 0;
    bool resolving = false;  // waits for discovery to name the addresses
    bool early = false;      // ready once our handshake completes, before the peer confirms it
    Handler<ConnectResult> done;
    std::vector<std::weak_ptr<ConnCore>> conns;
    std::size_t failed = 0;
    std::optional<NetEndpointError> first_error;
    bool finished = false;
};

// The GnuTLS verify function of every session: finds the connection and asks it.
int verify_peer_trampoline(gnutls_session_t session);

class ConnCore : public Cancellable, public std::enable_shared_from_this<ConnCore> {
  public:
    enum class Role { Client, Server };
    enum class State { Handshaking, Open, Closing, Draining, Gone };

    ConnCore(std::shared_ptr<EndpointCore> ep, Role role, std::size_t socket, const sys::RawSocketAddr& local,
             const sys::RawSocketAddr& remote);
    ~ConnCore() override;

    // Creation, on the strand. A failure leaves nothing registered.
    std::expected<void, std::string> init_client(const proto::NodePublicKey& expect, const std::string& alpn,
                                                 std::shared_ptr<ConnectAttempt> attempt);
    std::expected<void, std::string> init_server(const ngtcp2_pkt_hd& hd);

    // From the endpoint, on the strand.
    // `local` is the address the datagram was sent to (the socket's own, or on
    // a socket bound to an unspecified address, the one the kernel reported).
    void on_datagram(const std::uint8_t* data, std::size_t len, const sys::RawSocketAddr& local,
                     const sys::RawSocketAddr& from, ngtcp2_tstamp ts);
    void flush();
    // Ends the connection for the endpoint's close: the peer is told when `tell_peer`.
    void end_now(const ConnectionError& cause, bool tell_peer);
    // Quietly gives up a losing or cancelled connect attempt.
    void abandon(const std::string& reason);

    // Public operations, already on the strand.
    void start_open_bi(std::uint64_t op, Handler<BiResult> done);
    void start_open_bi_send(std::uint64_t op, Bytes data, Handler<BiResult> done);
    void start_accept_bi(std::uint64_t op, Handler<BiResult> done);
    void start_read_greeting(std::uint64_t op, Handler<std::optional<Bytes>> done);
    void start_close(std::uint64_t code, std::string reason);
    void start_suspect();
    // The keep-alive the connection has when nothing is in doubt.
    void keep_alive_as_set();
    void start_let_idle();
    void start_closed(std::uint64_t op, Handler<std::optional<ConnectionError>> done);
    void start_write(const std::shared_ptr<StreamCore>& s, std::uint64_t op,
                     std::span<const std::uint8_t> data, Handler<WriteResult> done);
    void start_finish(const std::shared_ptr<StreamCore>& s, std::uint64_t op, Handler<WriteResult> done);
    void start_write_finish(const std::shared_ptr<StreamCore>& s, std::uint64_t op,
                            std::span<const std::uint8_t> data, Handler<WriteResult> done);
    void start_read(const std::shared_ptr<StreamCore>& s, std::uint64_t op, StreamCore::ReadKind kind,
                    std::size_t n, Handler<ReadResult> done);
    void release_send(const std::shared_ptr<StreamCore>& s);
    void release_recv(const std::shared_ptr<StreamCore>& s);
    // The last Connection handle went.
    void release_handle();
    // The shared part of the Connection handles handed out for this connection.
    std::shared_ptr<ConnHandle> make_handle();

    void cancel_op(std::uint64_t op) override;
    std::uint64_t next_op() { return next_op_.fetch_add(1, std::memory_order_relaxed); }
    const Strand& strand() const { return strand_; }
    const std::shared_ptr<EndpointCore>& endpoint() const { return ep_; }
    asio::io_context& context() const;
    EndpointAddr peer_addr() const;

    State state() const { return state_; }
    Role role() const { return role_; }
    std::size_t socket() const { return socket_; }
    // The path goes through our relay (its peer is a relayed address). Set
    // once, before the connection is shared: any thread.
    bool relayed() const { return relayed_; }
    void set_relayed() { relayed_ = true; }
    const std::optional<proto::NodePublicKey>& remote_id() const { return remote_id_; }
    const std::string& alpn() const { return alpn_; }
    // Open, with something of ours unacknowledged for a probe's time and
    // nothing heard from the peer since. On the strand.
    bool unanswered() const;
    // A direct connection the peer dialled, unanswered, and silent since our
    // NAT last mapped us anew (EndpointCore::remapped_at): its peer is to be
    // dialled afresh, once for that mapping; true marks it so. On the strand.
    bool take_redial();
    bool in_flush_list = false;    // on the endpoint's list of connections to flush
    bool pending_inbound = false;  // counted among the endpoint's inbound connections not yet accepted
    // The steady time (ns) of the peer's last packet, read by the handles from
    // any thread; 0 once the connection has ended or is ending.
    std::atomic<std::int64_t> heard_ns{0};
    // The local address the connection's packets leave from.
    const sys::RawSocketAddr& local_addr() const { return local_; }
    // Whether a datagram from `from` ending in `token` is the peer's stateless
    // reset: it came from the peer's address and carries one of its tokens.
    bool reset_by(const std::uint8_t* token, const sys::RawSocketAddr& from) const;

    // The ngtcp2 and GnuTLS callbacks land here.
    int verify_peer(gnutls_session_t session);
    int on_handshake_completed();
    int on_handshake_confirmed();
    void on_peer_moved();
    int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
    int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
    int on_stream_open(std::int64_t id);
    int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_extend_max_stream_data(std::int64_t id);
    int on_extend_max_local_bidi();
    int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
    int on_remove_cid(const ngtcp2_cid* cid);
    int on_stateless_reset();
    ngtcp2_conn* raw() const { return conn_; }

  private:
    void fail_everything(const ConnectionError& cause);
    void close_with(const ngtcp2_connection_close_error& ccerr, const ConnectionError& cause);
    void close_liberr(int rv);
    void enter_draining(const ConnectionError& cause);
    void gone();
    void arm_timer();
    void on_timer();
    // When a peer that has not answered what is in flight counts as gone.
    ngtcp2_tstamp silence_deadline();
    // When a direct connection's peer, silent since, is to be nudged another
    // way (UINT64_MAX for not at all).
    ngtcp2_tstamp nudge_deadline();
    void after_events();
    void become_ready();
    void handshake_failed(const std::string& detail);
    ConnectionError cause_from_peer() const;
    std::string connect_failure_text(const ConnectionError& cause) const;

    void try_read(StreamCore& s);
    void pump_write(StreamCore& s);
    void settle_finish(StreamCore& s, std::optional<StreamError> error);
    void peer_stopped(StreamCore& s, std::uint64_t code);
    void queue_send(StreamCore& s);
    void credit(StreamCore& s, std::uint64_t bytes);
    void drop_rx(StreamCore& s);
    std::shared_ptr<StreamCore> stream(std::int64_t id) const;
    void serve_open_waiters();
    void serve_accept_waiters();
    // The server's greeting, once the client's transport parameters are in.
    void greet();
    // Whether the peer's transport parameters say it speaks greetings.
    bool peer_greets() const;
    // The client's greeting stream: its bytes, its end or its loss.
    void greeting_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data, std::size_t len);
    void greeting_over(std::optional<Bytes> bytes);

    std::shared_ptr<EndpointCore> ep_;
    Strand strand_;
    Role role_;
    std::size_t socket_;
    sys::RawSocketAddr local_, remote_;
    bool relayed_ = false;
    State state_ = State::Handshaking;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    ngtcp2_crypto_conn_ref ref_{};
    std::atomic<std::uint64_t> next_op_{1};

    std::optional<proto::NodePublicKey> expect_;  // client: the id dialled
    std::optional<proto::NodePublicKey> remote_id_;
    std::string alpn_;
    std::string refusal_;  // why our own check refused the peer
    std::shared_ptr<ConnectAttempt> attempt_;
    std::optional<ConnectionError> cause_;
    std::vector<CidKey> cids_;  // the keys the endpoint routes to us
    std::weak_ptr<ConnHandle> handle_;

    asio::steady_timer timer_;
    ngtcp2_tstamp armed_at_ = UINT64_MAX;
    bool due_pass_ = false;    // a due deadline is queued to run on the strand
    bool in_due_ = false;      // flush is handling a deadline that came due while it ran
    bool in_library_ = false;  // inside a read or expiry call of the QUIC library
    std::uint64_t timer_gen_ = 0;
    ngtcp2_tstamp close_deadline_ = 0;
    std::vector<std::uint8_t> close_packet_;
    std::uint64_t closing_hits_ = 0;
    bool reset_seen_ = false;
    bool confirmed_ = false;
    ngtcp2_tstamp last_rx_ = 0;          // the peer's last packet that the library took
    ngtcp2_tstamp in_flight_since_ = 0;  // since when something of ours awaits the peer's acknowledgement
    bool suspect_ = false;               // may be left from the peer's last run (see Connection::suspect)
    ngtcp2_tstamp redialled_for_ = 0;    // the remap its peer was last dialled afresh for (take_redial)
    ngtcp2_tstamp nudged_for_ = 0;       // the silence its peer was last nudged for (nudge_deadline)
    bool idle_let_ = false;              // no longer kept alive (see Connection::let_idle)
    std::vector<std::uint8_t> tx_;  // one outgoing packet
    bool streams_extended_ = false;

    // Greetings (TransportSettings::greetings). Server: tried once, and what
    // went. Client: the server's stream and what has come of it.
    bool greet_tried_ = false;
    std::optional<Bytes> greeting_sent_;
    std::optional<std::int64_t> greeting_stream_;
    Bytes greeting_rx_;
    bool greeting_ended_ = false;  // its end, its reset, or the connection's end came
    std::optional<Bytes> greeting_;
    std::vector<std::pair<std::uint64_t, Handler<std::optional<Bytes>>>> greeting_waiters_;

    std::unordered_map<std::int64_t, std::shared_ptr<StreamCore>> streams_;
    std::deque<std::shared_ptr<StreamCore>> send_queue_;
    std::deque<std::shared_ptr<StreamCore>> incoming_;
    struct Waiter {
        std::uint64_t op;
        Handler<BiResult> done;
        // An open's bytes, queued with the end as the stream is made.
        std::optional<Bytes> data = std::nullopt;
    };
    std::deque<Waiter> open_waiters_, accept_waiters_;
    std::vector<std::pair<std::uint64_t, Handler<std::optional<ConnectionError>>>> closed_waiters_;
    std::unordered_map<std::uint64_t, std::weak_ptr<StreamCore>>
        stream_ops_;  // pending reads and writes by op
};

class EndpointCore : public Cancellable, public std::enable_shared_from_this<EndpointCore> {
  public:
    static std::expected<std::shared_ptr<EndpointCore>, NetEndpointError> bind(asio::io_context& io,
                                                                               EndpointConfig config);
    EndpointCore(asio::io_context& io, const proto::NodePublicKey& node, EndpointConfig config);
    ~EndpointCore() override;

    // Public operations, already on the strand.
    void start_accept(std::uint64_t op, Handler<std::optional<Connection>> done);
    void start_connect(std::uint64_t op, EndpointAddr peer, std::string alpn, bool early,
                       Handler<ConnectResult> done);
    void start_close();
    void cancel_op(std::uint64_t op) override;
    std::uint64_t next_op() { return next_op_.fetch_add(1, std::memory_order_relaxed); }

    // For the connections, on the strand.
    enum class Sent { Done, Blocked };
    // Sends from the path's local address `from` (on a socket bound to an
    // unspecified address, the address the peer knows us by).
    Sent send(std::size_t socket, const std::uint8_t* data, std::size_t len, const ngtcp2_addr& to,
              const ngtcp2_addr& from);
    bool send_blocked(std::size_t socket) const;
    void wait_writable(std::size_t socket, const std::shared_ptr<ConnCore>& conn);
    void route(const CidKey& key, const std::shared_ptr<ConnCore>& conn);
    void unroute(const CidKey& key);
    void on_ready(const std::shared_ptr<ConnCore>& conn);  // a server connection passed its handshake
    void relay_connected();  // any connection of ours passed its handshake (see relay_look_every)
    void peer_moved(const ConnCore& moved);  // a peer reached one of our server connections from a new address
    void on_gone(ConnCore& conn);                          // drop every trace of it
    void attempt_won(ConnectAttempt& attempt, const std::shared_ptr<ConnCore>& winner);
    void attempt_failed(ConnectAttempt& attempt, NetEndpointError error);
    void schedule_flush(const std::shared_ptr<ConnCore>& conn);
    // One deferred flush of every touched connection at a time.
    void post_flush();

    asio::io_context& io;
    Strand strand;
    // Counts the endpoint's own code running on the strand. A public call that
    // arrives meanwhile (from a handler the endpoint itself is calling) waits
    // its turn; one from other work on the strand runs at once (see enter()).
    int busy = 0;
    struct Busy {
        explicit Busy(EndpointCore& e) : ep(e) { ++ep.busy; }
        ~Busy() { --ep.busy; }
        EndpointCore& ep;
    };
    const proto::NodePublicKey id;
    const std::vector<std::string> alpns;
    const ClientFilter client_filter;
    const Greeting greeting;
    const TransportSettings transport;
    std::unique_ptr<TlsIdentity> identity;
    std::array<std::uint8_t, 32> reset_secret{};
    std::vector<sys::SocketAddr> local_addrs;
    const std::shared_ptr<discovery::Discovery> discovery;
    std::function<void(std::vector<Endpoint::Moved>)> moved;  // see Endpoint::on_moved
    std::function<void(const proto::NodePublicKey&)> stalled;  // see Endpoint::on_stalled
    // When the relay last told us our NAT mapped us anew, 0 for never: a
    // connection the peer dialled that falls silent later, having heard
    // nothing since, is dialled afresh then. On the strand.
    ngtcp2_tstamp remapped_at = 0;
    bool closed() const { return closed_; }

    // Publishes the endpoint's record and, when a socket is bound to an
    // unspecified address, follows the machine's address changes to publish
    // it again. Called once, at the bind.
    void start_publishing();

    // The record's "Relay" entries: the relayed address while the allocation
    // holds. Any thread.
    std::vector<std::string> relay_entries() const;
    // The record's direct addresses: those of the bound sockets, then the
    // address the relay saw our socket at (behind a NAT that keeps one
    // mapping for every destination, a peer reaches it once we have sent it
    // a packet). Any thread.
    std::vector<sys::SocketAddr> advertised_addrs(const std::vector<sys::InterfaceAddr>& interfaces) const;
    // The machine's interface addresses, dumped again only after they changed:
    // the record is asked for with every status. Any thread.
    std::vector<sys::InterfaceAddr> interfaces() const;
    // Starts allocating on the configured relay (at the bind, once).
    void start_relay();
    // "none", "allocating", "relayed at turn://…", "lost: …": what the relay
    // path is doing, for status. Any thread.
    std::string relay_state() const;
    // A connection through the relay heard nothing back for a probe's time:
    // asks the relay now whether it still holds the allocation (a NAT on the
    // way may have dropped our mapping), rather than at the next refresh.
    // Once a second at most; on the strand.
    void relay_check();
    // `done(true)` once the relay holds an allocation (at once while one
    // holds), `done(false)` at once with no relay, or once `bound` passes
    // without one, or at the close or the op's cancel. On the strand.
    void start_relay_wait(std::uint64_t op, std::chrono::milliseconds bound, Handler<bool> done);

    struct Counters {
        std::atomic<std::uint64_t> connections{0}, handshakes_completed{0}, handshakes_failed{0},
            stream_bytes_received{0}, recv_buffered{0}, send_buffered{0}, datagrams_dropped{0};
    } counters;

  private:
    struct Socket {
        explicit Socket(asio::io_context& io);
        asio::ip::udp::socket sock;
        sys::RawSocketAddr local;
        bool unspecified = false;  // bound to 0.0.0.0 or [::]: datagrams say their own local address
        std::uint16_t port = 0;
        std::vector<std::uint8_t> rx;         // the slots' buffers, back to back
        std::vector<sys::UdpDatagram> slots;  // one wake-up's datagrams
        bool blocked = false;
        std::vector<std::uint8_t> stash;  // the packet a full send buffer refused
        sys::RawSocketAddr stash_to, stash_from;
        std::vector<std::weak_ptr<ConnCore>> waiting;
    };
    void start_receive(std::size_t socket);
    void on_readable(std::size_t socket);
    void handle_datagram(std::size_t socket, const sys::UdpDatagram& d);
    void answer_version_negotiation(std::size_t socket, const ngtcp2_version_cid& vc,
                                    const sys::RawSocketAddr& local, const sys::RawSocketAddr& from);
    // Ends the connection whose peer sent this stateless reset; false when none did.
    bool take_stateless_reset(const std::uint8_t* data, std::size_t len, const sys::RawSocketAddr& from);
    void send_stateless_reset(std::size_t socket, const std::uint8_t* dcid, std::size_t dcidlen,
                              std::size_t received, const sys::RawSocketAddr& local, const sys::RawSocketAddr& from);
    void handle_packet(std::size_t socket, const std::uint8_t* data, std::size_t n,
                       const sys::RawSocketAddr& local, const sys::RawSocketAddr& from, bool relayed = false);
    // The relay's part: what its server sent, the next step of keeping the
    // allocation, and a peer reached through it.
    void on_relay_datagram(std::size_t socket, const std::uint8_t* data, std::size_t n,
                           const sys::RawSocketAddr& local);
    void relay_tick();
    // The allocation is gone: the connections through it end (their peers
    // are dialled again once a new one holds), and a new one is asked for
    // after `wait`.
    void relay_lost(const std::string& why, std::chrono::milliseconds wait);
    // The relay did not answer a probe: counted lost as for relay_lost, but
    // the allocation is kept and refreshed until the server answers again.
    void relay_silent(const std::string& why);
    // Starts a probe of the relay now (see Relay::probe_until).
    void relay_probe();
    bool relay_looks_between() const;  // see relay_look_every
    // The connections through the relay end; their peers are dialled again
    // once it carries again.
    void relay_end_through();
    // The relay sees us at a mapping other than the one it allocated for: our
    // NAT mapped us anew. A peer we dialled follows the new mapping once it
    // hears from it; one that dialled us keeps sending to the mapping it
    // dialled, which a server cannot make it leave. So each direct connection
    // pings its peer now, and the peers of those we accepted that go
    // unanswered are dialled afresh from the new mapping (the new connection
    // makes the old one suspect).
    void redial_stalled_accepted();
    // Asks the relay again after `wait`.
    void relay_tick_after(std::chrono::milliseconds wait);
    // Ends the wait `op` with `held`; whether there was one.
    bool end_relay_wait(std::uint64_t op, bool held);
    void end_relay_waits(bool held);
    // The peers of the connections through the relay that ended with its
    // allocation, dialled again now that the relay carries again.
    void relay_redial();
    // The renewal is over, with an allocation or without: the dials it held go on.
    void relay_renewed();
    void relay_send(const turn::Bytes& bytes);
    void relay_peer(const sys::SocketAddr& peer);
    bool relayed_peer(const sys::RawSocketAddr& to) const;
    void relay_forward(const std::uint8_t* data, std::size_t len, const sys::RawSocketAddr& to);
    void set_relay_state(std::optional<sys::SocketAddr> relayed, std::string state,
                         std::optional<sys::SocketAddr> reflexive = std::nullopt);
    void on_writable(std::size_t socket);
    void flush_touched();
    void finish_attempt(ConnectAttempt& attempt, ConnectResult result);
    void dial(const std::shared_ptr<ConnectAttempt>& attempt, const EndpointAddr& peer,
              const std::string& alpn);
    void watch_addresses();
    bool publishing() const;
    // After the machine's addresses changed (and settled): ends the
    // connections left on an address that went, and publishes the record.
    void addresses_changed();
    void republish();

    std::vector<std::unique_ptr<Socket>> sockets_;
    std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> routes_;
    std::unordered_map<ConnCore*, std::shared_ptr<ConnCore>> conns_;
    std::size_t pending_inbound_ = 0;
    std::deque<std::shared_ptr<ConnCore>> ready_;
    std::deque<std::pair<std::uint64_t, Handler<std::optional<Connection>>>> accept_waiters_;
    std::unordered_map<std::uint64_t, std::shared_ptr<ConnectAttempt>> attempts_;
    bool flush_posted_ = false;
    std::vector<std::shared_ptr<ConnCore>> to_flush_;
    bool closed_ = false;
    std::atomic<std::uint64_t> next_op_{1};

    std::optional<asio::posix::stream_descriptor> addr_watch_;  // route netlink, when a socket is unspecified
    std::optional<asio::steady_timer> addr_settle_;
    std::string published_;  // the text of the record last published
    mutable sys::InterfaceAddrCache interfaces_;
    std::chrono::steady_clock::time_point resets_window_{};  // the second stateless resets are counted in
    std::size_t resets_sent_ = 0;

    struct Relay {
        // Provided, not defaulted: clang asks whether Relay is default
        // constructible for the optional below while this class is still
        // open, before it has read the members' initializers, and would
        // answer no.
        Relay() {}
        TurnServer server;
        sys::RawSocketAddr server_raw;
        std::size_t socket = 0;  // the socket of the server's family
        std::unique_ptr<turn::Client> client;
        std::optional<asio::steady_timer> timer;
        bool awaiting = false;  // a request is out and unanswered
        std::chrono::steady_clock::time_point asked_at{};  // when the unanswered refresh was first sent
        std::chrono::steady_clock::time_point renewed_at{};  // the last renewal of the permission and channels
        std::chrono::steady_clock::time_point refreshed_at{};  // the last refresh a tick sent
        // While a probe runs (a refresh unanswered for a second, or a
        // connection through the relay that heard nothing back), the refresh
        // goes out in quick succession, and the relay counts as lost once
        // this passes without an answer.
        std::optional<std::chrono::steady_clock::time_point> probe_until;
        // Counted lost for its silence, while the server may still hold the
        // allocation: the refresh goes on, and an answer brings the same
        // relayed address back rather than a new one every peer must learn.
        bool silent = false;
        std::optional<sys::SocketAddr> held, held_reflexive;  // the allocation's addresses while silent
        std::chrono::milliseconds retry{0};
        bool reported_down = false;
        std::vector<sys::SocketAddr> peers;  // reached through the relay
        // Since when there is no allocation (the start, or its loss): for a
        // while after, it is asked for again every second.
        std::chrono::steady_clock::time_point down_since{};
        std::chrono::steady_clock::time_point checked_at{};  // the last relay_check's refresh
        // Peers whose connections through the relay ended with the
        // allocation (or with the address they left from), dialled again
        // once the relay carries again.
        std::vector<Endpoint::Moved> redial;
        // A new allocation is on its way within a round trip or two (the
        // server is there; ours was gone): a dial of a peer's relayed
        // addresses meanwhile waits for it rather than leave them out.
        bool renewing = false;
        std::vector<std::function<void()>> held_dials;
        // Those waiting for an allocation (start_relay_wait), each with its bound.
        struct Wait {
            std::uint64_t op = 0;
            std::unique_ptr<asio::steady_timer> timer;
            Handler<bool> done;
        };
        std::vector<Wait> waits;
    };
    std::optional<Relay> relay_;
    mutable std::mutex relayed_mu_;
    std::optional<sys::SocketAddr> relayed_;  // the allocation's address, while it holds
    std::optional<sys::SocketAddr> reflexive_;  // where the relay saw our socket, while it holds
    std::string relay_state_ = "none";
    const bool log_relay_ = false;  // see EndpointConfig
};

// Runs `f` as the endpoint's own work on its strand. A caller already running
// on the strand (a coroutine that drives the endpoint's streams) has it run at
// once, unless the call comes from inside the endpoint's own code; any other
// caller queues it as a continuation of its own work.
template <class F>
void enter(const std::shared_ptr<EndpointCore>& ep, F f) {
    auto run = [ep, f = std::move(f)]() mutable {
        EndpointCore::Busy busy(*ep);
        f();
    };
    if (ep->strand.running_in_this_thread() && ep->busy == 0)
        run();
    else
        asio::defer(ep->strand, std::move(run));
}

// Wraps a strand handler of the endpoint's own so calls it makes wait their turn.
template <class F>
auto own(const std::shared_ptr<EndpointCore>& ep, F f) {
    return [ep, f = std::move(f)](auto&&... args) mutable {
        EndpointCore::Busy busy(*ep);
        f(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace vyn::net::quic::detail
