// The stream half of a connection: the callbacks that carry stream events in,
// the reads and writes the public handles start, flow-control credit, and
// cancellation. The rest of the connection lives in conn_core.cpp.

#include <asio/post.hpp>

#include <algorithm>
#include <cassert>

#include "core.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::quic::detail {

namespace limits = proto::limits;

namespace {

// What one stream may hold written and unacknowledged before write_all waits.
constexpr std::uint64_t stream_send_buffer = open_send_bytes;

}  // namespace

// ----------------------------------------------------------------- streams

std::shared_ptr<StreamCore> ConnCore::stream(std::int64_t id) const {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

int ConnCore::on_stream_open(std::int64_t id) {
    if (!ngtcp2_is_bidi_stream(id) || streams_.contains(id)) return 0;
    auto s = std::make_shared<StreamCore>(id);
    streams_.emplace(id, s);
    incoming_.push_back(s);
    serve_accept_waiters();
    return 0;
}

int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data,
                                  std::size_t len) {
    ep_->counters.stream_bytes_received.fetch_add(len, std::memory_order_relaxed);
    if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id)) {
        greeting_data(id, flags, data, len);
        return 0;
    }
    if (!streams_.contains(id) && !ngtcp2_conn_is_local_stream(conn_, id)) on_stream_open(id);
    auto s = stream(id);
    if (!s || s->recv_released || s->reset_code) {
        // Nobody will read these bytes: their connection credit goes straight back.
        if (len) ngtcp2_conn_extend_max_offset(conn_, len);
        return 0;
    }
    s->rx.append(std::span<const std::uint8_t>(data, len));
    ep_->counters.recv_buffered.fetch_add(len, std::memory_order_relaxed);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    try_read(*s);
    return 0;
}

int ConnCore::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
    auto s = stream(id);
    if (!s) return 0;
    const std::uint64_t before = s->tx.buffered();
    s->tx.ack(offset, len);
    ep_->counters.send_buffered.fetch_sub(before - s->tx.buffered(), std::memory_order_relaxed);
    // The end is acknowledged with the last bytes it rode with, or alone as an
    // empty range at the end.
    if (s->fin_sent && !s->fin_acked && s->tx.buffered() == 0 &&
        (!s->fin_alone || (len == 0 && offset == s->tx.end_offset()))) {
        s->fin_acked = true;
        s->end_acked.store(true, std::memory_order_release);
        settle_finish(*s, std::nullopt);
    }
    pump_write(*s);
    return 0;
}

void ConnCore::settle_finish(StreamCore& s, std::optional<StreamError> error) {
    if (!s.finish) return;
    auto done = std::move(s.finish->done);
    stream_ops_.erase(s.finish->op);
    s.finish.reset();
    if (error)
        done(std::unexpected(std::move(*error)));
    else
        done({});
}

int ConnCore::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    auto s = stream(id);
    if (!s) return 0;
    s->transport_closed = true;
    s->ended.store(true, std::memory_order_release);
    // A peer's stream that ended frees its place for the next one.
    if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    streams_.erase(id);
    // The transport closes a stream only once our end is acknowledged or the
    // sending side was reset, and we reset only when the SendStream is gone.
    // (A peer that stops us after our end went out gets it all the same.)
    if (s->fin_sent) {
        s->fin_acked = true;
        s->end_acked.store(true, std::memory_order_release);
        settle_finish(*s, std::nullopt);
    } else if (!s->send_released) {
        peer_stopped(*s, (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0);
    }
    ep_->counters.send_buffered.fetch_sub(s->tx.buffered(), std::memory_order_relaxed);
    s->tx.clear();
    try_read(*s);
    return 0;
}

int ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
    if (greeting_stream_ == id || (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id))) {
        if (role_ == Role::Client && !greeting_ended_) greeting_over(std::nullopt);
        return 0;
    }
    auto s = stream(id);
    if (!s) return 0;
    s->reset_code = code;
    drop_rx(*s);
    try_read(*s);
    return 0;
}

