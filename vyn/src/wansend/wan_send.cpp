#include "vyn/cli/wansend/wan_send.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "vyn/cli/wansend/first_registry.hpp"
#include "vyn/daemon/daemon_liveness.hpp"
#include "vyn/daemon/daemon_names.hpp"
#include "vyn/net/host/net_host.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/policy/contacts/contacts.hpp"
#include "vyn/proto/endpoint_id.hpp"
#include "vyn/proto/identity.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/node_key.hpp"
#include "vyn/store/roster/roster_store.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/wire/broker_requests.hpp"

namespace vyn::cli::wansend {

namespace {

// The op counter's draw: a few paths and one small file.
constexpr std::size_t op_draw_stack_bytes = 1024 * 1024;
// The route's look-ahead reads the registry's records and the peer stores.
constexpr std::size_t route_stack_bytes = 4 * 1024 * 1024;

// A send's tries after the first: the first at once, then a pause that
// doubles up to the most, while at least the least is left of the bound (a
// try with less could not dial and hear the answer).
constexpr std::chrono::milliseconds wan_retry_first_pause{100};
constexpr std::chrono::milliseconds wan_retry_most_pause{800};
constexpr std::chrono::milliseconds wan_retry_least_left{250};

// The bound every try of one send shares: the daemon's bound of one QUIC
// operation, as it reads it.
std::chrono::milliseconds wan_send_bound() {
    return std::chrono::milliseconds(
        proto::tunable_number("VYN_QUIC_OP_BOUND_MS").value_or(net::host::quic_op_bound_default_ms));
}

WanSendOutcome wan_send_failed(std::string text) {
    WanSendOutcome out;
    out.kind = WanSendOutcome::Kind::Failed;
    out.text = std::move(text);
    return out;
}

WanSendOutcome wan_send_of(WanSendOutcome::Kind kind) {
    WanSendOutcome out;
    out.kind = kind;
    return out;
}

// The peer answered the dial, and the membership proof found that the two
// share no subnet now: a refusal, not a peer that may be away.
bool membership_refused(std::string_view error) {
    return error.find(net::seed_proof_refused_text) != std::string_view::npos;
}

// The subnets this node's roster revoked `node` from.
std::vector<std::string> revoked_from(const store::RosterStore& roster, std::string_view node) {
    std::vector<std::string> revoked;
    for (const auto& t : roster.tombstones)
        if (t.pubkey_hex == node) revoked.push_back(t.subnet);
    return revoked;
}

std::string revoked_here_text(std::string_view node, const std::vector<std::string>& revoked) {
    return fmt::format("node {} is revoked here (from {}): this node admits it in no subnet", node,
                       fmt::join(revoked, ", "));
}

// A node this roster revoked and admits in no other subnet: refused before
// any dial. A route may still name it (a contact hint, a registry row not yet
// dropped), and a dial would meet whatever answers at its last address now,
// such as the same machine under a later identity.
std::optional<WanSendOutcome> revoked_here(const std::filesystem::path& home, std::string_view node) {
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    auto revoked = revoked_from(roster, node);
    if (revoked.empty()) return std::nullopt;
    const bool admitted = std::ranges::any_of(roster.members, [&](const store::RosterEntry& m) {
        return m.pubkey_hex == node && !store::roster_is_tombstoned(roster, m.subnet, node);
    });
    if (admitted) return std::nullopt;
    return wan_send_failed(revoked_here_text(node, revoked));
}

// Whether this node's roster revoked `node`: a refusal at the proofs is then
// this side's own verdict, whatever the peer would have said.
bool refused_here(const std::filesystem::path& home, std::string_view node) {
    return !revoked_from(store::roster_store_load_at(store::roster_path_in(home)), node).empty();
}

// Which side's roster ended it: this node revoked the peer, or the peer no
// longer admits this node (it was revoked there, or it left the subnet).
WanSendOutcome membership_refusal(const std::filesystem::path& home, std::string_view node,
                                  std::string_view error) {
    const auto roster = store::roster_store_load_at(store::roster_path_in(home));
    const auto revoked = revoked_from(roster, node);
    if (!revoked.empty()) return wan_send_failed(fmt::format("{} ({})", revoked_here_text(node, revoked), error));
    return wan_send_failed(
        fmt::format("refused by node {}: it admits this node in no subnet it holds (this node "
                    "was revoked there or left, or that node left) ({})",
                    node, error));
}

}  // namespace

WanSendOutcome wan_outcome_word(net::xnode::WanOutcome code, std::string_view node) {
    using net::xnode::WanOutcome;
    using K = WanSendOutcome::Kind;
    WanSendOutcome out;
    out.node = std::string(node);
    switch (code) {
        case WanOutcome::Delivered:
            out.kind = K::Delivered;
            out.word = "delivered";
            break;
        case WanOutcome::Spooled:
            out.kind = K::Delivered;
            out.word = "spooled";
            break;
        case WanOutcome::Duplicate:
            out.kind = K::Delivered;
            out.word = "duplicate";
            break;
        case WanOutcome::Refused:
            out.kind = K::Refused;
            break;
        case WanOutcome::NoPerch:
            out.kind = K::NoPerch;
            break;
        case WanOutcome::NoReply:
            out.kind = K::Unconfirmed;
            break;
        case WanOutcome::TimedOut:
            out.kind = K::PeerSilent;
            break;
        case WanOutcome::Parked:
            out.kind = K::Parked;
            break;
    }
    return out;
}

WanSendOutcome wan_send_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                               std::string_view own_node, const std::filesystem::path& home,
                               const WanSendFields& fields, std::string_view op_id) {
    return wan_send_worker(client, snapshot, own_node, home, fields,
                           [&]() -> std::expected<std::string, std::string> { return std::string(op_id); });
}

