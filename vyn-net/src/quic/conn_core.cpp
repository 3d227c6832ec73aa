// One QUIC connection: the ngtcp2 connection and its TLS session, packets in
// and out, the handshake and the peer check, closing, and the timer. Its
// streams are in conn_streams.cpp.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <asio/defer.hpp>

#include <algorithm>
#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "core.hpp"
#include "vyn/net/quic/connect_early.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::quic::detail {

namespace limits = proto::limits;

namespace {

// Packets one flush writes before it lets the other connections have a turn.
constexpr int flush_burst = 64;
// How close a deadline must be to run without a kernel timer.
constexpr ngtcp2_duration pacing_slack = 50 * NGTCP2_MICROSECONDS;
// A direct path whose peer leaves what we sent unanswered this long (or two
// probe times, on a slow path) has its peer nudged through the relay (see
// nudge_deadline): a NAT that forgot the peer's mappings but keeps its port
// drops what we send until the peer sends to us, and the peer learns of
// nothing it could act on (the relay still sees it where it did).
constexpr ngtcp2_duration nudge_after = 250 * NGTCP2_MILLISECONDS;

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

ConnCore& self_of(void* user_data) {
    return *static_cast<ConnCore*>(user_data);
}

ngtcp2_conn* conn_of_ref(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnCore*>(ref->user_data)->raw();
}

int cb_handshake_completed(ngtcp2_conn*, void* ud) {
    return self_of(ud).on_handshake_completed();
}
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) {
    return self_of(ud).on_handshake_confirmed();
}
int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path*, ngtcp2_path_validation_result res,
                       void* ud) {
    if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) self_of(ud).on_peer_moved();
    return 0;
}
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
    return self_of(ud).on_recv_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
    return self_of(ud).on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    return self_of(ud).on_stream_open(id);
}
int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
    return self_of(ud).on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    return self_of(ud).on_stream_reset(id, code);
}
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self_of(ud).on_extend_max_stream_data(id);
}
int cb_extend_max_local_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
    return self_of(ud).on_extend_max_local_bidi();
}
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len, void* ud) {
    return self_of(ud).on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self_of(ud).on_remove_cid(cid);
}
int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    return self_of(ud).on_stateless_reset();
}
void cb_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    tls_random(std::span<std::uint8_t>(dest, len));
}

ngtcp2_callbacks callbacks(bool client) {
    ngtcp2_callbacks cb{};
    if (client) {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = cb_handshake_completed;
    cb.handshake_confirmed = cb_handshake_confirmed;
    cb.path_validation = cb_path_validation;
    cb.recv_stream_data = cb_recv_stream_data;
    cb.acked_stream_data_offset = cb_acked;
    cb.stream_open = cb_stream_open;
    cb.stream_close = cb_stream_close;
    cb.stream_reset = cb_stream_reset;
    cb.extend_max_stream_data = cb_extend_max_stream_data;
    cb.extend_max_local_streams_bidi = cb_extend_max_local_bidi;
    cb.rand = cb_rand;
    cb.get_new_connection_id = cb_new_cid;
    cb.remove_connection_id = cb_remove_cid;
    cb.recv_stateless_reset = cb_stateless_reset;
    return cb;
}

ngtcp2_settings settings_for(const TransportSettings& t, bool server, ngtcp2_tstamp ts) {
    ngtcp2_settings s;
    ngtcp2_settings_default(&s);
    s.initial_ts = ts;
    s.initial_rtt = to_ns(t.initial_rtt);
    // A dialler's patience is its caller's to bound; an inbound handshake is a
    // stranger holding our memory, so it gets a limit.
    s.handshake_timeout =
        server ? to_ns(std::chrono::duration_cast<std::chrono::milliseconds>(limits::quic_handshake_time))
               : UINT64_MAX;
    // Fixed windows: memory per stream stays at the named bound.
    s.max_window = 0;
    s.max_stream_window = 0;
    return s;
}

ngtcp2_transport_params params_for(const TransportSettings& t) {
    ngtcp2_transport_params p;
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = limits::quic_stream_window;
    p.initial_max_stream_data_bidi_remote = limits::quic_stream_window;
    p.initial_max_stream_data_uni = 0;
    p.initial_max_data = limits::quic_connection_window;
    p.initial_max_streams_bidi = limits::quic_concurrent_streams;
    p.initial_max_streams_uni = 0;
    // One unidirectional stream each way is the sign that we speak greetings;
    // only the server's carries anything (see TransportSettings::greetings).
    if (t.greetings) {
        p.initial_max_streams_uni = 1;
        p.initial_max_stream_data_uni = limits::quic_greeting_bytes;
    }
    p.max_idle_timeout = to_ns(t.idle_timeout);
    p.max_udp_payload_size = max_datagram_bytes;
    p.disable_active_migration = 1;
    return p;
}

ngtcp2_cid random_cid(std::size_t len) {
    ngtcp2_cid cid;
    cid.datalen = len;
    tls_random(std::span<std::uint8_t>(cid.data, len));
    return cid;
}

ngtcp2_path path_of(const sys::RawSocketAddr& local, const sys::RawSocketAddr& remote) {
    ngtcp2_path p{};
    p.local.addr = const_cast<sockaddr*>(local.get());
    p.local.addrlen = local.len;
    p.remote.addr = const_cast<sockaddr*>(remote.get());
    p.remote.addrlen = remote.len;
    return p;
}

std::string hex(const proto::NodePublicKey& key) {
    return proto::public_key_hex(key);
}

}  // namespace