// The peer asked us to stop sending. The library answers it with a reset by
// itself and tells us nothing; we learn it when a write on the stream is
// refused, or when the stream closes with our end never acknowledged.
void ConnCore::peer_stopped(StreamCore& s, std::uint64_t code) {
    if (s.stop_code) return;
    s.stop_code = code;
    s.send_shut = true;
    // The bytes stay until the stream closes: see release_send.
    if (s.write) {
        auto done = std::move(s.write->done);
        stream_ops_.erase(s.write->op);
        s.write.reset();
        done(std::unexpected(simple(StreamError::Kind::Stopped, code)));
    }
    settle_finish(s, simple(StreamError::Kind::Stopped, code));
}

int ConnCore::on_extend_max_stream_data(std::int64_t id) {
    if (auto s = stream(id)) {
        s->blocked = false;
        queue_send(*s);
    }
    return 0;
}

int ConnCore::on_extend_max_local_bidi() {
    streams_extended_ = true;
    return 0;
}

void ConnCore::credit(StreamCore& s, std::uint64_t bytes) {
    if (bytes == 0 || !conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
    if (!s.transport_closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, bytes);
    ngtcp2_conn_extend_max_offset(conn_, bytes);
    ep_->schedule_flush(shared_from_this());
}

void ConnCore::drop_rx(StreamCore& s) {
    const std::size_t n = s.rx.size();
    s.rx.clear();
    ep_->counters.recv_buffered.fetch_sub(n, std::memory_order_relaxed);
    credit(s, s.credit.consume(n));
}

void ConnCore::try_read(StreamCore& s) {
    if (!s.read) return;
    auto finish = [&](ReadResult result) {
        auto done = std::move(s.read->done);
        stream_ops_.erase(s.read->op);
        s.read.reset();
        done(std::move(result));
    };
    auto take = [&](std::size_t n) {
        auto bytes = s.rx.take(n);
        ep_->counters.recv_buffered.fetch_sub(n, std::memory_order_relaxed);
        credit(s, s.credit.consume(n));
        return bytes;
    };
    const std::size_t have = s.rx.size();
    const std::size_t want = s.read->n;
    if (s.reset_code) return finish(std::unexpected(simple(StreamError::Kind::Reset, *s.reset_code)));
    switch (s.read->kind) {
        case StreamCore::ReadKind::Chunk:
            if (have > 0) return finish(std::optional<Bytes>(take(std::min(have, want))));
            if (s.fin_received) return finish(std::optional<Bytes>());
            break;
        case StreamCore::ReadKind::Exact:
            if (have >= want) return finish(std::optional<Bytes>(take(want)));
            if (s.fin_received)
                return finish(std::unexpected(short_read(StreamError::Kind::UnexpectedEnd, want, have)));
            break;
        case StreamCore::ReadKind::ToEnd:
            if (have > want)
                return finish(std::unexpected(short_read(StreamError::Kind::TooLong, want, have)));
            if (s.fin_received) return finish(std::optional<Bytes>(take(have)));
            break;
    }
    if (cause_) return finish(std::unexpected(lost(*cause_)));
    if (s.transport_closed) return finish(std::optional<Bytes>());
    // The read wants more than has come. Credit for the bytes it will take is
    // due now, or a read longer than the window would wait for ever.
    if (s.read->kind != StreamCore::ReadKind::Chunk)
        credit(s, s.credit.raise_to(s.credit.consumed() + std::min(have, want)));
}

void ConnCore::pump_write(StreamCore& s) {
    if (!s.write) return;
    auto finish = [&](WriteResult result) {
        auto done = std::move(s.write->done);
        stream_ops_.erase(s.write->op);
        s.write.reset();
        done(std::move(result));
    };
    if (s.stop_code) return finish(std::unexpected(simple(StreamError::Kind::Stopped, *s.stop_code)));
    if (cause_) return finish(std::unexpected(lost(*cause_)));
    const std::uint64_t room = stream_send_buffer - std::min(stream_send_buffer, s.tx.buffered());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, s.write->left));
    if (n > 0) {
        s.tx.append(std::span<const std::uint8_t>(s.write->data, n));
        ep_->counters.send_buffered.fetch_add(n, std::memory_order_relaxed);
        s.write->data += n;
        s.write->left -= n;
        queue_send(s);
    }
    if (s.write->left == 0) finish({});
}

