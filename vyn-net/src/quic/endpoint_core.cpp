#include <sodium.h>
#include <asio/bind_executor.hpp>
#include <asio/defer.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/net_if.hpp"
#include "vyn/sys/socket_addr_raw.hpp"

namespace vyn::net::quic::detail {

namespace limits = proto::limits;

CidKey::CidKey(const std::uint8_t* data, std::size_t n) {
    len = static_cast<std::uint8_t>(std::min(n, bytes.size()));
    std::memcpy(bytes.data(), data, len);
}

std::size_t CidHash::operator()(const CidKey& k) const noexcept {
    // Connection ids we issue are random; a peer's chosen first id is at
    // most one entry. FNV-1a over the bytes is plenty.
    std::size_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < k.len; ++i)
        h = (h ^ k.bytes[i]) * 1099511628211ull;
    return h ^ k.len;
}

EndpointCore::EndpointCore(asio::io_context& io_context, const proto::NodePublicKey& node,
                           EndpointConfig config)
    : io(io_context),
      strand(asio::make_strand(io_context)),
      id(node),
      alpns(std::move(config.alpns)),
      client_filter(std::move(config.client_filter)),
      greeting(std::move(config.greeting)),
      transport(config.transport),
      discovery(std::move(config.discovery)),
      log_relay_(config.log_relay) {
    if (config.relay) {
        relay_.emplace();
        relay_->server = std::move(*config.relay);
    }
}

EndpointCore::~EndpointCore() = default;

std::expected<std::shared_ptr<EndpointCore>, NetEndpointError> EndpointCore::bind(asio::io_context& io,
                                                                                  EndpointConfig config) {
    auto fail = [](std::string detail) {
        return std::unexpected(NetEndpointError{NetEndpointError::Kind::Bind, std::move(detail)});
    };
    if (config.local_addrs.empty()) return fail("no local address to bind");
    const auto fault = config.fault;
    const auto addrs = config.local_addrs;
    const auto config_port = config.preferred_port;
    auto identity = TlsIdentity::make(config.secret, fault, verify_peer_trampoline);
    const auto node = proto::NodeSigningKey(config.secret).public_key();
    std::array<std::uint8_t, 32> reset_secret{};
    if (config.stable_resets) {
        static constexpr std::string_view context = "vyn-core/quic/stateless-reset/0";
        crypto_generichash(reset_secret.data(), reset_secret.size(),
                           reinterpret_cast<const unsigned char*>(context.data()), context.size(),
                           config.secret.data(), config.secret.size());
    } else {
        tls_random(reset_secret);
    }
    sodium_memzero(config.secret.data(), config.secret.size());
    auto core = std::make_shared<EndpointCore>(io, node, std::move(config));
    core->reset_secret = reset_secret;
    sodium_memzero(reset_secret.data(), reset_secret.size());
    if (!identity) return fail("tls identity: " + identity.error());
    core->identity = std::move(*identity);

    for (const auto& addr : addrs) {
        auto fd = std::expected<sys::SocketFd, std::error_code>(std::unexpected(std::error_code()));
        if (addr.port == 0 && config_port) {
            auto again = addr;
            again.port = *config_port;
            fd = sys::udp_bind(again);
        }
        if (!fd) fd = sys::udp_bind(addr);
        if (!fd) return fail(fmt::format("{}: {}", addr.text(), fd.error().message()));
        auto local = sys::udp_local_addr(fd->get());
        if (!local) return fail(fmt::format("{}: {}", addr.text(), local.error().message()));
        auto s = std::make_unique<Socket>(io);
        asio::error_code ec;
        s->sock.assign(addr.family == sys::SocketAddr::Family::V4 ? asio::ip::udp::v4() : asio::ip::udp::v6(),
                       fd->get(), ec);
        if (ec) return fail(fmt::format("{}: {}", addr.text(), ec.message()));
        fd->release();
        s->sock.non_blocking(true, ec);
        if (ec) return fail(fmt::format("{}: {}", addr.text(), ec.message()));
        s->local = sys::socket_addr_to_raw(*local);
        s->unspecified = sys::is_unspecified(*local);
        s->port = local->port;
        core->local_addrs.push_back(*local);
        core->sockets_.push_back(std::move(s));
    }
    asio::post(core->strand, own(core, [core] {
                   for (std::size_t i = 0; i < core->sockets_.size(); ++i)
                       core->start_receive(i);
                   core->start_relay();
               }));
    core->start_publishing();
    return core;
}