int verify_peer_trampoline(gnutls_session_t session) {
    auto* ref = tls_session_conn_ref(session);
    if (!ref || !ref->user_data) return GNUTLS_E_CERTIFICATE_ERROR;
    return static_cast<ConnCore*>(ref->user_data)->verify_peer(session);
}

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, Role role, std::size_t socket,
                   const sys::RawSocketAddr& local, const sys::RawSocketAddr& remote)
    : ep_(std::move(ep)),
      strand_(ep_->strand),
      role_(role),
      socket_(socket),
      local_(local),
      remote_(remote),
      timer_(strand_) {
    ref_.get_conn = conn_of_ref;
    ref_.user_data = this;
}

ConnCore::~ConnCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    tls_session_delete(tls_);
}

asio::io_context& ConnCore::context() const {
    return ep_->io;
}

EndpointAddr ConnCore::peer_addr() const {
    EndpointAddr a{*remote_id_, {}};
    if (auto addr = sys::socket_addr_from_raw(remote_.get(), remote_.len)) a.addrs.push_back(*addr);
    return a;
}

std::expected<void, std::string> ConnCore::init_client(const proto::NodePublicKey& expect,
                                                       const std::string& alpn,
                                                       std::shared_ptr<ConnectAttempt> attempt) {
    expect_ = expect;
    alpn_ = alpn;
    const ngtcp2_cid dcid = random_cid(18);
    const ngtcp2_cid scid = random_cid(cid_bytes);
    const ngtcp2_path path = path_of(local_, remote_);
    const ngtcp2_tstamp ts = now_ts();
    const auto settings = settings_for(ep_->transport, false, ts);
    const auto params = params_for(ep_->transport);
    const auto cb = callbacks(true);
    if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                        &params, nullptr, this);
        rv != 0)
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    const std::string offered[] = {alpn};
    auto tls = tls_session_new(false, *ep_->identity, offered, &ref_);
    if (!tls) return std::unexpected(tls.error());
    tls_ = *tls;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (ep_->transport.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(ep_->transport.keep_alive));
    attempt_ = std::move(attempt);
    cids_.emplace_back(scid);
    ep_->route(cids_.back(), shared_from_this());
    return {};
}

std::expected<void, std::string> ConnCore::init_server(const ngtcp2_pkt_hd& hd) {
    const ngtcp2_cid scid = random_cid(cid_bytes);
    const ngtcp2_path path = path_of(local_, remote_);
    const ngtcp2_tstamp ts = now_ts();
    auto settings = settings_for(ep_->transport, true, ts);
    settings.token = hd.token;
    auto params = params_for(ep_->transport);
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret.data(),
                                                 ep_->reset_secret.size(), &scid);
    const auto cb = callbacks(false);
    if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params,
                                        nullptr, this);
        rv != 0)
        return std::unexpected(std::string(ngtcp2_strerror(rv)));
    auto tls = tls_session_new(true, *ep_->identity, ep_->alpns, &ref_);
    if (!tls) return std::unexpected(tls.error());
    tls_ = *tls;
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
    if (ep_->transport.keep_alive.count() > 0)
        ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(ep_->transport.keep_alive));
    cids_.emplace_back(hd.dcid);
    cids_.emplace_back(scid);
    for (const auto& k : cids_)
        ep_->route(k, shared_from_this());
    return {};
}

