// The public handles: each call takes an operation number (so it can be
// cancelled before it even starts) and hands the work to the endpoint's
// strand through enter().

#include "core.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/net/quic/connect_early.hpp"

namespace vyn::net::quic {

using detail::Access;
using detail::ConnHandle;
using detail::ReadResult;
using detail::StreamCore;

// Holds its owner weakly, so keeping a CancelOp does not keep an endpoint or connection alive, and
// calling it after the owner has gone does nothing.
void CancelOp::operator()() const {
    if (auto owner = owner_.lock()) owner->cancel_op(op_);
}

detail::EndpointCore& detail::Access::core(const Endpoint& e) {
    return *e.h_->core;
}

// Copies of an Endpoint share one handle, so this runs when the last of them goes and closes the
// endpoint. The lambda holds its own reference to the core, which therefore outlives the handle
// until start_close has run.
detail::EndpointHandle::~EndpointHandle() {
    if (core) enter(core, [c = core] { c->start_close(); });
}

// Tells the connection core that no public handle is left. Streams hold the same ConnHandle, so an
// open SendStream or RecvStream keeps this from running even after the last Connection is gone.
detail::ConnHandle::~ConnHandle() {
    if (core) enter(core->endpoint(), [c = core] { c->release_handle(); });
}

// ---------------------------------------------------------------- Endpoint

std::expected<Endpoint, NetEndpointError> endpoint_bind_local(asio::io_context& io, EndpointConfig config) {
    auto core = detail::EndpointCore::bind(io, std::move(config));
    if (!core) return std::unexpected(core.error());
    // The handle takes over the core's shared pointer, and from here on its destructor is what
    // closes the endpoint.
    return Access::endpoint(
        std::shared_ptr<detail::EndpointHandle>(new detail::EndpointHandle{std::move(*core)}));
}

CancelOp Endpoint::accept(Handler<std::optional<Connection>> done) const {
    const auto& c = h_->core;
    // The number is drawn before the work is handed over, so the CancelOp returned below already
    // names the operation even if start_accept has not run yet.
    const auto op = c->next_op();
    // Captures the core and not the handle: a waiting accept does not count as a user of the
    // endpoint, which still closes when its last Endpoint goes. The lambda is mutable because done
    // is moved out of it.
    enter(c, [c, op, done = std::move(done)]() mutable { c->start_accept(op, std::move(done)); });
    return CancelOp(c, op);
}

namespace {

// Shared by the ordinary and the early connect, which differ only in the early flag passed on to
// start_connect. Peer and alpn are owned by the lambda, so nothing of the caller's needs to
// outlive the call.
CancelOp connect_with(const std::shared_ptr<detail::EndpointCore>& c, EndpointAddr peer, std::string alpn,
                      bool early, Handler<std::expected<Connection, NetEndpointError>> done) {
    const auto op = c->next_op();
    enter(c, [c, op, peer = std::move(peer), alpn = std::move(alpn), early, done = std::move(done)]() mutable {
        c->start_connect(op, std::move(peer), std::move(alpn), early, std::move(done));
    });
    return CancelOp(c, op);
}

}  // namespace

CancelOp Endpoint::connect(EndpointAddr peer, std::string alpn,
                           Handler<std::expected<Connection, NetEndpointError>> done) const {
    return connect_with(h_->core, std::move(peer), std::move(alpn), false, std::move(done));
}

CancelOp endpoint_connect_early(const Endpoint& endpoint, EndpointAddr peer, std::string alpn,
                                Handler<std::expected<Connection, NetEndpointError>> done) {
    // Access::core gives a plain reference, so shared_from_this is needed to get an owning pointer
    // for the queued work.
    return connect_with(Access::core(endpoint).shared_from_this(), std::move(peer), std::move(alpn), true,
                        std::move(done));
}

// Done gets true once a relayed address is held, at once if there is one already. It gets false
// when the bound passes first, and straight away when the endpoint is closed, has no running relay
// client or has too many waits pending.
CancelOp endpoint_relay_wait(const Endpoint& endpoint, std::chrono::milliseconds bound, Handler<bool> done) {
    const auto c = Access::core(endpoint).shared_from_this();
    const auto op = c->next_op();
    enter(c, [c, op, bound, done = std::move(done)]() mutable { c->start_relay_wait(op, bound, std::move(done)); });
    return CancelOp(c, op);
}

void Endpoint::close() const {
    enter(h_->core, [c = h_->core] { c->start_close(); });
}

asio::io_context& Endpoint::context() const {
    return h_->core->io;
}

void Endpoint::on_moved(std::function<void(std::vector<Moved>)> handler) const {
    // The handler is set on the strand, where the relay code reads it, so the two do not race. A
    // later call replaces the earlier handler. Peers reported while no handler is set are not kept
    // for later, so it should be registered early.
    enter(h_->core, [c = h_->core, handler = std::move(handler)]() mutable { c->moved = std::move(handler); });
}

void Endpoint::on_stalled(std::function<void(const proto::NodePublicKey&)> handler) const {
    enter(h_->core, [c = h_->core, handler = std::move(handler)]() mutable { c->stalled = std::move(handler); });
}

void Endpoint::resolve(const proto::NodePublicKey& id, std::move_only_function<void(EndpointAddr)> done) const {
    const auto& found = h_->core->discovery;
    // With no discovery to ask, done runs inside this call, before resolve returns, and gets the
    // id with no addresses. A caller must not hold a lock that done also takes.
    if (!found || found->empty()) return done(EndpointAddr{id, {}, {}});
    found->resolve(id, std::move(done));
}

asio::strand<asio::io_context::executor_type> endpoint_strand(const Endpoint& endpoint) {
    // A copied strand shares its ordering with the original, so work posted on the result never
    // runs at the same time as the endpoint's own.
    return Access::core(endpoint).strand;
}

const proto::NodePublicKey& endpoint_public_key(const Endpoint& endpoint) {
    // This is a reference into the core, not a copy, so it must not be kept beyond the endpoint's
    // life.
    return Access::core(endpoint).id;
}

std::string endpoint_node_hex(const Endpoint& endpoint) {
    return proto::public_key_hex(endpoint_public_key(endpoint));
}

std::optional<std::uint16_t> endpoint_bound_port(const Endpoint& endpoint) {
    const auto& addrs = Access::core(endpoint).local_addrs;
    // With several sockets this is the port of the first one only; nullopt means that no address
    // is recorded.
    if (addrs.empty()) return std::nullopt;
    return addrs.front().port;
}

std::vector<sys::SocketAddr> endpoint_local_addrs(const Endpoint& endpoint) {
    return Access::core(endpoint).local_addrs;
}

EndpointStats endpoint_stats(const Endpoint& endpoint) {
    const auto& c = Access::core(endpoint).counters;
    // Relaxed loads are enough for independent counters, but the values are read one after
    // another. The result is no snapshot of a single moment, and sums across fields may be
    // slightly off.
    constexpr auto r = std::memory_order_relaxed;
    return EndpointStats{
        .connections = c.connections.load(r),
        .handshakes_completed = c.handshakes_completed.load(r),
        .handshakes_failed = c.handshakes_failed.load(r),
        .stream_bytes_received = c.stream_bytes_received.load(r),
        .recv_buffered_bytes = c.recv_buffered.load(r),
        .send_buffered_bytes = c.send_buffered.load(r),
        .datagrams_dropped = c.datagrams_dropped.load(r),
    };
}

std::vector<std::uint8_t> endpoint_certificate_der(const Endpoint& endpoint) {
    return Access::core(endpoint).identity->certificate_der();
}

// -------------------------------------------------------------- Connection

const proto::NodePublicKey& Connection::remote_id() const {
    // Points into the shared handle, as alpn() and greeting_sent() do, so it stays valid only
    // while a Connection or stream of this connection exists.
    return h_->remote_id;
}

const std::string& Connection::alpn() const {
    return h_->alpn;
}

const std::optional<Bytes>& Connection::greeting_sent() const {
    return h_->greeting_sent;
}

CancelOp Connection::read_greeting(Handler<std::optional<Bytes>> done) const {
    const auto op = h_->core->next_op();
    // Captures the handle and not just the core, so a caller that drops its Connection right after
    // this call cannot have release_handle run ahead of the read. The stream operations below do
    // the same.
    enter(h_->core->endpoint(), [h = h_, op, done = std::move(done)]() mutable {
        h->core->start_read_greeting(op, std::move(done));
    });
    return CancelOp(h_->core, op);
}

CancelOp Connection::open_bi(Handler<std::expected<BiStream, StreamError>> done) const {
    const auto op = h_->core->next_op();
    enter(h_->core->endpoint(),
          [h = h_, op, done = std::move(done)]() mutable { h->core->start_open_bi(op, std::move(done)); });
    return CancelOp(h_->core, op);
}

CancelOp Connection::open_bi_send(Bytes data, Handler<std::expected<BiStream, StreamError>> done) const {
    const auto op = h_->core->next_op();
    // The bytes are moved into the lambda, so unlike SendStream::write_all the caller has no
    // buffer to keep alive.
    enter(h_->core->endpoint(), [h = h_, op, data = std::move(data), done = std::move(done)]() mutable {
        h->core->start_open_bi_send(op, std::move(data), std::move(done));
    });
    return CancelOp(h_->core, op);
}

CancelOp Connection::accept_bi(Handler<std::expected<BiStream, StreamError>> done) const {
    const auto op = h_->core->next_op();
    enter(h_->core->endpoint(),
          [h = h_, op, done = std::move(done)]() mutable { h->core->start_accept_bi(op, std::move(done)); });
    return CancelOp(h_->core, op);
}

void Connection::close(std::uint64_t code, std::string_view reason) const {
    // The reason is copied into a string because the caller's view may be gone by the time the
    // lambda runs.
    enter(h_->core->endpoint(), [c = h_->core, code, reason = std::string(reason)]() mutable {
        c->start_close(code, std::move(reason));
    });
}

CancelOp Connection::closed(Handler<std::optional<ConnectionError>> done) const {
    const auto op = h_->core->next_op();
    // Takes the core alone, so waiting for the end of a connection does not itself hold its handle
    // open.
    enter(h_->core->endpoint(),
          [c = h_->core, op, done = std::move(done)]() mutable { c->start_closed(op, std::move(done)); });
    return CancelOp(h_->core, op);
}

asio::io_context& Connection::context() const {
    return h_->core->context();
}

void Connection::suspect() const {
    enter(h_->core->endpoint(), [c = h_->core] { c->start_suspect(); });
}

void Connection::let_idle() const {
    enter(h_->core->endpoint(), [c = h_->core] { c->start_let_idle(); });
}

std::optional<std::chrono::steady_clock::time_point> Connection::heard_at() const {
    const auto ns = h_->core->heard_ns.load(std::memory_order_relaxed);
    // Zero stands for nothing heard yet. Other values are nanoseconds on the steady clock, to be
    // compared only with steady_clock times and not with wall time.
    if (ns == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

EndpointAddr connection_peer_addr(const Connection& connection) {
    return Access::handle(connection)->core->peer_addr();
}

bool connection_relayed(const Connection& connection) {
    return Access::handle(connection)->core->relayed();
}

// ----------------------------------------------------------------- streams

SendStream::SendStream(std::shared_ptr<ConnHandle> c, std::shared_ptr<StreamCore> s)
    : conn_(std::move(c)), stream_(std::move(s)) {}
// Moving leaves both pointers of the source null. The destructor, ended() and end_acknowledged()
// allow for that; the other calls use the pointers unchecked, so they must not be made on a
// moved-from stream.
SendStream::SendStream(SendStream&&) noexcept = default;

SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        // Takes the current stream out so that old's destructor releases it at the end of this
        // block. Assigning straight over the members would drop it without release_send. The self
        // check above matters too: without it, assigning a stream to itself would release it.
        SendStream old(std::move(*this));
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

SendStream::~SendStream() {
    // Release is handed over before the members are destroyed, so if this stream held the last
    // ConnHandle, release_send is entered ahead of release_handle.
    if (stream_) enter(conn_->core->endpoint(), [c = conn_->core, s = stream_] { c->release_send(s); });
}

CancelOp SendStream::write_all(std::span<const std::uint8_t> data,
                               Handler<std::expected<void, StreamError>> done) {
    const auto op = conn_->core->next_op();
    // Only the span's pointer and length are captured, not the bytes. The caller's buffer must
    // stay valid and unchanged after this call returns, until done has been called.
    enter(conn_->core->endpoint(), [h = conn_, s = stream_, op, data, done = std::move(done)]() mutable {
        h->core->start_write(s, op, data, std::move(done));
    });
    return CancelOp(conn_->core, op);
}

CancelOp SendStream::finish(Handler<std::expected<void, StreamError>> done) {
    const auto op = conn_->core->next_op();
    enter(conn_->core->endpoint(), [h = conn_, s = stream_, op, done = std::move(done)]() mutable {
        h->core->start_finish(s, op, std::move(done));
    });
    return CancelOp(conn_->core, op);
}

CancelOp SendStream::write_all_and_finish(std::span<const std::uint8_t> data,
                                          Handler<std::expected<void, StreamError>> done) {
    const auto op = conn_->core->next_op();
    enter(conn_->core->endpoint(), [h = conn_, s = stream_, op, data, done = std::move(done)]() mutable {
        h->core->start_write_finish(s, op, data, std::move(done));
    });
    return CancelOp(conn_->core, op);
}

bool SendStream::ended() const {
    // Reads an atomic directly instead of entering the strand, so the answer is immediate but may
    // be out of date the next moment. A moved-from stream gives false.
    return stream_ && stream_->ended.load(std::memory_order_acquire);
}

bool SendStream::end_acknowledged() const {
    return stream_ && stream_->end_acked.load(std::memory_order_acquire);
}

std::int64_t SendStream::id() const {
    return stream_->id;
}

asio::io_context& SendStream::context() const {
    return conn_->core->context();
}

RecvStream::RecvStream(std::shared_ptr<ConnHandle> c, std::shared_ptr<StreamCore> s)
    : conn_(std::move(c)), stream_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;

RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        // Same exchange as in SendStream: old carries the previous stream to its destructor, which
        // calls release_recv for it.
        RecvStream old(std::move(*this));
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

RecvStream::~RecvStream() {
    if (stream_) enter(conn_->core->endpoint(), [c = conn_->core, s = stream_] { c->release_recv(s); });
}

namespace {

// One path for the three kinds of read. The meaning of n depends on kind: the most bytes for
// Chunk, the exact count for Exact and the upper limit for ToEnd.
CancelOp start_read(const std::shared_ptr<ConnHandle>& conn, const std::shared_ptr<StreamCore>& stream,
                    StreamCore::ReadKind kind, std::size_t n, Handler<ReadResult> done) {
    const auto op = conn->core->next_op();
    enter(conn->core->endpoint(), [h = conn, s = stream, op, kind, n, done = std::move(done)]() mutable {
        h->core->start_read(s, op, kind, n, std::move(done));
    });
    return CancelOp(conn->core, op);
}

// read_exact and read_to_end always carry bytes when they succeed.
Handler<ReadResult> whole(Handler<std::expected<Bytes, StreamError>> done) {
    // Adapts a handler that expects plain bytes to ReadResult, whose value is an optional. Errors
    // pass through unchanged, and a success without bytes becomes an empty buffer.
    return [done = std::move(done)](ReadResult r) mutable {
        if (!r) return done(std::unexpected(std::move(r.error())));
        done(r->has_value() ? std::move(**r) : Bytes{});
    };
}

}  // namespace

CancelOp RecvStream::read_chunk(std::size_t max,
                                Handler<std::expected<std::optional<Bytes>, StreamError>> done) {
    // Passes done on without whole(), so the caller sees the optional itself and must handle a
    // success that carries no bytes.
    return start_read(conn_, stream_, StreamCore::ReadKind::Chunk, max, std::move(done));
}

CancelOp RecvStream::read_exact(std::size_t n, Handler<std::expected<Bytes, StreamError>> done) {
    return start_read(conn_, stream_, StreamCore::ReadKind::Exact, n, whole(std::move(done)));
}

CancelOp RecvStream::read_to_end(std::size_t limit, Handler<std::expected<Bytes, StreamError>> done) {
    return start_read(conn_, stream_, StreamCore::ReadKind::ToEnd, limit, whole(std::move(done)));
}

bool RecvStream::at_end() const {
    // All three conditions are needed: the end has arrived, the peer did not reset the stream, and
    // nothing is left in rx. With 6 bytes still buffered the answer is false even though the end
    // was received.
    return stream_ && stream_->fin_received && !stream_->reset_code && stream_->rx.size() == 0;
}

std::int64_t RecvStream::id() const {
    return stream_->id;
}

asio::io_context& RecvStream::context() const {
    return conn_->core->context();
}

}  // namespace vyn::net::quic