void ConnCore::serve_open_waiters() {
    while (!open_waiters_.empty()) {
        auto h = handle_.lock();
        if (!h) return;
        std::int64_t id = 0;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
        auto w = std::move(open_waiters_.front());
        open_waiters_.pop_front();
        if (rv != 0) {
            w.done(std::unexpected(lost(ended(ConnectionError::Kind::TransportError, ngtcp2_strerror(rv)))));
            continue;
        }
        auto s = std::make_shared<StreamCore>(id);
        streams_.emplace(id, s);
        if (w.data) {
            s->tx.append(*w.data);
            ep_->counters.send_buffered.fetch_add(w.data->size(), std::memory_order_relaxed);
            s->fin_requested = true;
            queue_send(*s);
        }
        w.done(Access::bi(h, s));
    }
}

void ConnCore::serve_accept_waiters() {
    while (!accept_waiters_.empty() && !incoming_.empty()) {
        auto h = handle_.lock();
        if (!h) return;
        auto w = std::move(accept_waiters_.front());
        accept_waiters_.pop_front();
        auto s = std::move(incoming_.front());
        incoming_.pop_front();
        w.done(Access::bi(h, s));
    }
}

// --------------------------------------------------------------- greetings

bool ConnCore::peer_greets() const {
    if (!conn_ || !ep_->transport.greetings) return false;
    const ngtcp2_transport_params* peer = ngtcp2_conn_get_remote_transport_params(conn_);
    return peer && peer->initial_max_streams_uni > 0;
}

void ConnCore::greet() {
    greet_tried_ = true;
    if (!peer_greets()) return;
    Bytes bytes;
    if (ep_->greeting) {
        const auto alpn = tls_selected_alpn(tls_);
        if (auto said = ep_->greeting(alpn ? *alpn : std::string())) bytes = std::move(*said);
    }
    // Past the client's window it would never end: the client would wait out its bound.
    assert(bytes.size() <= limits::quic_greeting_bytes);
    std::int64_t id = 0;
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
        // The client waits for the greeting it was told of: better no connection.
        close_liberr(rv);
        return;
    }
    auto s = std::make_shared<StreamCore>(id);
    s->tx.append(bytes);
    ep_->counters.send_buffered.fetch_add(bytes.size(), std::memory_order_relaxed);
    s->fin_requested = true;
    streams_.emplace(id, s);
    queue_send(*s);
    greeting_sent_ = std::move(bytes);
}

void ConnCore::greeting_data(std::int64_t id, std::uint32_t flags, const std::uint8_t* data,
                             std::size_t len) {
    // Kept aside, never read through a stream: the connection's credit goes back at once.
    if (len) ngtcp2_conn_extend_max_offset(conn_, len);
    if (role_ != Role::Client || !ep_->transport.greetings || greeting_ended_) return;
    if (greeting_stream_ && *greeting_stream_ != id) return;
    greeting_stream_ = id;
    if (greeting_rx_.size() + len > limits::quic_greeting_bytes) return greeting_over(std::nullopt);
    greeting_rx_.insert(greeting_rx_.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) greeting_over(std::move(greeting_rx_));
}

void ConnCore::greeting_over(std::optional<Bytes> bytes) {
    greeting_ended_ = true;
    greeting_ = std::move(bytes);
    greeting_rx_.clear();
    auto waiters = std::move(greeting_waiters_);
    for (auto& [op, done] : waiters)
        done(greeting_);
}