// ------------------------------------------------------------ datagrams in

namespace {

// How long the machine's addresses must stay put before the record is published again.
constexpr std::chrono::milliseconds addr_settle_time{200};

// Datagrams taken per read; a wake-up reads again while the slots fill.
constexpr std::size_t receive_slots = 32;
constexpr int receive_rounds = 4;

}  // namespace

EndpointCore::Socket::Socket(asio::io_context& io)
    : sock(io), rx(receive_slots * max_datagram_bytes), slots(receive_slots) {
    for (std::size_t i = 0; i < receive_slots; ++i)
        slots[i].buffer = std::span<std::uint8_t>(rx.data() + i * max_datagram_bytes, max_datagram_bytes);
}

void EndpointCore::start_receive(std::size_t socket) {
    if (closed_) return;
    sockets_[socket]->sock.async_wait(
        asio::ip::udp::socket::wait_read,
        asio::bind_executor(
            strand, own(shared_from_this(), [self = shared_from_this(), socket](const asio::error_code& ec) {
                if (self->closed_ || ec == asio::error::operation_aborted) return;
                self->on_readable(socket);
            })));
}

void EndpointCore::on_readable(std::size_t socket) {
    // Everything queued is read in a few calls and answered with one flush
    // per connection, not one per datagram.
    auto& s = *sockets_[socket];
    for (int round = 0; round < receive_rounds && !closed_; ++round) {
        auto n = sys::udp_receive_queued(s.sock.native_handle(), s.slots);
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n && !closed_; ++i)
            handle_datagram(socket, s.slots[i]);
        if (*n < s.slots.size()) break;
    }
    // The flush waits behind what the datagrams set going: a new stream's
    // first read is deferred from inside the library's processing, and run
    // before the acknowledgements go, its bytes reach their reader (and the
    // message its receiver) a packet's write sooner. Handlers already queued
    // on the strand run first too.
    post_flush();
    start_receive(socket);
}