namespace {

// The route by `snapshot`; `unrouted` tells an outcome that no registry row
// or contact hint stood behind.
WanRouteFound route_find_by(const RosterSnapshot& snapshot, std::string_view own_node,
                            const std::filesystem::path& home, std::string_view target, bool& unrouted) {
    using K = WanSendOutcome::Kind;
    auto addr = proto::parse_qualified_addr(target);
    if (!addr) return wan_send_failed(fmt::format("bad address: {}", addr.error().text()));

    const auto view = store::visibility_view_load_in(home);
    std::string node;
    bool gone = false;  // the node said goodbye and has not connected since
    const auto resolved = registry_resolve_target_in(home, snapshot, *addr, own_node, view);
    if (const auto* found = std::get_if<net::registry::InstanceFound>(&resolved)) {
        node = found->instance.node;
    } else if (const auto* ambiguous = std::get_if<net::registry::InstanceAmbiguous>(&resolved)) {
        // No choice to offer: every holder is offline.
        if (ambiguous->offline)
            return wan_send_failed(offline_holders_message(addr->endpoint, *ambiguous, snapshot));
        WanSendOutcome out = wan_send_of(K::Ambiguous);
        out.text = ambiguous_target_message(addr->endpoint, *ambiguous, snapshot);
        return out;
    } else {
        const auto departed = departed_nodes_in(home);
        const auto hints = hints_without(known_peer_hints(home, unix_now_ms()), departed);
        // An address that names a node goes to that node or to none: the
        // endpoint's first hint may well be another node's.
        const auto route = addr->node ? contact_route_lookup(addr->endpoint, *addr->node, hints, view, snapshot,
                                                             known_nodes_of(home, snapshot))
                                      : contact_route_lookup(addr->endpoint, hints, view);
        if (route.kind == ContactRoute::Kind::Excluded) return wan_send_of(K::Excluded);
        if (route.kind == ContactRoute::Kind::Ambiguous) {
            WanSendOutcome out = wan_send_of(K::Ambiguous);
            out.text = ambiguous_target_message(
                addr->endpoint, net::registry::InstanceAmbiguous{*addr->node, route.matches}, snapshot);
            return out;
        }
        if (route.kind == ContactRoute::Kind::NotFound) {
            WanSendOutcome out = wan_send_of(K::NotRemote);
            if (route.unmatched) out.warning = unmatched_qualifier_warning(addr->endpoint, *addr->node);
            unrouted = true;
            return out;
        }
        node = route.node;
        gone = departed.contains(node);
    }
    // A hint may name this node as well: nothing to send across then.
    if (node == own_node) return wan_send_of(K::NotRemote);
    if (auto refused = revoked_here(home, node)) return std::move(*refused);
    // Gone, and known to be (a node named by its id, or the one known of that
    // name): a dial would only wait out the bound.
    if (gone) return wan_send_failed(departed_node_text(node));

    auto dial_addr = route_node_address(home, node);
    if (!dial_addr) return wan_send_failed(fmt::format("no dialable address for {}", node));
    return WanRoute{addr->endpoint, std::move(node), std::move(*dial_addr)};
}

}  // namespace