void ConnCore::start_read_greeting(std::uint64_t op, Handler<std::optional<Bytes>> done) {
    if (role_ != Role::Client) return done(std::nullopt);
    if (greeting_ended_) return done(greeting_);
    if (cause_ || !peer_greets()) return done(std::nullopt);
    greeting_waiters_.emplace_back(op, std::move(done));
}

// ------------------------------------------------------- public operations

void ConnCore::start_open_bi(std::uint64_t op, Handler<BiResult> done) {
    if (cause_) return done(std::unexpected(lost(*cause_)));
    open_waiters_.push_back(Waiter{op, std::move(done)});
    serve_open_waiters();
    ep_->schedule_flush(shared_from_this());
}

void ConnCore::start_open_bi_send(std::uint64_t op, Bytes data, Handler<BiResult> done) {
    if (cause_) return done(std::unexpected(lost(*cause_)));
    if (data.size() > stream_send_buffer) return done(std::unexpected(simple(StreamError::Kind::Busy)));
    open_waiters_.push_back(Waiter{op, std::move(done), std::move(data)});
    serve_open_waiters();
    // Called from outside the endpoint's own code (see enter()), as a write
    // is: the bytes go now, not at a later step.
    flush();
}

void ConnCore::start_accept_bi(std::uint64_t op, Handler<BiResult> done) {
    if (cause_ && incoming_.empty()) return done(std::unexpected(lost(*cause_)));
    accept_waiters_.push_back(Waiter{op, std::move(done)});
    serve_accept_waiters();
}

void ConnCore::start_write(const std::shared_ptr<StreamCore>& s, std::uint64_t op,
                           std::span<const std::uint8_t> data, Handler<WriteResult> done) {
    if (s->write) return done(std::unexpected(simple(StreamError::Kind::Busy)));
    if (s->fin_requested) return done(std::unexpected(simple(StreamError::Kind::Finished)));
    if (s->stop_code) return done(std::unexpected(simple(StreamError::Kind::Stopped, *s->stop_code)));
    if (cause_) return done(std::unexpected(lost(*cause_)));
    if (data.empty()) return done({});
    s->write = StreamCore::PendingWrite{op, data.data(), data.size(), std::move(done)};
    stream_ops_[op] = s;
    pump_write(*s);
    // Called from outside the endpoint's own code (see enter()): send now
    // rather than as a later step, which a round trip would wait for.
    flush();
}

void ConnCore::start_finish(const std::shared_ptr<StreamCore>& s, std::uint64_t op,
                            Handler<WriteResult> done) {
    if (s->write) return done(std::unexpected(simple(StreamError::Kind::Busy)));
    if (s->fin_requested) return done(std::unexpected(simple(StreamError::Kind::Finished)));
    if (s->stop_code) return done(std::unexpected(simple(StreamError::Kind::Stopped, *s->stop_code)));
    if (cause_) return done(std::unexpected(lost(*cause_)));
    s->fin_requested = true;
    s->finish = StreamCore::PendingWrite{op, nullptr, 0, std::move(done)};
    stream_ops_[op] = s;
    queue_send(*s);
    // A write that ends its stream once its last bytes are taken comes here
    // from an acknowledgement, inside the library: the end goes after it.
    if (in_library_)
        ep_->schedule_flush(shared_from_this());
    else
        flush();
}

void ConnCore::start_write_finish(const std::shared_ptr<StreamCore>& s, std::uint64_t op,
                                  std::span<const std::uint8_t> data, Handler<WriteResult> done) {
    // Bytes the buffer takes at once complete the write inside start_write,
    // before its flush: the end is queued with them and both go in one packet,
    // so a peer that reads the answer finds the stream's end with it. More
    // than that is written as the peer acknowledges, and the end follows.
    start_write(s, op, data, [self = shared_from_this(), s, op, done = std::move(done)](WriteResult written) mutable {
        if (!written) return done(std::move(written));
        self->start_finish(s, op, std::move(done));
    });
}

