// The endpoint's relayed path: an allocation on a TURN server, kept alive on
// the endpoint's own socket, advertised in the record while it holds, and the
// peers whose QUIC packets travel through it, unchanged (the relay sees only
// ciphertext; the handshake still proves the peer's node key).

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "core.hpp"
#include "vyn/net/discovery/discovery.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/proto/limits.hpp"

namespace vyn::net::quic::detail {

namespace limits = proto::limits;

namespace {

// An allocation asked for again this often while there is none, backing off
// to the longer wait while the server stays silent. For the first minute
// without one, every second at most: a relay that restarts is back within a
// second of its return, and a relay gone for good costs one request in eight
// seconds after that.
constexpr std::chrono::milliseconds relay_retry_first{500}, relay_retry_most{8'000};
constexpr std::chrono::milliseconds relay_retry_soon{1'000};
constexpr std::chrono::seconds relay_soon_for{60};
// A connection through the relay that hears nothing back asks the relay
// whether it still holds us at most this often.
constexpr std::chrono::seconds relay_check_every{1};
// The permission and the channels are renewed this often (a permission
// lasts five minutes).
constexpr std::chrono::seconds relay_refresh_every{20};
// The allocation is refreshed more often, since its answer is the only news
// of a relay that restarted and forgot us while we sent nothing: the peers
// that dial us through it then find a new address within seconds, not at our
// next renewal. One small request in three seconds is the whole cost, and a
// Binding beside it (see relay_tick), but for the looks below.
constexpr std::chrono::seconds relay_ask_every{3};
// Behind a NAT, and while a peer is connected, the Binding also goes out in
// between, this often: a NAT that forgets its mappings leaves every peer
// unable to reach us until we next send, and a peer sending to us has no
// other way to learn our new mapping. The answer to this look is what tells
// us, and we then ping each peer from the new mapping (redial_stalled_accepted),
// so a peer's send goes through within about half a second of the flush
// rather than at our next refresh (up to 3 s). Some 50 bytes each way, twice a
// second, is the cost; a node on the open network, or one no peer is
// connected to, has nothing to learn this way and looks no more often than
// it refreshes.
constexpr std::chrono::milliseconds relay_look_every{500};
// A refresh not answered within a second, or a connection through the relay
// that heard nothing back, starts a probe: the refresh goes out every 200 ms,
// and the relay counts as lost after 2 s without an answer to any of them.
// Ten round trips all lost under a fifth of the packets lost each way happen
// about once in 27 000 probes, and even then the allocation is kept and
// refreshed on: an answer brings the same relayed address back, so a loss
// burst costs the peers a dial, not the address they know us by.
constexpr std::chrono::seconds relay_resend_every{1};
constexpr std::chrono::milliseconds relay_probe_every{200};
constexpr std::chrono::seconds relay_probe_for{2};
constexpr std::uint32_t relay_lifetime = 600;
// After an allocation left from before was given back, the next Allocate
// waits this long: the server drops what it was given back within a second
// or so, and answers "mismatch" until then.
constexpr std::chrono::milliseconds relay_stale_wait{500};

}  // namespace

std::vector<std::string> EndpointCore::relay_entries() const {
    std::lock_guard lock(relayed_mu_);
    if (!relayed_) return {};
    return {relay_entry(*relayed_)};
}

std::string EndpointCore::relay_state() const {
    std::lock_guard lock(relayed_mu_);
    return relay_state_;
}

std::vector<sys::SocketAddr> EndpointCore::advertised_addrs(const std::vector<sys::InterfaceAddr>& interfaces) const {
    auto out = direct_addrs(local_addrs, interfaces);
    std::lock_guard lock(relayed_mu_);
    if (reflexive_ && std::find(out.begin(), out.end(), *reflexive_) == out.end()) out.push_back(*reflexive_);
    return out;
}

void EndpointCore::set_relay_state(std::optional<sys::SocketAddr> relayed, std::string state,
                                   std::optional<sys::SocketAddr> reflexive) {
    bool changed = false;
    {
        std::lock_guard lock(relayed_mu_);
        relayed_ = relayed;
        reflexive_ = reflexive;
        changed = relay_state_ != state;
        if (changed) relay_state_ = state;
    }
    // One line per change, so the log tells when the relay went and came back.
    if (changed && log_relay_) (void)proto::emit_line("NET_RELAY: " + state);
    if (relayed && relay_ && !relay_->waits.empty()) end_relay_waits(true);
}

void EndpointCore::start_relay_wait(std::uint64_t op, std::chrono::milliseconds bound, Handler<bool> done) {
    if (closed_ || !relay_ || !relay_->client) return done(false);
    if (!relay_entries().empty()) return done(true);
    // One per connection an endpoint takes at most (a meet answer's): past
    // that, answered at once as if the bound had passed.
    if (relay_->waits.size() >= limits::quic_endpoint_connections) return done(false);
    auto timer = std::make_unique<asio::steady_timer>(strand, bound);
    timer->async_wait(asio::bind_executor(
        strand, own(shared_from_this(), [self = shared_from_this(), op](const asio::error_code& ec) {
            if (!ec) self->end_relay_wait(op, false);
        })));
    relay_->waits.push_back({op, std::move(timer), std::move(done)});
}

bool EndpointCore::end_relay_wait(std::uint64_t op, bool held) {
    if (!relay_) return false;
    auto& waits = relay_->waits;
    const auto it = std::find_if(waits.begin(), waits.end(), [op](const Relay::Wait& w) { return w.op == op; });
    if (it == waits.end()) return false;
    auto done = std::move(it->done);
    it->timer->cancel();
    waits.erase(it);
    done(held);
    return true;
}

void EndpointCore::end_relay_waits(bool held) {
    auto waits = std::move(relay_->waits);
    relay_->waits.clear();
    for (auto& w : waits) {
        w.timer->cancel();
        w.done(held);
    }
}

void EndpointCore::start_relay() {
    if (!relay_ || closed_) return;
    auto it = std::find_if(local_addrs.begin(), local_addrs.end(), [&](const sys::SocketAddr& l) {
        return l.family == relay_->server.server.family;
    });
    if (it == local_addrs.end()) {
        set_relay_state(std::nullopt, "no socket of the relay's address family");
        return;
    }
    relay_->socket = static_cast<std::size_t>(it - local_addrs.begin());
    relay_->server_raw = sys::socket_addr_to_raw(relay_->server.server);
    relay_->client =
        std::make_unique<turn::Client>(turn::Credentials{relay_->server.username, relay_->server.password});
    relay_->timer.emplace(strand);
    relay_->down_since = std::chrono::steady_clock::now();
    set_relay_state(std::nullopt, "allocating");
    relay_tick();
}

void EndpointCore::relay_tick_after(std::chrono::milliseconds wait) {
    relay_->timer->expires_after(wait);
    relay_->timer->async_wait(asio::bind_executor(
        strand, own(shared_from_this(), [self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->relay_tick();
        })));
}

void EndpointCore::relay_check() {
    if (!relay_ || closed_ || !relay_->client || !relay_->client->allocated() || relay_->silent ||
        relay_->probe_until)
        return;
    auto& r = *relay_;
    const auto now = std::chrono::steady_clock::now();
    if (now - r.checked_at < relay_check_every) return;
    r.checked_at = now;
    // The refresh a tick would send, early and in quick succession: an
    // answer changes nothing, a mismatch ends the allocation at once, and
    // silence counts the relay lost within seconds.
    relay_probe();
}

void EndpointCore::relay_probe() {
    auto& r = *relay_;
    const auto now = std::chrono::steady_clock::now();
    if (!r.awaiting) r.asked_at = now;
    r.awaiting = true;
    r.probe_until = now + relay_probe_for;
    relay_send(r.client->refresh(relay_lifetime));
    relay_tick_after(relay_probe_every);
}

void EndpointCore::relay_renewed() {
    auto& r = *relay_;
    r.renewing = false;
    auto held = std::move(r.held_dials);
    r.held_dials.clear();
    for (auto& d : held)
        d();
}

void EndpointCore::relay_redial() {
    auto& r = *relay_;
    if (r.redial.empty()) return;
    auto peers = std::move(r.redial);
    r.redial.clear();
    if (moved) moved(std::move(peers));
}

void EndpointCore::relay_send(const turn::Bytes& bytes) {
    auto& s = *sockets_[relay_->socket];
    if (!s.sock.is_open()) return;
    // A lost request is sent again at the next tick.
    (void)sys::udp_send(s.sock.native_handle(), bytes, relay_->server_raw);
}

void EndpointCore::relay_tick() {
    if (!relay_ || closed_) return;
    auto& r = *relay_;
    std::chrono::milliseconds next = relay_ask_every;
    if (!r.client->allocated()) {
        if (r.awaiting) {
            // Unanswered: no allocation is coming soon after all.
            if (r.renewing) relay_renewed();
            const bool soon = std::chrono::steady_clock::now() - r.down_since < relay_soon_for;
            r.retry = std::min(r.retry * 2, soon ? relay_retry_soon : relay_retry_most);
            if (relay_state().starts_with("allocating"))
                set_relay_state(std::nullopt,
                                fmt::format("the relay {} does not answer", r.server.server.text()));
        } else {
            r.retry = relay_retry_first;
        }
        relay_send(r.client->allocate());
        r.awaiting = true;
        next = r.retry;
    } else if (r.silent) {
        // Counted lost, and asked whether it still holds us as often as an
        // allocation would be asked for.
        const bool soon = std::chrono::steady_clock::now() - r.down_since < relay_soon_for;
        r.retry = std::min(r.retry * 2, soon ? relay_retry_soon : relay_retry_most);
        relay_send(r.client->refresh(relay_lifetime));
        next = r.retry;
    } else if (r.probe_until) {
        if (std::chrono::steady_clock::now() >= *r.probe_until)
            return relay_silent(fmt::format("the relay {} stopped answering", r.server.server.text()));
        relay_send(r.client->refresh(relay_lifetime));
        next = relay_probe_every;
    } else if (r.awaiting) {
        return relay_probe();
    } else if (const auto now = std::chrono::steady_clock::now();
               now - r.refreshed_at < relay_ask_every && relay_looks_between()) {
        relay_send(r.client->binding());
        next = relay_look_every;
    } else {
        relay_send(r.client->refresh(relay_lifetime));
        r.refreshed_at = now;
        // And where the server sees us: a NAT that mapped us back to the
        // port of an earlier mapping lets the refresh renew that mapping's
        // allocation, and only the address it answers tells.
        relay_send(r.client->binding());
        if (now - r.renewed_at >= relay_refresh_every) {
            // Peers relaying through the same server come from its relayed
            // addresses: one permission for its address lets them all in.
            if (auto relayed = relay_entries(); !relayed.empty())
                if (auto a = relay_entry_addr(relayed.front())) relay_send(r.client->create_permission(*a));
            for (const auto& p : r.peers)
                if (auto b = r.client->channel_bind(p)) relay_send(*b);
            r.renewed_at = now;
        }
        r.awaiting = true;
        r.asked_at = now;
        next = relay_resend_every;
    }
    relay_tick_after(next);
}

bool EndpointCore::relay_looks_between() const {
    std::optional<sys::SocketAddr> seen;
    {
        std::lock_guard lock(relayed_mu_);
        seen = reflexive_;
    }
    if (!seen) return false;
    const bool connected = std::any_of(conns_.begin(), conns_.end(), [](const auto& pc) {
        return pc.second->state() == ConnCore::State::Open && pc.second->remote_id();
    });
    if (!connected) return false;
    // Where the server sees us is an address of our own: no NAT between.
    const auto own = direct_addrs(local_addrs, interfaces());
    return std::find(own.begin(), own.end(), *seen) == own.end();
}

void EndpointCore::relay_connected() {
    if (!relay_ || closed_ || !relay_->client || !relay_->client->allocated() || relay_->awaiting ||
        relay_->silent || relay_->probe_until || !relay_->timer)
        return;
    // The first peer of a NAT'd node: the looks start now, not at the refresh.
    if (relay_->timer->expiry() - std::chrono::steady_clock::now() > relay_look_every && relay_looks_between())
        relay_tick_after(relay_look_every);
}

void EndpointCore::relay_end_through() {
    auto& r = *relay_;
    // What went through the allocation has no path left: those connections
    // end now, so nothing waits on them or is sent on them again, and their
    // peers are dialled again once the relay carries again (a new relayed
    // address is what they must learn).
    std::vector<std::shared_ptr<ConnCore>> through;
    for (auto& [p, c] : conns_)
        if (c->relayed()) through.push_back(c);
    for (auto& c : through) {
        if (c->state() == ConnCore::State::Open && c->remote_id() && r.redial.size() < limits::turn_peers) {
            const auto to = c->peer_addr();
            const bool known = std::any_of(r.redial.begin(), r.redial.end(),
                                           [&](const Endpoint::Moved& m) { return m.peer.id == to.id; });
            if (!known) {
                EndpointAddr peer{to.id, {}, {}};
                for (const auto& a : to.addrs)
                    peer.relays.push_back(relay_entry(a));
                r.redial.push_back(Endpoint::Moved{std::move(peer), c->alpn()});
            }
        }
        c->end_now(ConnectionError{ConnectionError::Kind::TimedOut, 0, "the relay's allocation went"}, false);
    }
}

void EndpointCore::redial_stalled_accepted() {
    remapped_at = now_ts();
    std::vector<Endpoint::Moved> stalled;
    for (auto& [p, c] : conns_) {
        if (c->relayed() || c->state() != ConnCore::State::Open) continue;
        if (c->take_redial()) {
            auto to = c->peer_addr();
            const bool known = std::any_of(stalled.begin(), stalled.end(),
                                           [&](const Endpoint::Moved& m) { return m.peer.id == to.id; });
            if (!known) stalled.push_back(Endpoint::Moved{std::move(to), c->alpn()});
            continue;
        }
        // The rest send a ping now rather than at their next keep-alive: a
        // peer we dialled follows our new mapping once it hears from it, and
        // one that dialled us leaves the ping unanswered, which has it
        // dialled afresh a probe time later (take_redial). A relay that only
        // restarted costs each connection one answered ping.
        c->start_suspect();
    }
    if (!stalled.empty() && moved) moved(std::move(stalled));
}

void EndpointCore::relay_lost(const std::string& why, std::chrono::milliseconds wait) {
    auto& r = *relay_;
    r.client->reset();
    r.awaiting = false;
    r.probe_until.reset();
    r.silent = false;
    r.held.reset();
    r.held_reflexive.reset();
    r.peers.clear();
    r.retry = relay_retry_first;
    r.down_since = std::chrono::steady_clock::now();
    relay_end_through();
    set_relay_state(std::nullopt, "lost: " + why);
    if (discovery && !discovery->empty()) republish();
    // The server answered that ours is gone: a new one follows at once.
    if (wait.count() == 0)
        r.renewing = true;
    else if (r.renewing)
        relay_renewed();
    relay_tick_after(wait);
}

void EndpointCore::relay_silent(const std::string& why) {
    auto& r = *relay_;
    {
        std::lock_guard lock(relayed_mu_);
        r.held = relayed_;
        r.held_reflexive = reflexive_;
    }
    r.awaiting = false;
    r.probe_until.reset();
    r.silent = true;
    r.retry = relay_retry_first;
    r.down_since = std::chrono::steady_clock::now();
    // What waited for its answer goes on without it.
    if (r.renewing) relay_renewed();
    relay_end_through();
    set_relay_state(std::nullopt, "lost: " + why);
    if (discovery && !discovery->empty()) republish();
    relay_tick_after(r.retry);
}

void EndpointCore::relay_peer(const sys::SocketAddr& peer) {
    auto& r = *relay_;
    if (std::find(r.peers.begin(), r.peers.end(), peer) != r.peers.end()) return;
    if (r.peers.size() >= limits::turn_peers) return;
    r.peers.push_back(peer);
    relay_send(r.client->create_permission(peer));
    if (auto b = r.client->channel_bind(peer)) relay_send(*b);
}

bool EndpointCore::relayed_peer(const sys::RawSocketAddr& to) const {
    if (!relay_ || relay_->peers.empty()) return false;
    auto addr = sys::socket_addr_from_raw(to.get(), to.len);
    return addr && std::find(relay_->peers.begin(), relay_->peers.end(), *addr) != relay_->peers.end();
}

void EndpointCore::relay_forward(const std::uint8_t* data, std::size_t len, const sys::RawSocketAddr& to) {
    auto addr = sys::socket_addr_from_raw(to.get(), to.len);
    if (!addr || !relay_->client->allocated()) return;  // lost like any datagram the network drops
    relay_send(relay_->client->wrap(*addr, {data, len}));
}

void EndpointCore::on_relay_datagram(std::size_t socket, const std::uint8_t* data, std::size_t n,
                                     const sys::RawSocketAddr& local) {
    auto& r = *relay_;
    auto e = r.client->on_datagram({data, n});
    using K = turn::Event::Kind;
    switch (e.kind) {
        case K::None:
        case K::Permitted:
        case K::Bound:
            return;
        case K::Send:
            return relay_send(e.out);
        case K::Allocated: {
            r.awaiting = false;
            // The address the server saw us at comes in the signed answer; a
            // server that names none usable leaves the record as it was.
            set_relay_state(e.relayed, "relayed at " + relay_entry(e.relayed), turn::reflexive_addr(e));
            relay_send(r.client->create_permission(e.relayed));
            r.renewed_at = std::chrono::steady_clock::now();
            // Published before the peers are dialled, so each finds the new
            // relayed address when it looks this node up.
            if (discovery && !discovery->empty()) republish();
            // The allocation was as good as a refresh: looks in between come first.
            r.refreshed_at = r.renewed_at;
            relay_tick_after(relay_looks_between() ? relay_look_every : relay_ask_every);
            relay_renewed();
            relay_redial();
            return;
        }
        case K::Refreshed:
            if (e.lifetime == 0) return relay_lost("the relay ended the allocation", relay_retry_first);
            r.awaiting = false;
            r.probe_until.reset();
            if (r.silent && r.held) {
                // It held us all along: the same relayed address again.
                r.silent = false;
                set_relay_state(r.held, "relayed at " + relay_entry(*r.held), r.held_reflexive);
                // A permission runs out in five minutes: renewed now, not at the next refresh.
                relay_send(r.client->create_permission(*r.held));
                for (const auto& p : r.peers)
                    if (auto b = r.client->channel_bind(p)) relay_send(*b);
                r.renewed_at = std::chrono::steady_clock::now();
                if (discovery && !discovery->empty()) republish();
            }
            r.silent = false;
            relay_tick_after(relay_looks_between() ? relay_look_every : relay_ask_every);
            // The allocation held through an address change: the dials held
            // for its answer go on, and the peers dial again on it.
            if (r.renewing) relay_renewed();
            relay_redial();
            return;
        case K::Data: {
            // The peer's packet, as if it had come straight from the peer's
            // relayed address; answers go back the same way.
            relay_peer(e.peer);
            handle_packet(socket, e.data.data(), e.data.size(), local, sys::socket_addr_to_raw(e.peer), true);
            return;
        }
        case K::Stale:
            set_relay_state(std::nullopt, "allocating: giving back the allocation the relay still holds for this "
                                          "address from before");
            return relay_send(e.out);
        case K::Released: {
            // An allocation of ours that took meanwhile went with it.
            const bool advertised = !relay_entries().empty();
            if (advertised) set_relay_state(std::nullopt, "allocating");
            if (advertised && discovery && !discovery->empty()) republish();
            r.awaiting = false;
            r.retry = relay_retry_first;
            relay_tick_after(relay_stale_wait);
            return;
        }
        case K::Remapped:
            // What we advertise reaches a port the NAT forgot: a new
            // allocation at once, from the mapping of now (one the server
            // still holds there is given back first).
            redial_stalled_accepted();
            return relay_lost(e.error, std::chrono::milliseconds(0));
        case K::Failed: {
            // The server no longer holds the allocation we advertise (it
            // restarted, let it run out, or sees us at a new address since a
            // NAT mapped us anew): a new one is asked for at once. A server
            // that refused us is asked again only now and then.
            const bool gone = (e.code == 437 || e.code == 401) && (!relay_entries().empty() || r.silent);
            // A mismatch while we held an allocation: most often the server
            // sees us at a new mapping (a NAT that forgot ours).
            if (e.code == 437 && gone) redial_stalled_accepted();
            return relay_lost(e.error, gone ? std::chrono::milliseconds(0) : relay_retry_most);
        }
    }
}

}  // namespace vyn::net::quic::detail