void EndpointCore::handle_datagram(std::size_t socket, const sys::UdpDatagram& d) {
    auto& s = *sockets_[socket];
    const std::uint8_t* data = d.buffer.data();
    const std::size_t n = d.size;
    const sys::RawSocketAddr& from = d.from;
    // The address the peer wrote to: on an unspecified socket the kernel names
    // it, and answers must leave from it.
    sys::RawSocketAddr local = s.local;
    if (s.unspecified && d.local.len != 0) {
        local = d.local;
        if (local.get()->sa_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port = htons(s.port);
        else
            reinterpret_cast<sockaddr_in6*>(&local.storage)->sin6_port = htons(s.port);
    }
    if (d.truncated || n == 0) {
        counters.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The relay server's datagrams are its own protocol, whatever their first
    // byte (ChannelData looks like a QUIC short header).
    if (relay_ && relay_->client && socket == relay_->socket && from.len == relay_->server_raw.len &&
        std::memcmp(&from.storage, &relay_->server_raw.storage, from.len) == 0)
        return on_relay_datagram(socket, data, n, local);
    handle_packet(socket, data, n, local, from);
}

void EndpointCore::handle_packet(std::size_t socket, const std::uint8_t* data, std::size_t n,
                                 const sys::RawSocketAddr& local, const sys::RawSocketAddr& from, bool relayed) {
    ngtcp2_version_cid vc;
    if (const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, cid_bytes); rv != 0) {
        // A client that speaks a version we do not is told which we do, so it
        // can fail fast or retry (RFC 9000 6.1) instead of timing out. The
        // library asks for this only for a full-sized first datagram, so the
        // answer is always the smaller of the two.
        if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) answer_version_negotiation(socket, vc, local, from);
        counters.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const CidKey key(vc.dcid, vc.dcidlen);
    if (auto it = routes_.find(key); it != routes_.end()) {
        auto conn = it->second;
        conn->on_datagram(data, n, local, from, now_ts());
        if (!conn->in_flush_list) {
            conn->in_flush_list = true;
            to_flush_.push_back(std::move(conn));
        }
        return;
    }
    if ((data[0] & 0x80) == 0) {
        // A short packet for no connection we hold: a peer's reset of one of
        // ours (its ids are not ours to route), or a peer still talking to
        // our last run.
        if (!take_stateless_reset(data, n, from)) send_stateless_reset(socket, vc.dcid, vc.dcidlen, n, local, from);
        counters.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // Only a client's first packet may start a connection.
    ngtcp2_pkt_hd hd;
    if ((data[0] & 0x80) == 0 || ngtcp2_accept(&hd, data, n) != 0 ||
        conns_.size() >= limits::quic_endpoint_connections ||
        pending_inbound_ >= limits::quic_pending_inbound) {
        counters.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto conn = std::make_shared<ConnCore>(shared_from_this(), ConnCore::Role::Server, socket, local, from);
    if (relayed || (relay_ && socket == relay_->socket && relayed_peer(from))) conn->set_relayed();
    if (!conn->init_server(hd)) {
        counters.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    conns_.emplace(conn.get(), conn);
    counters.connections.fetch_add(1, std::memory_order_relaxed);
    conn->pending_inbound = true;
    ++pending_inbound_;
    conn->on_datagram(data, n, local, from, now_ts());
    if (!conn->in_flush_list) {
        conn->in_flush_list = true;
        to_flush_.push_back(std::move(conn));
    }
}

void EndpointCore::answer_version_negotiation(std::size_t socket, const ngtcp2_version_cid& vc,
                                              const sys::RawSocketAddr& local, const sys::RawSocketAddr& from) {
    static constexpr std::uint32_t supported[] = {NGTCP2_PROTO_VER_V1};
    // Header (7) + two connection ids of at most 255 bytes each + the versions.
    std::array<std::uint8_t, 7 + 2 * 255 + sizeof supported> out{};
    std::uint8_t unused = 0;
    tls_random(std::span<std::uint8_t>(&unused, 1));
    const auto len = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen,
                                                          vc.dcid, vc.dcidlen, supported, std::size(supported));
    if (len <= 0) return;
    sys::RawSocketAddr to = from;
    sys::RawSocketAddr src = local;
    const ngtcp2_addr to_addr{reinterpret_cast<ngtcp2_sockaddr*>(&to.storage), to.len};
    const ngtcp2_addr src_addr{reinterpret_cast<ngtcp2_sockaddr*>(&src.storage), src.len};
    // Stateless: a full socket buffer drops it, as the network might.
    if (!send_blocked(socket)) (void)send(socket, out.data(), static_cast<std::size_t>(len), to_addr, src_addr);
}

bool EndpointCore::take_stateless_reset(const std::uint8_t* data, std::size_t len, const sys::RawSocketAddr& from) {
    constexpr std::size_t token_bytes = NGTCP2_STATELESS_RESET_TOKENLEN;
    if (len < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + token_bytes) return false;
    const std::uint8_t* token = data + len - token_bytes;
    std::shared_ptr<ConnCore> hit;
    for (const auto& [p, c] : conns_)
        if (c->reset_by(token, from)) {
            hit = c;
            break;
        }
    if (!hit) return false;
    hit->end_now(ConnectionError{ConnectionError::Kind::Reset, 0, {}}, false);
    return true;
}

void EndpointCore::send_stateless_reset(std::size_t socket, const std::uint8_t* dcid, std::size_t dcidlen,
                                        std::size_t received, const sys::RawSocketAddr& local,
                                        const sys::RawSocketAddr& from) {
    // A peer still talking on a connection this endpoint does not hold (its
    // last run held it) learns at once that it is gone. Only for ids of our
    // length; always smaller than what came, so two endpoints never keep one
    // another busy; and a few per second at most.
    constexpr std::size_t token_bytes = NGTCP2_STATELESS_RESET_TOKENLEN;
    constexpr std::size_t largest = 43;
    if (dcidlen != cid_bytes || received < 2 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + token_bytes) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - resets_window_ >= std::chrono::seconds(1)) {
        resets_window_ = now;
        resets_sent_ = 0;
    }
    if (resets_sent_ >= limits::quic_stateless_resets_per_second) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, dcid, dcidlen);
    std::array<std::uint8_t, token_bytes> token{};
    if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret.data(), reset_secret.size(), &cid) != 0)
        return;
    const std::size_t total = std::min(received - 1, largest);
    const std::size_t randlen = total - 1 - token_bytes;
    std::array<std::uint8_t, largest> random{};
    tls_random(std::span<std::uint8_t>(random.data(), randlen));
    std::array<std::uint8_t, largest> packet{};
    const auto n = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(), random.data(), randlen);
    if (n <= 0) return;
    ++resets_sent_;
    ngtcp2_addr to{const_cast<sockaddr*>(from.get()), from.len};
    ngtcp2_addr at{const_cast<sockaddr*>(local.get()), local.len};
    send(socket, packet.data(), static_cast<std::size_t>(n), to, at);
}