WanRouteFound wan_route_find(const RosterSnapshot& snapshot, std::string_view own_node,
                             const std::filesystem::path& home, std::string_view target) {
    bool unrouted = false;
    auto found = route_find_by(snapshot, own_node, home, target, unrouted);
    if (!unrouted) return found;
    // Nothing here names the target yet: a machine that joined a moment ago
    // waits for its members' first registries rather than tell of an
    // endpoint listening on one of them that it is not.
    auto unheard = first_registry_wait_in(home, own_node, snapshot, [&](const RosterSnapshot& now) {
        bool still = false;
        auto again = route_find_by(now, own_node, home, target, still);
        if (still) return false;
        found = std::move(again);
        return true;
    });
    if (!unheard || unheard->empty()) return found;
    if (auto* ended = std::get_if<WanSendOutcome>(&found); ended && ended->warning.empty())
        ended->warning = first_registry_warning(target, *unheard);
    return found;
}

WanSendOutcome wan_send_worker(wire::BrokerClient& client, const RosterSnapshot& snapshot,
                               std::string_view own_node, const std::filesystem::path& home,
                               const WanSendFields& fields,
                               const std::function<std::expected<std::string, std::string>()>& op_id_of) {
    auto found = wan_route_find(snapshot, own_node, home, fields.target);
    if (auto* ended = std::get_if<WanSendOutcome>(&found)) return std::move(*ended);
    return wan_send_routed(client, std::get<WanRoute>(found), home, fields, op_id_of);
}

WanSendOutcome wan_send_routed(wire::BrokerClient& client, const WanRoute& route, const std::filesystem::path& home,
                               const WanSendFields& fields,
                               const std::function<std::expected<std::string, std::string>()>& op_id_of) {
    using K = WanSendOutcome::Kind;
    const std::string& node = route.node;
    std::optional<proto::Json> dial_addr = route.dial_addr;
    auto op_id = op_id_of();
    if (!op_id) return wan_send_failed(fmt::format("op counter: {}", op_id.error()));
    const net::wire::WanMessage message{route.endpoint, fields.sender,        fields.body,
                                        std::move(*op_id),  fields.sender_proven, fields.sender_origin};
    // The dial hands out the live connection to the peer when there is one. A
    // peer that restarted or moved leaves it dead, or the move ends it here,
    // and its end shows only in the exchange: then again on a connection
    // dialled afresh, under the same operation id, which the receiver answers
    // "duplicate" if an earlier try had landed after all. Each try has a
    // broker connection of its own, so nothing the broker still says of the
    // one before can end it. The tries share the one bound of a QUIC
    // operation, counted from the first: the user waits that long at most,
    // never one bound per try.
    const auto started = std::chrono::steady_clock::now();
    const auto deadline = started + wan_send_bound();
    net::xnode::Peer peer;
    std::string parked;
    std::optional<bool> acknowledged;  // the last try's, when it went silent
    bool undialled = false;  // no connection at all: a second dial would only wait as long again
    // A try that may have been taken went unanswered before a retry was refused at the proofs.
    bool unanswered_before_refusal = false;
    // The dial, the stream's open, the write and the subscription are one
    // request to the daemon.
    auto exchange = [&](wire::BrokerClient& on, std::optional<std::chrono::milliseconds> within)
        -> std::expected<net::xnode::WanOutcome, std::string> {
        auto sent = net::xnode::wan_dial_send(on, *dial_addr, message, node, within);
        undialled = !sent.dialled;
        if (!sent.dialled) return std::unexpected(sent.outcome.error().text());
        // Every line names the node the handshake proved, never one a record claims.
        peer = sent.peer;
        parked = sent.parked;
        acknowledged = sent.acknowledged;
        if (!sent.outcome) return std::unexpected(sent.outcome.error().text());
        return *sent.outcome;
    };
    auto sent = exchange(client, std::nullopt);
    auto unsettled = [&] { return !sent || *sent == net::xnode::WanOutcome::NoReply; };
    auto pause = wan_retry_first_pause;
    for (bool first = true; !(first && undialled) && unsettled(); first = false) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left < wan_retry_least_left) break;
        // The first retry goes at once (the connection that died was the
        // stale one); after that the new path is given a moment to come up.
        if (!first) {
            std::this_thread::sleep_for(std::min(pause, left - wan_retry_least_left));
            pause = std::min(pause * 2, wan_retry_most_pause);
        }
        const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        // A peer that moved may have told this node where it is now (its own
        // dial here records the address): the retry dials that one.
        if (auto fresh = route_node_address(home, node)) dial_addr = std::move(fresh);
        auto again = wire::broker_connect_with_reader(
            daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker), unix_now_ms(),
            client.read_deadline ? std::min(*client.read_deadline, rest) : rest,
            /*quiet=*/!wire::pump_trace_enabled());
        // Without a broker connection of its own the retry goes on the first
        // one. Only an answer settles it: a retry that cannot go out leaves a
        // "no reply" before it standing, never a failure it might not be.
        auto resent = again ? exchange(*again, rest) : exchange(client, rest);
        // A retry the peer refuses at the membership proof settles the tries
        // before it too: the peer's host takes no stream from a node it no
        // longer admits, and answers what it took before then ahead of the close.
        // A refusal by this node's own roster settles nothing of them: the
        // host dropped the revoked peer's connection as the revocation landed
        // here, and with it the answer of a try the peer had taken.
        const bool refused = !resent && membership_refused(resent.error());
        if (refused && sent && *sent == net::xnode::WanOutcome::NoReply) unanswered_before_refusal = true;
        if (resent || !sent || refused) sent = std::move(resent);
        if (refused) break;
    }
    if (!sent) {
        if (!membership_refused(sent.error())) return wan_send_failed(sent.error());
        auto refusal = membership_refusal(home, node, sent.error());
        if (!unanswered_before_refusal || !refused_here(home, node)) return refusal;
        // Not delivered is not what can be said: the peer may hold the message.
        WanSendOutcome out = wan_send_of(K::Unconfirmed);
        out.node = peer.node_id.empty() ? node : peer.node_id;
        out.warning = fmt::format(
            "warning: {}; an earlier try was written to that node before the revocation landed here and its "
            "answer never came, so the message may have been delivered",
            refusal.text);
        return out;
    }
    WanSendOutcome out = wan_outcome_word(*sent, peer.node_id);
    if (out.kind == K::Parked) out.text = std::move(parked);
    if (out.kind == K::PeerSilent) out.unacknowledged = acknowledged == false;
    if (out.kind == K::Delivered)
        policy::contacts::contact_record(home, policy::contacts::ContactDirection::Outbound, route.endpoint,
                                         peer.node_id, unix_now_ms());
    return out;
}