// ---------------------------------------------------------------- packets in

void ConnCore::on_datagram(const std::uint8_t* data, std::size_t len, const sys::RawSocketAddr& local,
                           const sys::RawSocketAddr& from, ngtcp2_tstamp ts) {
    auto self = shared_from_this();
    switch (state_) {
        case State::Gone:
        case State::Draining:
            return;
        case State::Closing:
            // Repeat our close to a peer that keeps talking, less often each time.
            ++closing_hits_;
            if ((closing_hits_ & (closing_hits_ - 1)) != 0) return;
            if (!close_packet_.empty()) {
                ngtcp2_addr to{const_cast<sockaddr*>(remote_.get()), remote_.len};
                ngtcp2_addr at{const_cast<sockaddr*>(local_.get()), local_.len};
                ep_->send(socket_, close_packet_.data(), close_packet_.size(), to, at);
            }
            return;
        case State::Handshaking:
        case State::Open:
            break;
    }
    const ngtcp2_path path = path_of(local, from);
    ngtcp2_pkt_info pi{};
    in_library_ = true;
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, ts);
    in_library_ = false;
    switch (rv) {
        case 0:
            last_rx_ = ts;
            if (std::exchange(suspect_, false)) keep_alive_as_set();
            after_events();
            if (state_ == State::Open) heard_ns.store(static_cast<std::int64_t>(ts), std::memory_order_relaxed);
            return;
        case NGTCP2_ERR_DRAINING:
            enter_draining(reset_seen_ ? ended(ConnectionError::Kind::Reset) : cause_from_peer());
            return;
        case NGTCP2_ERR_CRYPTO: {
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            if (refusal_.empty())
                refusal_ =
                    fmt::format("TLS handshake failed (TLS alert {}, {})", alert, tls_alert_name(alert));
            ngtcp2_connection_close_error e;
            ngtcp2_connection_close_error_default(&e);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, alert, nullptr, 0);
            close_with(e, ended(ConnectionError::Kind::TransportError, refusal_));
            return;
        }
        case NGTCP2_ERR_DROP_CONN:
        case NGTCP2_ERR_RETRY:
            fail_everything(ended(ConnectionError::Kind::TransportError, "dropped"));
            gone();
            return;
        default:
            close_liberr(rv);
            return;
    }
}

void ConnCore::after_events() {
    if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
    const bool completed = ngtcp2_conn_get_handshake_completed(conn_) != 0;
    // The greeting goes as soon as the client's transport parameters say it
    // takes one, which is as the server's handshake flight goes.
    if (role_ == Role::Server && !greet_tried_ && ngtcp2_conn_get_remote_transport_params(conn_)) {
        greet();
        if (state_ != State::Handshaking && state_ != State::Open) return;
    }
    if (state_ == State::Handshaking && remote_id_ &&
        (role_ == Role::Server ? completed : confirmed_ || (completed && attempt_ && attempt_->early)))
        become_ready();
    if (streams_extended_) {
        streams_extended_ = false;
        serve_open_waiters();
    }
}

ConnectionError ConnCore::cause_from_peer() const {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    const std::string reason = close_reason_text(
        std::string_view(reinterpret_cast<const char*>(e.reason), e.reason ? e.reasonlen : 0));
    switch (e.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
            return ConnectionError{
                .kind = ConnectionError::Kind::ClosedByPeer, .code = e.error_code, .reason = reason};
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return ended(ConnectionError::Kind::TimedOut);
        default:
            return ConnectionError{
                .kind = ConnectionError::Kind::PeerTransportError, .code = e.error_code, .reason = reason};
    }
}

std::string ConnCore::connect_failure_text(const ConnectionError& cause) const {
    if (!refusal_.empty()) return refusal_;
    if (auto refused = handshake_refusal_text(cause)) return *refused;
    return cause.text();
}

// ------------------------------------------------------------ TLS and state