void EndpointCore::schedule_flush(const std::shared_ptr<ConnCore>& conn) {
    if (!conn->in_flush_list) {
        conn->in_flush_list = true;
        to_flush_.push_back(conn);
    }
    post_flush();
}

void EndpointCore::post_flush() {
    if (flush_posted_) return;
    flush_posted_ = true;
    asio::defer(strand, own(shared_from_this(), [self = shared_from_this()] {
                    self->flush_posted_ = false;
                    self->flush_touched();
                }));
}

void EndpointCore::flush_touched() {
    auto list = std::move(to_flush_);
    to_flush_.clear();
    for (auto& c : list) {
        c->in_flush_list = false;
        c->flush();
    }
}

// ----------------------------------------------------------- datagrams out

namespace {

sys::RawSocketAddr raw_of(const ngtcp2_addr& a) {
    sys::RawSocketAddr r;
    const auto n = std::min<std::size_t>(a.addrlen, sizeof r.storage);
    std::memcpy(&r.storage, a.addr, n);
    r.len = static_cast<socklen_t>(n);
    return r;
}

bool buffer_full(const std::error_code& ec) {
    return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
           ec == std::errc::no_buffer_space;
}

}  // namespace

EndpointCore::Sent EndpointCore::send(std::size_t socket, const std::uint8_t* data, std::size_t len,
                                      const ngtcp2_addr& to, const ngtcp2_addr& from) {
    auto& s = *sockets_[socket];
    if (!s.sock.is_open()) return Sent::Done;
    const auto dest = raw_of(to);
    if (relay_ && socket == relay_->socket && relayed_peer(dest)) {
        relay_forward(data, len, dest);
        return Sent::Done;
    }
    const auto src = raw_of(from);
    auto sent = sys::udp_send(s.sock.native_handle(), {data, len}, dest, s.unspecified ? &src : nullptr);
    if (!sent && buffer_full(sent.error())) {
        // The kernel's buffer is full: keep this packet and wait for room,
        // rather than lose what the transport counts as sent.
        s.stash.assign(data, data + len);
        s.stash_to = dest;
        s.stash_from = src;
        if (!s.blocked) {
            s.blocked = true;
            s.sock.async_wait(
                asio::ip::udp::socket::wait_write,
                asio::bind_executor(strand, own(shared_from_this(), [self = shared_from_this(),
                                                                     socket](const asio::error_code& e) {
                                        if (!e && !self->closed_) self->on_writable(socket);
                                    })));
        }
        return Sent::Blocked;
    }
    // Any other failure loses the datagram; the transport's loss recovery
    // treats it like one the network dropped.
    return Sent::Done;
}

bool EndpointCore::send_blocked(std::size_t socket) const {
    return sockets_[socket]->blocked;
}

void EndpointCore::wait_writable(std::size_t socket, const std::shared_ptr<ConnCore>& conn) {
    sockets_[socket]->waiting.push_back(conn);
}

