// The connection table and the dials that fill it: what a peer connection
// proved, which connection to a peer carries its traffic, the dials (racing
// the addresses a node is known at, punching through to a relayed peer), and
// the watchers that empty a connection's rows when it closes.

#include "net_host_impl.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <utility>

#include "vyn/net/quic/connect_early.hpp"
#include "vyn/net/quic/relay.hpp"
#include "vyn/net/seedproof/failed_addrs.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::net::host {

namespace {

// How a connection ended, once it has: watched from before the membership
// proof, so that a close that came during it is known after it.
class ConnEnd {
  public:
    explicit ConnEnd(const quic::Connection& conn) : state_(std::make_shared<State>()) {
        cancel_ = conn.closed([state = state_](std::optional<quic::ConnectionError> why) {
            {
                std::lock_guard lock(state->mu);
                state->done = true;
                state->why = std::move(why);
            }
            state->cv.notify_all();
        });
    }
    ConnEnd(const ConnEnd&) = delete;
    ConnEnd& operator=(const ConnEnd&) = delete;
    ~ConnEnd() { cancel(); }
    void cancel() const { cancel_(); }
    // The cause, waiting up to `wait` for a connection already ending to say it.
    std::optional<quic::ConnectionError> cause(std::chrono::milliseconds wait) const {
        std::unique_lock lock(state_->mu);
        state_->cv.wait_for(lock, wait, [&] { return state_->done; });
        return state_->why;
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::optional<quic::ConnectionError> why;
    };
    std::shared_ptr<State> state_;
    quic::CancelOp cancel_;
};

// Whether the accepting peer closed the connection for a membership proof
// it refused, though ours admitted it.
bool refused_by_acceptor(const quic::Connection& conn, const ConnEnd& ended) {
    // A connection still heard is not ending: its peer admitted it.
    if (conn.heard_at()) return false;
    const auto why = ended.cause(std::chrono::milliseconds(250));
    return why && why->kind == quic::ConnectionError::Kind::ClosedByPeer &&
           why->reason == proof_refused_reason;
}

std::string lowered(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

nlohmann::ordered_json remote_addr_json(const quic::Connection& conn) {
    auto addr = quic::connection_peer_addr(conn);
    if (addr.addrs.empty()) return nullptr;
    return proto::endpoint_addr_to_json(addr);
}

void stream_acceptor(std::shared_ptr<NetShared> shared, quic::Connection conn, std::uint64_t conn_id,
                     std::string node) {
    // The acceptor holds only a weak hold on the table: a host that goes
    // ends it with the endpoint.
    conn.accept_bi([weak = std::weak_ptr<NetShared>(shared), conn, conn_id,
                    node](std::expected<quic::BiStream, quic::StreamError> got) mutable {
        auto shared = weak.lock();
        if (!got || !shared) return;
        if (shared->close_if_refused(conn_id, node)) {
            // The stream is dropped unread, which the peer sees as cut short;
            // the next ones are too while what was taken before is answered.
            stream_acceptor(std::move(shared), std::move(conn), conn_id, std::move(node));
            return;
        }
        register_stream(*shared, conn_id, node, std::move(got->send), std::move(got->recv), false, false);
        stream_acceptor(std::move(shared), std::move(conn), conn_id, std::move(node));
    });
}

}  // namespace

void NetShared::end_refused(std::uint64_t conn_id) {
    std::optional<quic::Connection> conn;
    {
        std::lock_guard lock(conns_mu);
        auto it = conns.find(conn_id);
        if (it == conns.end() || !it->second.conn) return;
        if (it->second.ending) return;  // its bound already runs
        it->second.ending = true;
        conn = it->second.conn;
    }
    // Marked before the count: an answer that ends meanwhile finds the mark
    // and closes the connection itself.
    if (!answers_owed(conn_id)) {
        conn->close(0, refused_member_text);
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(conn->context(), proto::limits::refused_answer_wait);
    timer->async_wait([timer, weak = weak_from_this(), conn_id](const std::error_code&) {
        if (auto self = weak.lock()) self->close_conn(conn_id);
    });
}

void NetShared::answered(std::uint64_t conn_id) {
    {
        std::lock_guard lock(conns_mu);
        auto it = conns.find(conn_id);
        if (it == conns.end() || !it->second.ending) return;
    }
    if (!answers_owed(conn_id)) close_conn(conn_id);
}

bool NetShared::answers_owed(std::uint64_t conn_id) const {
    std::lock_guard lock(streams_mu);
    for (const auto& [id, s] : streams) {
        if (s->conn_id != conn_id || s->outbound || s->answered.load() || s->retired.load()) continue;
        if (!std::holds_alternative<quic::SendStream>(s->send)) continue;
        // Only a request the peer sent whole can have been acted on; one cut
        // off mid-way never reached anyone.
        std::lock_guard ring(s->ring->mu);
        if (s->ring->eof) return true;
    }
    return false;
}

void NetShared::close_conn(std::uint64_t conn_id) {
    std::optional<quic::Connection> conn;
    {
        std::lock_guard lock(conns_mu);
        if (auto it = conns.find(conn_id); it != conns.end()) conn = it->second.conn;
    }
    if (conn) conn->close(0, refused_member_text);
}

namespace {

void close_watcher(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                   std::uint64_t conn_id, std::string node) {
    // The watcher holds no handle of the connection: its last handle going is
    // one way the connection closes.
    conn.closed(
        [weak = std::weak_ptr<NetShared>(shared), conn_id, node](std::optional<quic::ConnectionError> why) {
            auto shared = weak.lock();
            if (!shared) return;
            // The peer's roster stopped admitting this node (or, from a peer
            // that judged after showing its proofs, never did): the views say so.
            if (why && why->kind == quic::ConnectionError::Kind::ClosedByPeer &&
                (why->reason == refused_member_text || why->reason == proof_refused_reason))
                shared->note_refusal(node, true);
            // The peer said goodbye as it stopped: the views show it offline
            // now, not once its rows and last contact have aged.
            const bool goodbye = why && why->kind == quic::ConnectionError::Kind::ClosedByPeer &&
                                 why->reason == quic::endpoint_closed_reason;
            std::optional<ConnEntry> gone;
            bool departed = false;
            bool relayed_alone = false;
            {
                std::lock_guard lock(shared->conns_mu);
                if (auto it = shared->conns.find(conn_id); it != shared->conns.end()) {
                    gone = std::move(it->second);
                    shared->conns.erase(it);
                }
                // The last direct connection to a peer a relayed one still
                // reaches. A punch as that relayed one came in was not made
                // while this one still looked live (the peer had moved, and
                // its new connection came by the relay while its old one
                // waited out its last probes): it is made now, or the two
                // talk through the relay for good.
                if (gone && gone->conn && !quic::connection_relayed(*gone->conn)) {
                    bool relayed = false, direct = false;
                    for (const auto& entry : shared->conns) {
                        const auto& row = entry.second;
                        if (row.node != node || !row.conn) continue;
                        (quic::connection_relayed(*row.conn) ? relayed : direct) = true;
                    }
                    relayed_alone = relayed && !direct;
                }
                // A goodbye heard after the node connected again (it restarted
                // at once) is an earlier run's.
                departed = goodbye && std::ranges::none_of(shared->conns, [&](const auto& row) {
                               return row.second.node == node && row.second.conn;
                           });
                if (departed) shared->departed.insert(node);
            }
            std::vector<std::shared_ptr<StreamEntry>> streams;
            {
                std::lock_guard lock(shared->streams_mu);
                std::erase_if(shared->streams, [&](const auto& row) {
                    if (row.second->conn_id != conn_id) return false;
                    streams.push_back(row.second);
                    return true;
                });
            }
            // A reader parked on a full bounded ring has nobody left to drain it.
            for (auto& s : streams)
                s->room->close();
            // Kept where the commands read the registry: its rows show Offline
            // and no route dials it until it connects again.
            if (departed) shared->note_departed(node, true);
            if (relayed_alone && shared->punch_peer) shared->punch_peer(gone->conn->remote_id());
            shared->presence.publish_disconnected(conn_id, node);
        });
}

Registered register_conn(const std::shared_ptr<NetShared>& shared, const quic::Connection& conn,
                         ProofOutcome outcome) {
    Registered r{shared->next_conn_id.fetch_add(1, std::memory_order_relaxed),
                 proto::public_key_hex(conn.remote_id())};
    std::vector<quic::Connection> older;
    {
        std::lock_guard lock(shared->conns_mu);
        for (const auto& [id, row] : shared->conns)
            if (row.conn && row.node == r.node_hex) older.push_back(*row.conn);
        shared->conns.emplace(r.conn_id, ConnEntry{conn, r.node_hex, std::move(outcome)});
        shared->departed.erase(r.node_hex);
        shared->unanswered.erase(r.node_hex);
    }
    // Said goodbye in this run or in one before: the note reads no file for
    // a peer it does not hold departed.
    shared->note_departed(r.node_hex, false);
    shared->note_offline(r.node_hex, false);
    // A peer that connects again may have restarted or moved: what the older
    // connections still wait for from it tells soon whether they are left over.
    // A direct connection supersedes the relayed ones: they close, so that
    // what held a stream on one (a peer pump, a subscription) opens it again
    // on the live connection, which is now the direct one, and the relay
    // carries nothing more between the two.
    // A relayed one made while a direct one is up (the peer's dial raced its
    // paths and the relay won) carries what its dialer opened on it, and is
    // no longer kept alive, so it ends once that is done.
    const bool direct = !quic::connection_relayed(conn);
    bool direct_up = false;
    for (const auto& c : older) {
        if (direct && quic::connection_relayed(c)) {
            c.close(0, "superseded by a direct path");
            continue;
        }
        direct_up = direct_up || (!quic::connection_relayed(c) && c.heard_at());
        c.suspect();
    }
    if (!direct && direct_up) conn.let_idle();
    shared->note_refusal(r.node_hex, false);
    shared->presence.publish_connected(r.conn_id, r.node_hex, remote_addr_json(conn));
    close_watcher(shared, conn, r.conn_id, r.node_hex);
    stream_acceptor(shared, conn, r.conn_id, r.node_hex);
    return r;
}

// The gate's outcome record from its result: the subnets proven with the
// current seed (none proven is a stale-only peer, admitted with none).
ProofOutcome outcome_of(const std::set<std::string>& verified) {
    return ProofOutcome{verified, {}};
}

}  // namespace

void NetHostImpl::accept_loop() {
    endpoint.accept([this](std::optional<quic::Connection> conn) {
        if (!conn) return;
        incoming_route(std::move(*conn), context(),
                       proto::endpoint_addr_to_json(quic::endpoint_addr(endpoint)));
        accept_loop();
    });
}

void NetHostImpl::incoming_route(quic::Connection conn, SeedProofContext ctx,
                                 nlohmann::ordered_json own_addr) {
    if (conn.alpn() == alpn_pair) {
        if (plugins.pair_member)
            plugins.pair_member(std::move(conn), *public_key, limiter);
        else
            conn.close(0, "pairing not available");
        return;
    }
    if (!ctx.subnet_source) {
        register_conn(shared, conn, {});
        return;
    }
    // Registered once the dialer is judged admitted: its streams are taken
    // while the rows and seeds still spread on the exchange's stream. Both
    // handlers run on the exchange's strand, one after the other.
    auto settled = std::make_shared<bool>(false);
    auto settle = [weak = std::weak_ptr<NetShared>(shared), self = self, conn, settled](ProofResult result) {
        if (std::exchange(*settled, true)) return;
        auto shared = weak.lock();
        if (!result || !shared) {
            conn.close(0, proof_refused_reason);
            return;
        }
        register_conn(shared, conn, outcome_of(*result));
        if (quic::connection_relayed(conn))
            if (auto impl = self.lock()) impl->punch(conn.remote_id());
    };
    seed_proof_exchange_admitting(conn, *public_key, ProofRole::Acceptor, ctx.subnet_source(), ctx.hooks,
                                  std::move(own_addr), ProofPhase(), settle, settle);
}

void NetHostImpl::punch(const proto::NodePublicKey& id) {
    auto impl = self.lock();
    if (!impl) return;
    const auto hex = proto::public_key_hex(id);
    {
        std::lock_guard lock(punch_mu);
        if (punching.size() >= dial_permits || !punching.insert(hex).second) return;
    }
    quic::endpoint_resolve(endpoint, id, [impl, hex](quic::EndpointAddr found) {
        auto task = [impl, hex, found = std::move(found)]() mutable {
            sys::set_thread_name("punch");
            struct Done {
                NetHostImpl& impl;
                std::string hex;
                ~Done() {
                    std::lock_guard lock(impl.punch_mu);
                    impl.punching.erase(hex);
                }
            } done{*impl, hex};
            // And the direct addresses the stored records name (the peer's
            // roster row, which its latest connection brought): the lookup
            // may still name where a peer that just moved was, and a punch
            // there opens nothing. An address at a relay's host is a relayed
            // one a connection recorded, and stays out like the rest of them.
            if (impl->peer_addr_sources) {
                const auto stored = impl->peer_addr_sources(found.id);
                std::vector<std::array<std::uint8_t, 16>> relay_hosts;
                auto note_relays = [&](const std::vector<std::string>& relays) {
                    for (const auto& r : relays)
                        if (auto at = quic::relay_entry_addr(r)) relay_hosts.push_back(at->ip);
                };
                note_relays(found.relays);
                for (const auto& known : stored)
                    if (known.id == found.id) note_relays(known.relays);
                for (const auto& known : stored)
                    if (known.id == found.id)
                        for (const auto& a : known.addrs)
                            if (std::ranges::find(relay_hosts, a.ip) == relay_hosts.end() &&
                                std::ranges::find(found.addrs, a) == found.addrs.end())
                                found.addrs.push_back(a);
            }
            found.relays.clear();
            NetHost host(impl);
            if (found.addrs.empty() || host.direct_conn(hex)) return;
            if (!impl->permits.try_acquire()) return;
            struct Permit {
                NetHostImpl& impl;
                ~Permit() { impl.permits.release(); }
            } permit{*impl};
            // These addresses alone: the dial's own later looks and the
            // stored addresses brought the relayed ones back, and a relayed
            // connection made here is one more relayed inbound at the peer,
            // which punches back, and so on. After a relay's restart two
            // NAT'd peers did that every few seconds, each round a lookup of
            // the other on both sides and one a second while it ran, until
            // their lookup budget held up the records and the lookups a join
            // waited on.
            (void)host.quic_connect(std::move(found), proof_phase_new(),
                                    std::chrono::steady_clock::now() + punch_bound, DialPaths::direct_only);
        };
        try {
            std::thread(std::move(task)).detach();
        } catch (const std::system_error&) {
            // No thread, no punch: the relayed path carries on.
            std::lock_guard lock(impl->punch_mu);
            impl->punching.erase(hex);
        }
    });
}

namespace {

// A nudge's dials through the peer's relay: so many at most, this far apart.
// Each has the time a dial gives its first addresses before it looks for
// more (which a nudge does not: a lookup for each silence of a peer that is
// simply gone would be a waste of the lookup budget).
constexpr int nudge_tries = 3;
constexpr std::chrono::milliseconds nudge_again{300};
constexpr auto nudge_bound = proto::limits::dial_fresh_after;

}  // namespace

void NetHostImpl::nudge(const proto::NodePublicKey& id) {
    auto impl = self.lock();
    if (!impl || !peer_addr_sources) return;
    const auto hex = proto::public_key_hex(id);
    {
        std::lock_guard lock(punch_mu);
        if (nudging.size() >= dial_permits || !nudging.insert(hex).second) return;
    }
    auto task = [impl, id, hex] {
        sys::set_thread_name("nudge");
        struct Done {
            NetHostImpl& impl;
            std::string hex;
            ~Done() {
                std::lock_guard lock(impl.punch_mu);
                impl.nudging.erase(hex);
            }
        } done{*impl, hex};
        // The stored addresses only: a lookup here would be one more for each
        // silence of a peer that is simply gone.
        quic::EndpointAddr to{id, {}, {}};
        for (const auto& known : impl->peer_addr_sources(id))
            if (known.id == id)
                for (const auto& r : known.relays)
                    if (std::find(to.relays.begin(), to.relays.end(), r) == to.relays.end()) to.relays.push_back(r);
        if (to.relays.empty()) return;
        // The peer's NAT lets the relay's packets in only once the peer has
        // looked at its relay since it forgot the mappings, and a fresh
        // connection's first flight goes again only a second later: a dial
        // is begun afresh every nudge_again, each given the whole bound,
        // until one is taken.
        struct Tries {
            std::mutex mu;
            std::condition_variable cv;
            bool taken = false;
        };
        auto state = std::make_shared<Tries>();
        std::vector<std::thread> tries;
        for (int i = 0; i < nudge_tries; ++i) {
            if (!impl->permits.try_acquire()) break;
            try {
                tries.emplace_back([impl, to, state] {
                    struct Permit {
                        NetHostImpl& impl;
                        ~Permit() { impl.permits.release(); }
                    } permit{*impl};
                    if (!NetHost(impl).quic_connect(to, proof_phase_new(),
                                                    std::chrono::steady_clock::now() + nudge_bound))
                        return;
                    {
                        std::lock_guard lock(state->mu);
                        state->taken = true;
                    }
                    state->cv.notify_all();
                });
            } catch (const std::system_error&) {
                impl->permits.release();
                break;
            }
            std::unique_lock lock(state->mu);
            if (state->cv.wait_for(lock, nudge_again, [&] { return state->taken; })) break;
        }
        for (auto& t : tries)
            t.join();
    };
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::system_error&) {
        // No thread, no nudge: the direct path's own silence bound still ends it.
        std::lock_guard lock(punch_mu);
        nudging.erase(hex);
    }
}

std::expected<quic::Connection, std::string> NetHostImpl::connect(
    quic::EndpointAddr target, std::string alpn, std::chrono::steady_clock::time_point deadline) {
    auto got = std::make_shared<std::promise<std::expected<quic::Connection, quic::NetEndpointError>>>();
    auto future = got->get_future();
    auto cancel = endpoint.connect(std::move(target), std::move(alpn),
                                   [got](std::expected<quic::Connection, quic::NetEndpointError> r) {
                                       got->set_value(std::move(r));
                                   });
    if (future.wait_until(deadline) != std::future_status::ready) {
        cancel();
        (void)future.get();
        return std::unexpected(std::string("connect timed out"));
    }
    auto r = future.get();
    if (!r) return std::unexpected(r.error().text());
    return std::move(*r);
}

std::expected<quic::Connection, std::string> NetHostImpl::connect_fresh(
    quic::EndpointAddr target, std::string alpn, std::chrono::steady_clock::time_point deadline, DialPaths paths) {
    const bool direct_only = paths == DialPaths::direct_only;
    struct Race {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<quic::Connection> won;
        std::optional<std::string> first_error;
        std::size_t running = 0;
        bool discovering = false;
        bool over = false;  // the dial has returned: a late winner is closed
        std::vector<sys::SocketAddr> tried;
        std::vector<std::string> tried_relays;
        std::vector<quic::CancelOp> cancels;
    };
    auto race = std::make_shared<Race>();
    const auto id = target.id;
    // Dials those of `addrs` and `relays` not tried yet, as one connect;
    // nothing when none is new. The relays race with the direct
    // addresses: a peer behind a NAT that lets nothing in is reached only
    // through them.
    auto launch = [race, id, alpn, endpoint = endpoint, weak = self, paths, direct_only](
                      const std::vector<sys::SocketAddr>& addrs, const std::vector<std::string>& relays,
                      bool given) {
        quic::EndpointAddr to{id, {}, {}};
        // While a direct connection to the peer is live, its path is open,
        // and a new connection to direct addresses takes it too, rather than
        // a relay that may win the race and then carry what is opened on it.
        // Asked at each launch, not once for the dial: a connection that
        // looked live as the dial began may be what the dial replaces (our
        // address moved, and a NAT maps the new one anew), and the relay is
        // then the way through for the rest of the bound.
        bool direct_up = false;
        if (paths == DialPaths::usual)
            if (auto impl = weak.lock()) direct_up = impl->direct_live(proto::public_key_hex(id));
        {
            std::lock_guard lock(race->mu);
            if (race->over || race->won) return;
            for (const auto& a : addrs)
                if (std::find(race->tried.begin(), race->tried.end(), a) == race->tried.end()) {
                    race->tried.push_back(a);
                    to.addrs.push_back(a);
                }
            for (const auto& r : relays)
                if (!direct_only && (!direct_up || addrs.empty()) &&
                    std::find(race->tried_relays.begin(), race->tried_relays.end(), r) ==
                        race->tried_relays.end()) {
                    race->tried_relays.push_back(r);
                    to.relays.push_back(r);
                }
            // The given address may be a bare id, which the endpoint resolves itself.
            if (to.addrs.empty() && to.relays.empty() && !given) return;
            ++race->running;
        }
        // The membership proof follows at once: its offer goes out with our
        // last handshake flight rather than a round trip later, and the peer
        // is trusted with nothing before the proof says so.
        auto cancel = quic::endpoint_connect_early(
            endpoint, std::move(to), alpn, [race](std::expected<quic::Connection, quic::NetEndpointError> r) {
                std::optional<quic::Connection> extra;
                {
                    std::lock_guard lock(race->mu);
                    --race->running;
                    if (!r) {
                        if (!race->first_error) race->first_error = r.error().text();
                    } else if (race->won || race->over) {
                        extra = std::move(*r);
                    } else {
                        race->won = std::move(*r);
                    }
                }
                if (extra) extra->close(0, "superseded");
                race->cv.notify_all();
            });
        std::lock_guard lock(race->mu);
        race->cancels.push_back(std::move(cancel));
    };
    const bool bare = target.addrs.empty() && target.relays.empty();
    launch(target.addrs, target.relays, true);

    std::unique_lock lock(race->mu);
    const auto first = std::min(deadline, std::chrono::steady_clock::now() + proto::limits::dial_fresh_after);
    race->cv.wait_until(lock, first, [&] { return race->won || race->running == 0; });
    if (direct_only) {
        // A punch: the record's direct addresses a lookup named a moment
        // ago, and nothing else. The stored ones may hold a relayed address
        // the relay carries to, and a look a second, for a relayed address
        // that changed, buys it nothing (across a NAT that never lets it
        // through it spent a lookup every second of its bound).
        race->cv.wait_until(lock, deadline, [&] { return race->won || race->running == 0; });
    } else if (!race->won && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        if (peer_addr_sources) {
            std::vector<sys::SocketAddr> stored;
            std::vector<std::string> stored_relays;
            for (const auto& known : peer_addr_sources(id))
                if (known.id == id) {
                    stored.insert(stored.end(), known.addrs.begin(), known.addrs.end());
                    stored_relays.insert(stored_relays.end(), known.relays.begin(), known.relays.end());
                }
            launch(stored, stored_relays, false);
        }
        auto look = [this, race, id, launch] {
            {
                std::lock_guard mark(race->mu);
                race->discovering = true;
            }
            endpoint.resolve(id, [race, launch](quic::EndpointAddr found) {
                launch(found.addrs, found.relays, false);
                {
                    std::lock_guard mark(race->mu);
                    race->discovering = false;
                }
                race->cv.notify_all();
            });
        };
        // A bare id was just resolved by the endpoint itself.
        if (!bare) look();
        lock.lock();
        // While a dial still runs unanswered, the peer is looked up again
        // once the last look has answered, once per dial_fresh_after at
        // most: a peer whose relayed address changed (its relay
        // restarted) publishes the new one a moment after the old one
        // stopped answering.
        for (;;) {
            const auto next =
                std::min(deadline, std::chrono::steady_clock::now() + proto::limits::dial_fresh_after);
            race->cv.wait_until(lock, next,
                                [&] { return race->won || (race->running == 0 && !race->discovering); });
            if (race->won || (race->running == 0 && !race->discovering) ||
                std::chrono::steady_clock::now() >= deadline)
                break;
            if (bare || race->discovering) continue;
            lock.unlock();
            look();
            lock.lock();
        }
    }
    race->over = true;
    if (race->won) return std::move(*race->won);
    const bool timed_out = race->running > 0 || race->discovering;
    auto cancels = std::move(race->cancels);
    auto error = race->first_error;
    lock.unlock();
    for (const auto& cancel : cancels)
        cancel();
    if (timed_out || !error) return std::unexpected(std::string("connect timed out"));
    return std::unexpected(std::move(*error));
}

bool NetHostImpl::direct_live(const std::string& node_hex) const {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(shared->conns_mu);
    for (const auto& [id, row] : shared->conns) {
        if (!row.conn || row.node != node_hex || quic::connection_relayed(*row.conn)) continue;
        if (const auto heard = row.conn->heard_at(); heard && now - *heard <= reuse_heard_within) return true;
    }
    return false;
}

std::expected<Registered, std::string> NetHost::quic_connect(quic::EndpointAddr target, ProofPhase phase) {
    return quic_connect(std::move(target), std::move(phase),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(quic_op_bound_ms()));
}

std::expected<Registered, std::string> NetHost::quic_connect(quic::EndpointAddr target, ProofPhase phase,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             DialPaths paths) {
    const auto ctx = impl_->context();
    phase.set("quic-connect");
    auto conn = impl_->connect_fresh(std::move(target), std::string(alpn_net), deadline, paths);
    if (!conn) {
        std::string lower = lowered(conn.error());
        if (lower.find("alpn") != std::string::npos) phase.set("alpn");
        return std::unexpected(lower);
    }
    if (!ctx.subnet_source) return register_conn(impl_->shared, *conn, {});
    // The peer's verdict may be a refusal though ours admits it: it then
    // closes the connection instead of sending its roster.
    ConnEnd ended(*conn);
    // The exchange ends itself at its own bound, here never past the deadline.
    // The connection is taken as soon as the acceptor's roster shows it
    // admitted this node (`early`); the rows and seeds spread after, on the
    // exchange's own stream, while the connection already carries traffic.
    struct Proven {
        std::promise<std::pair<ProofResult, bool>> promise;  // result, early
        bool given = false;
        void give(ProofResult r, bool early) {
            if (std::exchange(given, true)) return;
            promise.set_value({std::move(r), early});
        }
    };
    auto proven = std::make_shared<Proven>();
    auto future = proven->promise.get_future();
    // Both handlers run on the exchange's strand, one after the other.
    seed_proof_exchange_admitting(*conn, *impl_->public_key, ProofRole::Dialer, ctx.subnet_source(), ctx.hooks,
                                  proto::endpoint_addr_to_json(local_addr()), phase,
                                  [proven](ProofResult r) { proven->give(std::move(r), true); },
                                  [proven](ProofResult r) { proven->give(std::move(r), false); },
                                  std::min(time_left(deadline), proto::limits::seed_proof_time));
    auto [result, early] = future.get();
    // A refusal may also come as the peer's close before it shows any proof.
    const bool peer_refused = !early && refused_by_acceptor(*conn, ended);
    if (!result || peer_refused) {
        // The connection was taken before the peer confirmed our handshake:
        // a peer that refused our certificate ended it with its alert, and
        // that, not the proof, is what the dial failed on.
        if (!result && !conn->heard_at())
            if (auto why = ended.cause(std::chrono::milliseconds(250)))
                if (auto refused = quic::handshake_refusal_text(*why)) {
                    const quic::NetEndpointError failed{quic::NetEndpointError::Kind::Connect, std::move(*refused)};
                    return std::unexpected(lowered(failed.text()));
                }
        conn->close(0, proof_refused_reason);
        if (!result && std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(std::string("seed-proof timed out"));
        // Only the peer's own refusal (its close with the proof refusal, as
        // every version sends it) is kept for the views: a proof of the
        // peer's that this side rejects says nothing of the peer's verdict.
        if (peer_refused) impl_->shared->note_refusal(proto::public_key_hex(conn->remote_id()), true);
        return std::unexpected(std::string(seed_proof_refused_text));
    }
    ended.cancel();
    return register_conn(impl_->shared, *conn, outcome_of(*result));
}

std::optional<Registered> NetHost::live_conn(std::string_view node_hex) const {
    const auto now = std::chrono::steady_clock::now();
    std::optional<Registered> best;
    std::chrono::steady_clock::time_point best_heard{};
    std::lock_guard lock(impl_->shared->conns_mu);
    bool best_direct = false;
    for (const auto& [id, row] : impl_->shared->conns) {
        if (!row.conn || row.node != node_hex) continue;
        const auto heard = row.conn->heard_at();
        if (!heard || now - *heard > reuse_heard_within) continue;
        // A direct path, once there is one, carries the traffic rather than
        // the relay (cheaper, and the relay's bytes are someone's).
        const bool direct = !quic::connection_relayed(*row.conn);
        if (!best || (direct && !best_direct) || (direct == best_direct && *heard > best_heard)) {
            best = Registered{id, row.node};
            best_heard = *heard;
            best_direct = direct;
        }
    }
    return best;
}

bool NetHost::direct_conn(std::string_view node_hex) const {
    return impl_->direct_live(std::string(node_hex));
}

std::shared_ptr<NetHostImpl::DialOut> NetHostImpl::dial_out_begin(const std::string& node_hex) {
    auto out = std::make_shared<DialOut>();
    std::lock_guard lock(dials_out_mu);
    dials_out.insert_or_assign(node_hex, out);
    return out;
}

void NetHostImpl::dial_out_end(const std::string& node_hex, const std::shared_ptr<DialOut>& out,
                               std::optional<Registered> got) {
    {
        std::lock_guard lock(dials_out_mu);
        if (auto it = dials_out.find(node_hex); it != dials_out.end() && it->second == out) dials_out.erase(it);
    }
    std::function<void()> then;
    {
        std::lock_guard lock(out->mu);
        out->done = true;
        out->got = std::move(got);
        then = std::move(out->then);
    }
    out->cv.notify_all();
    if (then) then();
}

std::optional<Registered> NetHostImpl::dial_out_join(const std::string& node_hex,
                                                     std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<DialOut> out;
    {
        std::lock_guard lock(dials_out_mu);
        if (auto it = dials_out.find(node_hex); it != dials_out.end()) out = it->second;
    }
    if (!out) return std::nullopt;
    std::unique_lock lock(out->mu);
    out->cv.wait_until(lock, deadline, [&] { return out->done; });
    return out->got;
}

std::expected<Registered, std::string> NetHost::dial_reusing(quic::EndpointAddr target) {
    return dial_reusing(std::move(target),
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(quic_op_bound_ms()));
}

std::expected<Registered, std::string> NetHost::dial_reusing(quic::EndpointAddr target, Deadline deadline) {
    // Every handshake costs round trips and a connection held for good: a
    // peer already connected is reached on what is there.
    // One the roster no longer admits is closed rather than reused: the fresh
    // dial then meets the gate as the peer stands now.
    const auto hex = proto::public_key_hex(target.id);
    if (auto live = live_conn(hex); live && !impl_->shared->close_if_refused(live->conn_id, live->node_hex))
        return *live;
    // A dial already out to the peer is further on than one started now. What
    // it made is taken as a live connection is: heard, and admitted still.
    // The wait for it counts against the bound, so that the one after it
    // never stacks a second bound on the asker's wait.
    if (impl_->dial_out_join(hex, deadline))
        if (auto live = live_conn(hex); live && !impl_->shared->close_if_refused(live->conn_id, live->node_hex))
            return *live;
    return dial(std::move(target), deadline);
}

std::expected<Registered, std::string> NetHost::dial(quic::EndpointAddr target) {
    return dial(std::move(target), std::chrono::steady_clock::now() + std::chrono::milliseconds(quic_op_bound_ms()));
}

std::expected<Registered, std::string> NetHost::dial(quic::EndpointAddr target, Deadline deadline) {
    auto dialed = [&]() -> std::expected<Registered, std::string> {
        // Waiting for a permit counts against the bound.
        if (!impl_->permits.try_acquire_until(deadline))
            return std::unexpected(std::string("no dial permit within the bound"));
        struct Permit {
            NetHostImpl& impl;
            ~Permit() { impl.permits.release(); }
        } permit{*impl_};
        return quic_connect(std::move(target), proof_phase_new(), deadline);
    }();
    // Named by the bound the broker's operations have, whatever part of it
    // the asker left this dial.
    if (!dialed && std::chrono::steady_clock::now() >= deadline)
        return std::unexpected(quic_op_bound_message(quic_op_bound_ms()));
    return dialed;
}

void push_revocation(const std::shared_ptr<NetHostImpl>& impl) {
    struct Row {
        std::uint64_t id;
        std::string node;
        quic::Connection conn;
    };
    std::vector<Row> rows;
    {
        std::lock_guard lock(impl->shared->conns_mu);
        for (const auto& [id, row] : impl->shared->conns)
            if (row.conn && !row.ending) rows.push_back(Row{id, row.node, *row.conn});
    }
    std::set<std::string> dialled;
    for (const auto& row : rows) {
        if (dialled.contains(row.node) || impl->shared->peer_now_refused(row.id, row.node)) continue;
        // Where the connection reaches the peer now, relayed or direct.
        auto addr = quic::connection_peer_addr(row.conn);
        if (addr.addrs.empty() && addr.relays.empty()) continue;
        dialled.insert(row.node);
        NetHost(impl).dial_submit(std::move(addr), row.node);
    }
}

Registered NetHost::dial_loopback() {
    std::lock_guard loopback(impl_->loopback_mu);
    const auto own = impl_->own_hex();
    if (impl_->loopback_conn) return Registered{*impl_->loopback_conn, own};
    const auto id = impl_->shared->next_conn_id.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(impl_->shared->conns_mu);
        impl_->shared->conns.emplace(id, ConnEntry{std::nullopt, own, {}});
    }
    impl_->loopback_conn = id;
    return Registered{id, own};
}

std::optional<std::string> NetHost::conn_lookup(std::uint64_t conn_id) const {
    std::lock_guard lock(impl_->shared->conns_mu);
    auto it = impl_->shared->conns.find(conn_id);
    if (it == impl_->shared->conns.end()) return std::nullopt;
    return it->second.node;
}

std::optional<nlohmann::ordered_json> NetHost::conn_remote_addr(std::uint64_t conn_id) const {
    std::optional<quic::Connection> conn;
    {
        std::lock_guard lock(impl_->shared->conns_mu);
        auto it = impl_->shared->conns.find(conn_id);
        if (it == impl_->shared->conns.end()) return std::nullopt;
        conn = it->second.conn;
    }
    if (!conn) return std::nullopt;
    auto addr = remote_addr_json(*conn);
    if (addr.is_null()) return std::nullopt;
    return addr;
}

std::size_t NetHost::conn_count() const {
    std::lock_guard lock(impl_->shared->conns_mu);
    return impl_->shared->conns.size();
}

}  // namespace vyn::net::host