WanDrawAhead::WanDrawAhead(std::filesystem::path home) : home_(std::move(home)) {}

WanDrawAhead::~WanDrawAhead() {
    if (thread_) thread_->join();
    if (route_thread_) route_thread_->join();
}

void WanDrawAhead::start(std::string_view target) {
    if (thread_ || route_thread_) return;
    if (!target.empty()) {
        route_target_ = std::string(target);
        auto started = sys::start_thread("wan-route", route_stack_bytes, [this] {
            // Connected first, the daemon starts serving the carrier while the
            // route is found. A key not made yet is left to the leg, which
            // makes it in turn.
            auto client = wire::broker_connect_polled(
                daemon::daemon_socket_name_in(home_, daemon::DaemonSocket::Broker), unix_now_ms(),
                carrier_read_deadline);
            if (!client) return;
            const auto key_path = store::node_key_path_in(home_);
            std::error_code ec;
            if (!std::filesystem::exists(key_path, ec)) return;
            auto key = store::node_key_load_or_create_at(key_path);
            if (!key) return;
            std::string own_node = proto::public_key_hex(proto::signing_key_public(*key));
            const RosterSnapshot snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home_));
            auto found = wan_route_find(snapshot, own_node, home_, route_target_);
            // A delivery records its contact as the reply comes: the ledger is
            // read now, while the message is still being composed.
            if (std::holds_alternative<WanRoute>(found)) policy::contacts::contact_ledger_warm(home_);
            prepared_ = std::make_unique<WanPrepared>(
                WanPrepared{std::move(own_node), std::move(found), std::move(*client)});
        });
        if (started) route_thread_.emplace(std::move(*started));
    }
    // Not on this processor: the command goes on composing the message, and
    // the ping would wait for it to fall idle.
    auto started = sys::start_thread("op-draw", op_draw_stack_bytes, [this] {
        // The daemon deals the number with its answer to the ping, from a
        // block it has on disk already. No answer, no draw: an operator stop
        // leaves the counter as it was.
        const auto pong = daemon::daemon_probe_cli_op_in(home_);
        {
            std::lock_guard lock(mu_);
            answered_ = pong.has_value();
        }
        pinged_cv_.notify_all();
        if (!pong) return;
        drawn_ = pong->cli_op ? std::expected<CliOpDraw, std::string>(cli_op_dealt(home_, *pong->cli_op))
                              : cli_op_draw(home_);
    });
    if (started) thread_.emplace(std::move(*started));
}

bool WanDrawAhead::daemon_answered() {
    if (!thread_) return false;
    std::unique_lock lock(mu_);
    pinged_cv_.wait(lock, [&] { return answered_.has_value(); });
    return *answered_;
}