void EndpointCore::on_writable(std::size_t socket) {
    auto& s = *sockets_[socket];
    s.blocked = false;
    auto sent =
        sys::udp_send(s.sock.native_handle(), s.stash, s.stash_to, s.unspecified ? &s.stash_from : nullptr);
    if (!sent && buffer_full(sent.error())) {
        s.blocked = true;
        s.sock.async_wait(
            asio::ip::udp::socket::wait_write,
            asio::bind_executor(strand, own(shared_from_this(),
                                            [self = shared_from_this(), socket](const asio::error_code& e) {
                                                if (!e && !self->closed_) self->on_writable(socket);
                                            })));
        return;
    }
    s.stash.clear();
    auto waiting = std::move(s.waiting);
    s.waiting.clear();
    for (auto& w : waiting)
        if (auto c = w.lock()) {
            if (!c->in_flush_list) {
                c->in_flush_list = true;
                to_flush_.push_back(std::move(c));
            }
        }
    flush_touched();
}

// ---------------------------------------------------------------- routing

void EndpointCore::route(const CidKey& key, const std::shared_ptr<ConnCore>& conn) {
    if (!closed_) routes_[key] = conn;
}

void EndpointCore::unroute(const CidKey& key) {
    routes_.erase(key);
}

void EndpointCore::on_gone(ConnCore& conn) {
    if (conn.pending_inbound) {
        conn.pending_inbound = false;
        --pending_inbound_;
    }
    std::erase_if(ready_, [&](const auto& c) { return c.get() == &conn; });
    if (conns_.erase(&conn)) counters.connections.fetch_sub(1, std::memory_order_relaxed);
}

// ----------------------------------------------------------------- accept

void EndpointCore::on_ready(const std::shared_ptr<ConnCore>& conn) {
    if (accept_waiters_.empty()) {
        ready_.push_back(conn);
        return;
    }
    auto [op, done] = std::move(accept_waiters_.front());
    accept_waiters_.pop_front();
    conn->pending_inbound = false;
    --pending_inbound_;
    done(Access::connection(conn->make_handle()));
}

void EndpointCore::start_accept(std::uint64_t op, Handler<std::optional<Connection>> done) {
    if (closed_) return done(std::nullopt);
    if (ready_.empty()) {
        accept_waiters_.emplace_back(op, std::move(done));
        return;
    }
    auto conn = std::move(ready_.front());
    ready_.pop_front();
    conn->pending_inbound = false;
    --pending_inbound_;
    done(Access::connection(conn->make_handle()));
}

// ---------------------------------------------------------------- connect

void EndpointCore::start_connect(std::uint64_t op, EndpointAddr peer, std::string alpn, bool early,
                                 Handler<ConnectResult> done) {
    auto fail = [&](std::string detail) {
        done(std::unexpected(NetEndpointError{NetEndpointError::Kind::Connect, std::move(detail)}));
    };
    if (closed_) return fail("endpoint closed");
    if (alpn.empty()) return fail("no alpn given");
    auto attempt = std::make_shared<ConnectAttempt>();
    attempt->op = op;
    attempt->early = early;
    attempt->done = std::move(done);
    attempts_.emplace(op, attempt);
    if (!peer.addrs.empty() || !peer.relays.empty() || !discovery || discovery->empty())
        return dial(attempt, peer, alpn);

    // A bare id: discovery names the addresses first. A cancel or the
    // endpoint's close meanwhile finishes the attempt, and the answer is dropped.
    attempt->resolving = true;
    discovery->resolve(peer.id, [self = shared_from_this(), attempt, alpn](EndpointAddr found) mutable {
        asio::post(self->strand, own(self, [self, attempt, alpn = std::move(alpn), found = std::move(found)] {
                       if (attempt->finished) return;
                       attempt->resolving = false;
                       self->dial(attempt, found, alpn);
                   }));
    });
}