int ConnCore::verify_peer(gnutls_session_t session) {
    auto key = tls_peer_ed25519_key(session);
    if (!key) {
        refusal_ = key.error();
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto pub = proto::public_key_from_bytes(*key);
    if (!pub) {
        refusal_ = "peer certificate holds no valid Ed25519 key";
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (role_ == Role::Client) {
        // Without this check every peer would be accepted: the certificate is
        // self-signed, and the handshake only proves the peer holds its key.
        if (*pub != *expect_) {
            refusal_ =
                fmt::format("peer identity mismatch: dialled {}, presented {}", hex(*expect_), hex(*pub));
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
    } else if (ep_->client_filter && !ep_->client_filter(*pub)) {
        refusal_ = fmt::format("client {} refused", hex(*pub));
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    remote_id_ = *pub;
    return 0;
}

int ConnCore::on_handshake_completed() {
    // The certificate was judged during the handshake; look again now that it is done.
    auto alpn = tls_selected_alpn(tls_);
    if (!alpn || (role_ == Role::Client && *alpn != alpn_) ||
        (role_ == Role::Server &&
         std::find(ep_->alpns.begin(), ep_->alpns.end(), *alpn) == ep_->alpns.end())) {
        refusal_ = "no alpn agreed";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    alpn_ = *alpn;
    if (!remote_id_) {
        refusal_ = "peer identity not verified";
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int ConnCore::on_handshake_confirmed() {
    // A TLS 1.3 client completes before the server has judged its
    // certificate: it is ready only once the server confirms.
    confirmed_ = true;
    return 0;
}

void ConnCore::on_peer_moved() {
    // Only a server follows its peer to a new address: the client's end of
    // any connection the peer accepted from us is still where it was.
    if (role_ != Role::Server || relayed_ || !remote_id_ || state_ != State::Open) return;
    ep_->peer_moved(*this);
}

void ConnCore::become_ready() {
    state_ = State::Open;
    // Heard before it is announced: whoever the announcement wakes may look
    // for a live connection to reuse before the read that made it ready ends.
    if (last_rx_ != 0) heard_ns.store(static_cast<std::int64_t>(last_rx_), std::memory_order_relaxed);
    ep_->counters.handshakes_completed.fetch_add(1, std::memory_order_relaxed);
    ep_->relay_connected();
    auto self = shared_from_this();
    if (role_ == Role::Server) {
        ep_->on_ready(self);
    } else if (attempt_) {
        auto attempt = std::move(attempt_);
        ep_->attempt_won(*attempt, self);
    } else {
        abandon("superseded");
    }
}

void ConnCore::handshake_failed(const std::string& detail) {
    ep_->counters.handshakes_failed.fetch_add(1, std::memory_order_relaxed);
    if (attempt_) {
        auto attempt = std::move(attempt_);
        ep_->attempt_failed(*attempt, NetEndpointError{NetEndpointError::Kind::Connect, detail});
    }
}

void ConnCore::fail_everything(const ConnectionError& cause) {
    if (cause_) return;
    cause_ = cause;
    heard_ns.store(0, std::memory_order_relaxed);
    if (state_ == State::Handshaking) handshake_failed(connect_failure_text(cause));

    if (!greeting_ended_) greeting_over(std::nullopt);
    auto opens = std::move(open_waiters_);
    auto accepts = std::move(accept_waiters_);
    auto closeds = std::move(closed_waiters_);
    for (auto& w : opens)
        w.done(std::unexpected(lost(cause)));
    for (auto& w : accepts)
        w.done(std::unexpected(lost(cause)));
    for (auto& [id, s] : streams_) {
        if (s->write) {
            auto done = std::move(s->write->done);
            s->write.reset();
            done(std::unexpected(lost(cause)));
        }
        settle_finish(*s, lost(cause));
        try_read(*s);
    }
    stream_ops_.clear();
    for (auto& [op, done] : closeds)
        done(cause);
}

void ConnCore::close_with(const ngtcp2_connection_close_error& ccerr, const ConnectionError& cause) {
    if (state_ != State::Handshaking && state_ != State::Open) return;
    auto self = shared_from_this();
    fail_everything(cause);
    if (!conn_) {
        gone();
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::vector<std::uint8_t> buf(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
    const ngtcp2_tstamp ts = now_ts();
    const auto n =
        ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &ccerr, ts);
    if (n <= 0) {
        gone();
        return;
    }
    close_packet_.assign(buf.begin(), buf.begin() + n);
    ep_->send(socket_, close_packet_.data(), close_packet_.size(), ps.path.remote, ps.path.local);
    // The closing period: keep the connection ids routed here for three PTOs,
    // so the peer's late packets meet our close instead of nothing.
    state_ = State::Closing;
    close_deadline_ = ts + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
}

void ConnCore::close_liberr(int rv) {
    const std::string reason = refusal_.empty() ? std::string(ngtcp2_strerror(rv)) : refusal_;
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    // A refusal of our own (no protocol agreed, say) travels as the reason, so
    // the peer can tell what it lacked.
    ngtcp2_connection_close_error_set_transport_error_liberr(
        &e, rv, refusal_.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(refusal_.data()),
        refusal_.size());
    close_with(e, ended(ConnectionError::Kind::TransportError, reason));
}

void ConnCore::enter_draining(const ConnectionError& cause) {
    auto self = shared_from_this();
    fail_everything(cause);
    // The draining period: the peer has closed; we answer nothing and forget
    // the connection after three PTOs.
    state_ = State::Draining;
    close_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
}

void ConnCore::gone() {
    if (state_ == State::Gone) return;
    auto self = shared_from_this();
    if (!cause_) fail_everything(ended(ConnectionError::Kind::TransportError, "dropped"));
    state_ = State::Gone;
    ++timer_gen_;
    timer_.cancel();
    for (const auto& k : cids_)
        ep_->unroute(k);
    cids_.clear();
    for (auto& [id, s] : streams_) {
        ep_->counters.send_buffered.fetch_sub(s->tx.buffered(), std::memory_order_relaxed);
        s->tx.clear();
    }
    for (auto& s : incoming_)
        drop_rx(*s);
    incoming_.clear();
    send_queue_.clear();
    if (conn_) {
        ngtcp2_conn_del(conn_);
        conn_ = nullptr;
    }
    tls_session_delete(tls_);
    tls_ = nullptr;
    ep_->on_gone(*this);
}

void ConnCore::end_now(const ConnectionError& cause, bool tell_peer) {
    auto self = shared_from_this();
    if (state_ == State::Gone) return;
    if (tell_peer && conn_ && (state_ == State::Handshaking || state_ == State::Open)) {
        static constexpr std::string_view reason = endpoint_closed_reason;
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_default(&e);
        ngtcp2_connection_close_error_set_application_error(
            &e, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        std::vector<std::uint8_t> buf(ngtcp2_conn_get_max_tx_udp_payload_size(conn_));
        const auto n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &e, now_ts());
        if (n > 0) ep_->send(socket_, buf.data(), static_cast<std::size_t>(n), ps.path.remote, ps.path.local);
    }
    fail_everything(cause);
    gone();
}

void ConnCore::abandon(const std::string& reason) {
    attempt_.reset();
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(
        &e, 0, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(e, ended(ConnectionError::Kind::ClosedLocally, reason));
}

void ConnCore::start_close(std::uint64_t code, std::string reason) {
    if (state_ != State::Handshaking && state_ != State::Open) return;
    // Our own reason goes out whole only while it fits a packet comfortably.
    if (reason.size() > limits::quic_close_reason_bytes) reason.resize(limits::quic_close_reason_bytes);
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_default(&e);
    ngtcp2_connection_close_error_set_application_error(
        &e, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    close_with(e, ConnectionError{.kind = ConnectionError::Kind::ClosedLocally,
                                  .code = code,
                                  .reason = close_reason_text(reason)});
}

void ConnCore::start_suspect() {
    if (state_ != State::Open) return;
    suspect_ = true;
    // Nothing in flight would leave a connection to a peer that died after
    // it took a request, and before it answered, waiting for the answer
    // until the next keep-alive. The peer is asked at once instead (a ping
    // once the connection has been idle a probe time), and what then goes
    // unanswered ends it as anything in flight does.
    ngtcp2_conn_set_keep_alive_timeout(conn_, ngtcp2_conn_get_pto(conn_));
    // What waits already may be due at once.
    arm_timer();
}

void ConnCore::keep_alive_as_set() {
    const auto keep_alive = idle_let_ ? std::chrono::milliseconds(0) : ep_->transport.keep_alive;
    ngtcp2_conn_set_keep_alive_timeout(conn_, keep_alive.count() > 0 ? to_ns(keep_alive) : 0);
}

void ConnCore::start_let_idle() {
    if (state_ != State::Open) return;
    idle_let_ = true;
    keep_alive_as_set();
    arm_timer();
}

void ConnCore::start_closed(std::uint64_t op, Handler<std::optional<ConnectionError>> done) {
    if (cause_) return done(*cause_);
    closed_waiters_.emplace_back(op, std::move(done));
}

void ConnCore::release_handle() {
    start_close(0, "");
}

std::shared_ptr<ConnHandle> ConnCore::make_handle() {
    auto h =
        std::shared_ptr<ConnHandle>(new ConnHandle{shared_from_this(), *remote_id_, alpn_, greeting_sent_});
    handle_ = h;
    return h;
}

int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
    *cid = random_cid(len);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret.data(),
                                                     ep_->reset_secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    cids_.emplace_back(*cid);
    ep_->route(cids_.back(), shared_from_this());
    return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
    const CidKey key(*cid);
    ep_->unroute(key);
    std::erase(cids_, key);
    return 0;
}

int ConnCore::on_stateless_reset() {
    reset_seen_ = true;
    return 0;
}

// ------------------------------------------------------------------- timer

ngtcp2_tstamp ConnCore::silence_deadline() {
    if (state_ != State::Open || !conn_) return UINT64_MAX;
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    if (stat.bytes_in_flight == 0) {
        in_flight_since_ = 0;
        return UINT64_MAX;
    }
    // Counted from what went out unanswered, or the peer's last word since.
    if (in_flight_since_ == 0) in_flight_since_ = now_ts();
    const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
    const ngtcp2_duration bound =
        suspect_ ? 3 * pto : std::max<ngtcp2_duration>(to_ns(ep_->transport.peer_silence), 8 * pto);
    return std::max(in_flight_since_, last_rx_) + bound;
}

ngtcp2_tstamp ConnCore::nudge_deadline() {
    if (state_ != State::Open || !conn_ || relayed_ || !remote_id_ || !ep_->stalled || in_flight_since_ == 0)
        return UINT64_MAX;
    const ngtcp2_tstamp since = std::max(in_flight_since_, last_rx_);
    if (nudged_for_ == since) return UINT64_MAX;
    return since + std::max<ngtcp2_duration>(nudge_after, 2 * ngtcp2_conn_get_pto(conn_));
}

bool ConnCore::reset_by(const std::uint8_t* token, const sys::RawSocketAddr& from) const {
    if (state_ != State::Open || !conn_) return false;
    const auto a = sys::socket_addr_from_raw(remote_.get(), remote_.len);
    const auto b = sys::socket_addr_from_raw(from.get(), from.len);
    if (!a || !b || *a != *b) return false;
    std::vector<ngtcp2_cid_token> tokens(ngtcp2_conn_get_num_active_dcid(conn_));
    tokens.resize(ngtcp2_conn_get_active_dcid(conn_, tokens.data()));
    return std::any_of(tokens.begin(), tokens.end(), [&](const ngtcp2_cid_token& t) {
        return t.token_present && sodium_memcmp(t.token, token, NGTCP2_STATELESS_RESET_TOKENLEN) == 0;
    });
}

void ConnCore::arm_timer() {
    if (state_ == State::Gone) return;
    const ngtcp2_tstamp expiry = (state_ == State::Closing || state_ == State::Draining)
                                     ? close_deadline_
                                     : std::min({ngtcp2_conn_get_expiry(conn_), silence_deadline(),
                                                 nudge_deadline()});
    // The pacer asks to be called back a few microseconds after every packet.
    // A kernel timer for that costs more than the packet itself; a deadline
    // that is due (or all but) runs next on the strand instead. Once only in
    // a row: if that changes nothing, the real timer takes over.
    if (expiry != UINT64_MAX && expiry <= now_ts() + pacing_slack && !due_pass_) {
        due_pass_ = true;
        asio::defer(strand_, own(ep_, [self = shared_from_this()] {
                        if (self->state_ != State::Gone) self->on_timer();
                        self->due_pass_ = false;
                    }));
        return;
    }
    // Re-arming cancels the pending wait, which costs a completion of its own;
    // most packets move the deadline later, so an armed timer is left to fire
    // early, does nothing, and is set again then.
    if (armed_at_ != UINT64_MAX && armed_at_ <= expiry) return;
    if (expiry == UINT64_MAX) return;
    armed_at_ = expiry;
    const std::uint64_t gen = ++timer_gen_;
    timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
    timer_.async_wait(own(ep_, [self = shared_from_this(), gen](const asio::error_code& ec) {
        if (ec || gen != self->timer_gen_) return;
        self->armed_at_ = UINT64_MAX;
        self->on_timer();
    }));
}

bool ConnCore::unanswered() const {
    return state_ == State::Open && in_flight_since_ != 0 &&
           now_ts() - std::max(in_flight_since_, last_rx_) >= ngtcp2_conn_get_pto(conn_);
}

bool ConnCore::take_redial() {
    if (relayed_ || role_ != Role::Server || !remote_id_ || !unanswered()) return false;
    const ngtcp2_tstamp remap = ep_->remapped_at;
    if (remap == 0 || last_rx_ >= remap || redialled_for_ == remap) return false;
    redialled_for_ = remap;
    return true;
}

void ConnCore::on_timer() {
    auto self = shared_from_this();
    if (state_ == State::Closing || state_ == State::Draining) {
        if (now_ts() < close_deadline_) return arm_timer();
        gone();
        return;
    }
    if (state_ == State::Gone) return;
    if (now_ts() >= silence_deadline()) {
        // The peer heard nothing of what we sent for the whole bound: it has
        // gone (restarted, moved or cut off). Say so in case it still listens.
        end_now(ended(ConnectionError::Kind::TimedOut, "peer silent"), true);
        return;
    }
    in_library_ = true;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    in_library_ = false;
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        // Nothing to tell a peer that has gone quiet.
        fail_everything(ended(ConnectionError::Kind::TimedOut));
        gone();
        return;
    }
    if (rv != 0) {
        close_liberr(rv);
        return;
    }
    // A probe's time without an answer may mean our NAT dropped our mapping:
    // through the relay, the relay no longer knows us; on a direct path the
    // peer dialled, the peer keeps sending where no one listens now. The
    // relay is asked now, rather than at its next refresh: its answer tells
    // whether it still sees us where it did. A peer that moved itself leaves
    // that answer as it was, and nothing is dialled for it.
    if ((relayed_ || role_ == Role::Server) && unanswered()) ep_->relay_check();
    // Once per silence: the owner reaches the peer through the relay, which
    // has the peer send to us (it asks its direct connections to us as a
    // relayed one comes in), and what we sent goes again on whichever path
    // answers.
    if (now_ts() >= nudge_deadline()) {
        nudged_for_ = std::max(in_flight_since_, last_rx_);
        ep_->stalled(*remote_id_);
    }
    // The relay told of a new mapping before this connection had anything
    // to send: its peer is dialled afresh now, as the others were then.
    if (ep_->moved && take_redial()) ep_->moved({Endpoint::Moved{peer_addr(), alpn_}});
    after_events();
    flush();
}

// -------------------------------------------------------------- packets out

void ConnCore::queue_send(StreamCore& s) {
    if (s.queued || s.send_shut || s.blocked) return;
    if (s.tx.unsent() == 0 && !(s.fin_requested && !s.fin_sent)) return;
    auto it = streams_.find(s.id);
    if (it == streams_.end()) return;
    s.queued = true;
    send_queue_.push_back(it->second);
    ep_->schedule_flush(shared_from_this());
}

void ConnCore::flush() {
    // Writing from inside the library's own processing is undefined; the
    // callbacks and every handler they reach defer instead (see enter()).
    assert(!in_library_);
    if (!conn_ || (state_ != State::Handshaking && state_ != State::Open)) return;
    auto self = shared_from_this();
    if (ep_->send_blocked(socket_)) {
        ep_->wait_writable(socket_, self);
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const std::size_t max = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    if (tx_.size() < max) tx_.resize(max);
    const ngtcp2_tstamp ts = now_ts();
    int packets = 0;
    // A write waiting for acknowledgements never reaches the library, which
    // would refuse it if the peer had stopped the stream: ask on its behalf.
    // (Once our end is out the library refuses every write, so a pending
    // finish cannot be asked about; it settles when the stream closes.)
    for (auto it = stream_ops_.begin(); it != stream_ops_.end();) {
        auto s = (it++)->second.lock();
        if (!s || !s->write || s->fin_requested || s->queued || s->send_shut || s->transport_closed) continue;
        ngtcp2_ssize ndatalen = -1;
        const auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.data(), max, &ndatalen,
                                                 NGTCP2_WRITE_STREAM_FLAG_NONE, s->id, nullptr, 0, ts);
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
            peer_stopped(*s, 0);
            it = stream_ops_.begin();  // the map changed under us
        } else if (n > 0) {
            ++packets;
            if (ep_->send(socket_, tx_.data(), static_cast<std::size_t>(n), ps.path.remote, ps.path.local) ==
                EndpointCore::Sent::Blocked) {
                ep_->wait_writable(socket_, self);
                ngtcp2_conn_update_pkt_tx_time(conn_, ts);
                arm_timer();
                return;
            }
        } else if (n < 0 && n != NGTCP2_ERR_STREAM_NOT_FOUND && n != NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            close_liberr(static_cast<int>(n));
            return;
        }
    }
    while (packets < flush_burst) {
        std::shared_ptr<StreamCore> s;
        while (!send_queue_.empty()) {
            auto& front = send_queue_.front();
            const bool has_work = front->tx.unsent() > 0 || (front->fin_requested && !front->fin_sent);
            if (!front->send_shut && !front->blocked && has_work && !front->transport_closed) {
                s = front;
                break;
            }
            front->queued = false;
            send_queue_.pop_front();
        }
        std::array<std::span<const std::uint8_t>, 16> runs;
        std::array<ngtcp2_vec, 16> vecs;
        std::size_t nruns = s ? s->tx.unsent_runs(runs) : 0;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < nruns; ++i) {
            vecs[i] = ngtcp2_vec{const_cast<std::uint8_t*>(runs[i].data()), runs[i].size()};
            total += runs[i].size();
        }
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        const bool fin = s && s->fin_requested && !s->fin_sent && total == s->tx.unsent();
        if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        ngtcp2_ssize ndatalen = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_.data(), max, &ndatalen,
                                                         flags, s ? s->id : -1, vecs.data(), nruns, ts);
        auto took = [&](ngtcp2_ssize len) {
            s->tx.mark_sent(static_cast<std::uint64_t>(len));
            if (fin && static_cast<std::uint64_t>(len) == total) {
                s->fin_sent = true;
                s->fin_alone = len == 0;
            }
            // Round robin: a stream with more to send goes behind the others.
            send_queue_.pop_front();
            if (s->tx.unsent() > 0 || (s->fin_requested && !s->fin_sent))
                send_queue_.push_back(s);
            else
                s->queued = false;
        };
        if (n < 0) {
            switch (n) {
                case NGTCP2_ERR_STREAM_DATA_BLOCKED:
                    s->blocked = true;
                    s->queued = false;
                    send_queue_.pop_front();
                    continue;
                case NGTCP2_ERR_STREAM_SHUT_WR:
                    s->queued = false;
                    send_queue_.pop_front();
                    peer_stopped(*s, 0);
                    continue;
                case NGTCP2_ERR_STREAM_NOT_FOUND:
                    s->queued = false;
                    send_queue_.pop_front();
                    continue;
                case NGTCP2_ERR_WRITE_MORE:
                    took(ndatalen);
                    continue;
                default:
                    close_liberr(static_cast<int>(n));
                    return;
            }
        }
        if (s && ndatalen >= 0) took(ndatalen);
        if (n == 0) break;
        ++packets;
        if (ep_->send(socket_, tx_.data(), static_cast<std::size_t>(n), ps.path.remote, ps.path.local) ==
            EndpointCore::Sent::Blocked) {
            ep_->wait_writable(socket_, self);
            break;
        }
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    if (packets == flush_burst) {
        ep_->schedule_flush(self);
    } else if (!in_due_ && ngtcp2_conn_get_expiry(conn_) <= now_ts()) {
        // After a small packet the pacer's next slot has usually passed by
        // now: take it here rather than as a step of its own.
        in_due_ = true;
        on_timer();
        in_due_ = false;
        return;
    }
    arm_timer();
}

}  // namespace vyn::net::quic::detail