void ConnCore::start_read(const std::shared_ptr<StreamCore>& s, std::uint64_t op, StreamCore::ReadKind kind,
                          std::size_t n, Handler<ReadResult> done) {
    if (s->read) return done(std::unexpected(simple(StreamError::Kind::Busy)));
    if (kind == StreamCore::ReadKind::Chunk) n = std::clamp<std::size_t>(n, 1, limits::quic_read_chunk_bytes);
    s->read = StreamCore::PendingRead{op, kind, n, std::move(done)};
    stream_ops_[op] = s;
    try_read(*s);
}

void ConnCore::release_send(const std::shared_ptr<StreamCore>& s) {
    s->send_released = true;
    if (s->write) {
        auto done = std::move(s->write->done);
        stream_ops_.erase(s->write->op);
        s->write.reset();
        done(std::unexpected(simple(StreamError::Kind::Cancelled)));
    }
    settle_finish(*s, simple(StreamError::Kind::Cancelled));
    if (s->fin_requested || s->send_shut || s->transport_closed) return;
    s->send_shut = true;
    // The bytes stay until the transport closes the stream (on_stream_close
    // frees them): it does not copy what it sends, and packets of them it
    // holds as lost may still be sent again after the reset.
    if (conn_ && (state_ == State::Handshaking || state_ == State::Open)) {
        // Abandoned unfinished: the peer learns the stream was cut short.
        ngtcp2_conn_shutdown_stream_write(conn_, s->id, 0);
        ep_->schedule_flush(shared_from_this());
    }
}

void ConnCore::release_recv(const std::shared_ptr<StreamCore>& s) {
    s->recv_released = true;
    if (s->read) {
        auto done = std::move(s->read->done);
        stream_ops_.erase(s->read->op);
        s->read.reset();
        done(std::unexpected(simple(StreamError::Kind::Cancelled)));
    }
    drop_rx(*s);
    if (s->fin_received || s->reset_code || s->transport_closed) return;
    if (conn_ && (state_ == State::Handshaking || state_ == State::Open)) {
        ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
        ep_->schedule_flush(shared_from_this());
    }
}

void ConnCore::cancel_op(std::uint64_t op) {
    asio::post(
        strand_, own(ep_, [self = shared_from_this(), op] {
            if (auto it = self->stream_ops_.find(op); it != self->stream_ops_.end()) {
                auto s = it->second.lock();
                self->stream_ops_.erase(it);
                if (!s) return;
                const auto cancelled = std::unexpected(simple(StreamError::Kind::Cancelled));
                if (s->read && s->read->op == op) {
                    auto done = std::move(s->read->done);
                    s->read.reset();
                    done(cancelled);
                } else if (s->write && s->write->op == op) {
                    auto done = std::move(s->write->done);
                    s->write.reset();
                    done(cancelled);
                } else if (s->finish && s->finish->op == op) {
                    // The end stays queued; only the wait for its acknowledgement ends.
                    auto done = std::move(s->finish->done);
                    s->finish.reset();
                    done(cancelled);
                }
                return;
            }
            for (auto* q : {&self->open_waiters_, &self->accept_waiters_}) {
                auto it = std::find_if(q->begin(), q->end(), [op](const Waiter& w) { return w.op == op; });
                if (it != q->end()) {
                    auto done = std::move(it->done);
                    q->erase(it);
                    done(std::unexpected(simple(StreamError::Kind::Cancelled)));
                    return;
                }
            }
            auto& gw = self->greeting_waiters_;
            if (auto g = std::find_if(gw.begin(), gw.end(), [op](const auto& w) { return w.first == op; });
                g != gw.end()) {
                auto done = std::move(g->second);
                gw.erase(g);
                done(std::nullopt);
                return;
            }
            auto& cw = self->closed_waiters_;
            auto it = std::find_if(cw.begin(), cw.end(), [op](const auto& w) { return w.first == op; });
            if (it != cw.end()) {
                auto done = std::move(it->second);
                cw.erase(it);
                done(std::nullopt);
            }
        }));
}

}  // namespace vyn::net::quic::detail