void EndpointCore::dial(const std::shared_ptr<ConnectAttempt>& attempt, const EndpointAddr& peer,
                        const std::string& alpn) {
    if (relay_ && relay_->renewing && !peer.relays.empty() &&
        relay_->held_dials.size() < limits::quic_endpoint_connections) {
        relay_->held_dials.push_back([self = shared_from_this(), attempt, peer, alpn] {
            if (!attempt->finished) self->dial(attempt, peer, alpn);
        });
        return;
    }
    std::vector<sys::SocketAddr> addrs;
    for (const auto& a : peer.addrs)
        if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    // A peer's relayed addresses are reached through our own relay: the
    // server carries the packets between the two allocations.
    std::vector<sys::SocketAddr> via_relay;
    if (relay_ && relay_->client && relay_->client->allocated())
        for (const auto& r : peer.relays)
            if (auto a = relay_entry_addr(r);
                a && a->family == relay_->server.server.family &&
                std::find(via_relay.begin(), via_relay.end(), *a) == via_relay.end()) {
                relay_peer(*a);
                via_relay.push_back(*a);
                addrs.push_back(*a);
            }
    if (addrs.empty() && !peer.relays.empty())
        return finish_attempt(*attempt, std::unexpected(relay_unreachable(peer.relays)));
    std::optional<std::string> first_error;
    std::vector<std::shared_ptr<ConnCore>> started;
    for (const auto& addr : addrs) {
        auto it = std::find_if(local_addrs.begin(), local_addrs.end(),
                               [&](const sys::SocketAddr& l) { return l.family == addr.family; });
        if (it == local_addrs.end()) {
            if (!first_error) first_error = fmt::format("no local socket can reach {}", addr.text());
            continue;
        }
        if (conns_.size() >= limits::quic_endpoint_connections) {
            if (!first_error) first_error = "too many connections";
            break;
        }
        const bool relayed = std::find(via_relay.begin(), via_relay.end(), addr) != via_relay.end();
        const auto socket = relayed ? relay_->socket : static_cast<std::size_t>(it - local_addrs.begin());
        auto& s = *sockets_[socket];
        // From an unspecified socket the packets leave from the address
        // routing picks for this peer; the path names that address, which is
        // the one the peer's answers come to.
        sys::RawSocketAddr local = s.local;
        if (s.unspecified) {
            auto source = sys::udp_route_source(relayed ? relay_->server.server : addr);
            if (!source) {
                if (!first_error)
                    first_error = fmt::format("no route to {}: {}", addr.text(), source.error().message());
                continue;
            }
            source->port = s.port;
            local = sys::socket_addr_to_raw(*source);
        }
        auto conn = std::make_shared<ConnCore>(shared_from_this(), ConnCore::Role::Client, socket, local,
                                               sys::socket_addr_to_raw(addr));
        // An address the record calls direct may be a relayed one that the
        // relay already carries to (a peer's relayed address it learned).
        if (relayed || (relay_ && socket == relay_->socket && relayed_peer(sys::socket_addr_to_raw(addr))))
            conn->set_relayed();
        if (auto r = conn->init_client(peer.id, alpn, attempt); !r) {
            if (!first_error) first_error = r.error();
            continue;
        }
        conns_.emplace(conn.get(), conn);
        counters.connections.fetch_add(1, std::memory_order_relaxed);
        attempt->conns.push_back(conn);
        started.push_back(std::move(conn));
    }
    if (started.empty())
        return finish_attempt(
            *attempt, std::unexpected(NetEndpointError{
                          NetEndpointError::Kind::Connect,
                          first_error.value_or(
                              fmt::format("no address to dial for {}", proto::public_key_hex(peer.id)))}));
    // A new connection has no timer until its first packet is out: send it now.
    for (auto& c : started)
        c->flush();
}

void EndpointCore::finish_attempt(ConnectAttempt& attempt, ConnectResult result) {
    attempt.finished = true;
    auto keep = attempts_.extract(attempt.op);
    auto done = std::move(attempt.done);
    if (done) done(std::move(result));
}

void EndpointCore::attempt_won(ConnectAttempt& attempt, const std::shared_ptr<ConnCore>& winner) {
    if (attempt.finished) {
        winner->abandon("superseded");
        return;
    }
    for (auto& w : attempt.conns)
        if (auto c = w.lock(); c && c != winner) c->abandon("superseded");
    finish_attempt(attempt, Access::connection(winner->make_handle()));
}

void EndpointCore::attempt_failed(ConnectAttempt& attempt, NetEndpointError error) {
    if (attempt.finished) return;
    if (!attempt.first_error) attempt.first_error = std::move(error);
    if (++attempt.failed < attempt.conns.size()) return;
    finish_attempt(attempt, std::unexpected(*attempt.first_error));
}

// ------------------------------------------------------------------ close