std::optional<std::expected<CliOpDraw, std::string>> WanDrawAhead::take() {
    if (thread_) {
        thread_->join();
        thread_.reset();
    }
    return std::exchange(drawn_, std::nullopt);
}

std::unique_ptr<WanPrepared> WanDrawAhead::take_prepared(std::string_view target) {
    if (!route_thread_) return nullptr;
    route_thread_->join();
    route_thread_.reset();
    if (target != route_target_) prepared_.reset();
    return std::move(prepared_);
}

WanSendOutcome wan_send_cli(const std::filesystem::path& home, const WanSendFields& fields, WanDrawAhead* ahead) {
    // Found ahead: the daemon answered, so it stands for the check, and only
    // the number is left to take.
    if (ahead && ahead->daemon_answered())
        if (auto prepared = ahead->take_prepared(fields.target)) {
            if (auto* ended = std::get_if<WanSendOutcome>(&prepared->route)) return std::move(*ended);
            std::optional<std::expected<CliOpDraw, std::string>> drawn;
            auto op_id_of = [&]() -> std::expected<std::string, std::string> {
                if (!drawn) drawn = ahead->take();
                if (!drawn) drawn = cli_op_take(home);
                if (!*drawn) return std::unexpected((*drawn).error());
                return op_id_text(prepared->own_node, (**drawn).n);
            };
            return wan_send_routed(prepared->client, std::get<WanRoute>(prepared->route), home, fields, op_id_of);
        }
    auto key = store::node_key_load_or_create_at(store::node_key_path_in(home));
    if (!key) return wan_send_failed(fmt::format("node identity: {}", store::node_key_error_display(key.error())));
    const std::string own_node = proto::public_key_hex(proto::signing_key_public(*key));

    const RosterSnapshot snapshot = net::registry::roster_snapshot_read(store::registry_dir_in(home));

    // Under a standing operator stop the auto-start declines, and before a
    // daemon whose connections are all taken it stops: either says so once.
    // A look-ahead the daemon answered stands for the check.
    const bool answered = ahead && ahead->daemon_answered();
    if (auto up = answered ? std::expected<void, daemon::DaemonError>()
                           : daemon::daemon_autostart_if_needed(daemon::daemon_control_for_home(home));
        !up)
        return wan_send_failed(up.error().kind == daemon::DaemonError::Kind::Busy
                                   ? "daemon busy, not stopped: every connection is taken"
                               : up.error().kind == daemon::DaemonError::Kind::Starting
                                   ? "the daemon is starting and does not answer yet; try again in a moment"
                               : up.error().kind == daemon::DaemonError::Kind::Declined
                                   ? "not listening here, and the daemon that would reach the other nodes was "
                                     "stopped by the operator (`vyn node start` brings it back)"
                                   : "daemon did not come up");

    // Nothing before the message needs its number: it is asked of the daemon
    // (or, when it deals none, drawn from the file, which waits for the disk
    // twice) on a thread of its own (the look-ahead's, or one started here)
    // while the carrier client connects and the worker finds the target and
    // its route. The thread starts on this processor, which falls idle as the
    // connect waits for the daemon's answer. Every way out below waits for it.
    std::optional<std::expected<CliOpDraw, std::string>> drawn;
    std::optional<sys::StackThread> drawer;
    if (!answered)
        if (auto started = sys::start_thread_here("op-draw", op_draw_stack_bytes, [&] { drawn = cli_op_take(home); }))
            drawer.emplace(std::move(*started));
    auto settle_draw = [&] {
        if (answered) {
            if (!drawn) drawn = ahead->take();
        } else if (drawer) {
            drawer->join();
            drawer.reset();
        }
    };
    auto op_id_of = [&]() -> std::expected<std::string, std::string> {
        settle_draw();
        if (!drawn) drawn = cli_op_take(home);  // no thread: in turn
        if (!*drawn) return std::unexpected((*drawn).error());
        return op_id_text(own_node, (**drawn).n);
    };
    // This thread alone reads the carrier, each answer as it waits for it: no
    // reader thread to start, and no hand-over of each answer from one.
    auto client = wire::broker_connect_polled(daemon::daemon_socket_name_in(home, daemon::DaemonSocket::Broker),
                                              unix_now_ms(), carrier_read_deadline);
    if (!client) {
        settle_draw();
        return wan_send_failed(fmt::format("broker connect: {}", client.error().text()));
    }
    auto out = wan_send_worker(*client, snapshot, own_node, home, fields, op_id_of);
    // A worker that stopped before the message never asked for the number.
    settle_draw();
    return out;
}

}  // namespace vyn::cli::wansend