void EndpointCore::start_close() {
    if (closed_) return;
    closed_ = true;
    auto waiters = std::move(accept_waiters_);
    for (auto& [op, done] : waiters)
        done(std::nullopt);
    std::vector<std::shared_ptr<ConnectAttempt>> attempts;
    for (auto& [op, a] : attempts_)
        attempts.push_back(a);
    for (auto& a : attempts)
        finish_attempt(*a,
                       std::unexpected(NetEndpointError{NetEndpointError::Kind::Connect, "endpoint closed"}));
    std::vector<std::shared_ptr<ConnCore>> conns;
    for (auto& [p, c] : conns_)
        conns.push_back(c);
    for (auto& c : conns)
        c->end_now(ConnectionError{ConnectionError::Kind::EndpointClosed, 0, {}}, true);
    // The held dials' attempts ended above; what they hold goes with them.
    if (relay_) relay_->held_dials.clear();
    if (relay_) end_relay_waits(false);
    if (relay_ && relay_->timer) {
        relay_->timer->cancel();
        // The allocation is given back rather than left to run out.
        if (relay_->client->allocated()) relay_send(relay_->client->refresh(0));
    }
    ready_.clear();
    routes_.clear();
    conns_.clear();
    to_flush_.clear();
    for (auto& s : sockets_) {
        asio::error_code ec;
        s->sock.close(ec);
        s->waiting.clear();
    }
    if (addr_watch_) {
        asio::error_code ec;
        addr_watch_->close(ec);
    }
    if (addr_settle_) addr_settle_->cancel();
    if (discovery) discovery->withdraw();
}

void EndpointCore::peer_moved(const ConnCore& moved) {
    // A peer behind a NAT that forgot its mappings comes back from a new
    // one on the connection it dialled, and we follow it there. A connection
    // we dialled to it still sends to the mapping that went, and as a client
    // may not follow the peer's address: what we sent on it would wait for
    // the peer's silence to be counted (5 s). Each such one is asked now
    // instead, so it ends within a few probe times if it is left over, and
    // what was on it goes again on a live one; one the peer still answers
    // stays as it is.
    for (auto& [p, c] : conns_)
        if (c.get() != &moved && c->state() == ConnCore::State::Open && !c->relayed() &&
            c->remote_id() == moved.remote_id())
            c->start_suspect();
}

// ------------------------------------------------------------ publishing

std::vector<sys::InterfaceAddr> EndpointCore::interfaces() const {
    auto list = interfaces_.read();
    return list ? std::move(*list) : std::vector<sys::InterfaceAddr>{};
}

bool EndpointCore::publishing() const {
    return discovery && !discovery->empty();
}

void EndpointCore::start_publishing() {
    if (closed_) return;
    // Published before the bind returns, so a peer told of this endpoint at
    // once finds it; nothing else touches the record until the watch starts.
    if (publishing()) republish();
    // The watch also runs without discovery: connections on an address that
    // goes must end whoever publishes.
    if (std::any_of(sockets_.begin(), sockets_.end(), [](const auto& s) { return s->unspecified; }))
        asio::post(strand, own(shared_from_this(), [self = shared_from_this()] { self->watch_addresses(); }));
}

void EndpointCore::addresses_changed() {
    if (closed_) return;
    auto interfaces = sys::interface_addrs();
    if (interfaces) {
        // A connection whose packets leave from an address the machine no
        // longer holds is cut off: nothing the peer sends reaches it again.
        // It ends now, so its owner dials afresh from the addresses there are.
        std::vector<std::shared_ptr<ConnCore>> stranded;
        std::vector<Endpoint::Moved> moved_peers;
        for (auto& [p, c] : conns_) {
            if (!sockets_[c->socket()]->unspecified) continue;
            const auto& raw = c->local_addr();
            auto local = sys::socket_addr_from_raw(raw.get(), raw.len);
            // Loopback addresses stay as long as the machine does (127.0.0.2
            // is one though the interface names only 127.0.0.1).
            if (!local || local->is_loopback()) continue;
            local->port = 0;
            const bool held = std::any_of(interfaces->begin(), interfaces->end(),
                                          [&](const sys::InterfaceAddr& i) { return i.addr == *local; });
            if (!held) stranded.push_back(c);
        }
        for (auto& c : stranded) {
            if (c->state() == ConnCore::State::Open && c->remote_id()) {
                if (c->relayed() && relay_) {
                    // Its peer is dialled again once the relay answers from
                    // the new address: a NAT on the way maps that address
                    // anew, and the relay then holds no allocation for it.
                    const auto to = c->peer_addr();
                    EndpointAddr peer{to.id, {}, {}};
                    for (const auto& a : to.addrs)
                        peer.relays.push_back(relay_entry(a));
                    if (relay_->redial.size() < limits::turn_peers)
                        relay_->redial.push_back(Endpoint::Moved{std::move(peer), c->alpn()});
                } else {
                    moved_peers.push_back(Endpoint::Moved{c->peer_addr(), c->alpn()});
                }
            }
            c->end_now(ConnectionError{ConnectionError::Kind::TimedOut, 0, "local address gone"}, false);
        }
        // The relay is asked at once whether it still knows us: a refresh
        // from the new address is answered "mismatch" when the NAT maps it
        // anew, and a new allocation follows, rather than at the next
        // refresh with every relayed peer cut off meanwhile.
        if (relay_ && relay_->client && relay_->client->allocated()) {
            relay_->checked_at = {};
            relay_->awaiting = false;
            relay_check();
            // Until it answers, a dial through it would go by an allocation
            // the relay may no longer hold for us (the peers our move cut
            // off are dialled now, with their relayed addresses among
            // theirs): such dials wait for its answer, as for a new one.
            if (relay_->probe_until) relay_->renewing = true;
        }
        // Published before the owner dials again, so the peers it reaches can
        // already find the new record.
        if (publishing()) republish();
        if (!moved_peers.empty() && moved) moved(std::move(moved_peers));
        return;
    }
    if (publishing()) republish();
}

void EndpointCore::republish() {
    if (closed_ || !publishing()) return;
    EndpointAddr record{id, advertised_addrs(interfaces()), relay_entries()};
    auto text = proto::endpoint_addr_text(record);
    if (text == published_) return;
    published_ = std::move(text);
    discovery->publish(record);
}

void EndpointCore::watch_addresses() {
    // Without the watch the record stays as it was at the bind; the
    // endpoint itself works the same.
    auto fd = sys::addr_change_watch();
    if (!fd) return;
    addr_watch_.emplace(io, fd->release());
    addr_settle_.emplace(strand);
    struct Waiter {
        std::shared_ptr<EndpointCore> self;
        void operator()(const asio::error_code& ec) const {
            if (ec || self->closed_) return;
            auto changed = sys::addr_change_drain(self->addr_watch_->native_handle());
            if (!changed) return;
            if (*changed) {
                // Addresses come and go in bursts (an interface brings several):
                // publish once they have settled.
                self->addr_settle_->expires_after(addr_settle_time);
                self->addr_settle_->async_wait(
                    asio::bind_executor(self->strand, own(self, [self = self](const asio::error_code& e) {
                                            if (!e) self->addresses_changed();
                                        })));
            }
            self->addr_watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::bind_executor(self->strand, own(self, Waiter{self})));
        }
    };
    addr_watch_->async_wait(asio::posix::stream_descriptor::wait_read,
                            asio::bind_executor(strand, own(shared_from_this(), Waiter{shared_from_this()})));
}

void EndpointCore::cancel_op(std::uint64_t op) {
    asio::post(
        strand, own(shared_from_this(), [self = shared_from_this(), op] {
            auto& aw = self->accept_waiters_;
            auto it = std::find_if(aw.begin(), aw.end(), [op](const auto& w) { return w.first == op; });
            if (it != aw.end()) {
                auto done = std::move(it->second);
                aw.erase(it);
                done(std::nullopt);
                return;
            }
            if (self->end_relay_wait(op, false)) return;
            auto at = self->attempts_.find(op);
            if (at == self->attempts_.end()) return;
            auto attempt = at->second;
            self->finish_attempt(
                *attempt, std::unexpected(NetEndpointError{NetEndpointError::Kind::Connect, "cancelled"}));
            for (auto& w : attempt->conns)
                if (auto c = w.lock()) c->abandon("cancelled");
        }));
}

}  // namespace vyn::net::quic::detail
