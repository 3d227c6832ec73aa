// The pairing host on both sides and the steps that record a pairing.
#include "vyn/net/pairing/pair_host.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "vyn/msg/notif/notif_post.hpp"
#include "vyn/net/notif/notif_hooks.hpp"
#include "vyn/net/discovery/dht.hpp"
#include "vyn/net/pairing/ceremony.hpp"
#include "vyn/net/pairing/ceremony_clock.hpp"
#include "vyn/net/pairing/meet.hpp"
#include "vyn/net/pairing/totp.hpp"
#include "vyn/net/quic/async.hpp"
#include "vyn/policy/access/access_edit.hpp"
#include "vyn/policy/access/access_store.hpp"
#include "vyn/proto/emit.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/attachment_store.hpp"
#include "vyn/store/epoch.hpp"
#include "vyn/store/home.hpp"
#include "vyn/store/machine_identity.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/registry_files.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/serving/registry.hpp"
#include "vyn/store/serving/served_names.hpp"
#include "vyn/store/stamps.hpp"
#include "vyn/store/subnet/subnet_seeds.hpp"
#include "vyn/sys/process.hpp"

namespace vyn::net {

namespace {

using asio::awaitable;

void pair_host_log(const PairHostEnv& env, std::string_view line) {
    if (env.log)
        env.log(line);
    else
        (void)proto::emit_line(line);
}

// The member's next registry pass, asked for now: the joiner would otherwise
// learn of its endpoints only at the next period's pass (up to half a minute).
// The joiner's own pass is asked for by the join command, once it has homed
// the endpoints that came before (a pass homes them too, and the command says
// which it homed); a member that learns of the joiner in that pass's exchange
// runs one of its own.
void registry_pass_ask(const PairHostEnv& env) {
    if (env.home.empty()) return;
    (void)store::write_atomic(store::advertise_now_path_in(env.home), "");
}

std::uint64_t pair_host_clock(const PairHostEnv& env) {
    return env.clock ? env.clock() : ceremony_clock_now();
}

std::uint64_t pair_host_now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Runs a ceremony attempt on a strand of `io` under `limit`, blocking the
// caller; none when the limit ended it. The body gets the bound that the
// limit's timer expires.
template <class T, class Body>
std::optional<T> pair_run_bounded(asio::io_context& io, std::chrono::milliseconds limit, Body body,
                                  std::optional<T> on_failure) {
    auto strand = asio::make_strand(io);
    auto bound = std::make_shared<CeremonyBound>();
    auto timer = std::make_shared<asio::steady_timer>(strand, limit);
    timer->async_wait([bound](const std::error_code& ec) {
        if (!ec) bound->expire();
    });
    std::optional<T> value;
    try {
        value.emplace(quic::spawn_wait(strand, body(bound)));
    } catch (const std::exception&) {
        // The runtime went (the host is going) before the attempt ended.
        value = std::move(on_failure);
    }
    asio::post(strand, [timer] { timer->cancel(); });
    if (value && !value->has_value() && bound->expired()) return std::nullopt;
    return value;
}

// ---- the joiner ----

awaitable<std::expected<quic::Connection, quic::NetEndpointError>> pair_connect_to(quic::Endpoint endpoint,
                                                                                   proto::EndpointAddr target) {
    co_return co_await quic::endpoint_connect(endpoint, std::move(target), std::string(host::alpn_pair),
                                              asio::use_awaitable);
}

// A pairing connection to the member, and the address it went to (optional
// only so that the runtime's result can be made empty first).
struct MemberReach {
    quic::Connection conn;
    std::optional<proto::EndpointAddr> via;
};

// One pairing connection to the member, to every address of its record at
// once, relayed ones included: behind a NAT most of them take no packet, and
// trying them one by one cost seconds each while the code's step ran out. The
// endpoint keeps the first handshake that completes and drops the others,
// which never open a stream, so the member takes its pairing gate for the
// winner only.
awaitable<std::expected<MemberReach, std::string>> pair_connect_addr(quic::Endpoint endpoint,
                                                                     proto::EndpointAddr addr) {
    auto conn = co_await pair_connect_to(std::move(endpoint), addr);
    if (!conn) co_return std::unexpected(member_unreach_text(conn.error().text(), addr.addrs, addr.relays.size()));
    co_return MemberReach{std::move(*conn), std::move(addr)};
}

// The rendezvous's answer from a member not in `passed`, then the connection
// to the member it names. `answered` is set to that member once it has
// answered the rendezvous (the caller blocks until the coroutine ends, so the
// reference outlives it).
awaitable<std::expected<MemberReach, std::string>> pair_meet_connect(quic::Endpoint endpoint, std::string subnet,
                                                                     std::uint64_t step,
                                                                     std::vector<proto::NodePublicKey> passed,
                                                                     std::optional<proto::NodePublicKey>& answered) {
    auto found = co_await meet_probe(endpoint, std::move(subnet), step, std::move(passed));
    if (!found) co_return std::unexpected(found.error().text());
    answered = found->id;
    // The member answered a probe just now, so its node is up: a dial with
    // no handshake within the probe's own bound will not have one, and the
    // search's time goes to the other members instead of the dial's idle end.
    using namespace asio::experimental::awaitable_operators;
    const auto addrs = found->addrs;
    const auto relays = found->relays.size();
    asio::steady_timer bound(co_await asio::this_coro::executor, meet_probe_bound);
    auto won = co_await (pair_connect_addr(std::move(endpoint), std::move(*found)) ||
                         bound.async_wait(asio::use_awaitable));
    if (won.index() == 0) co_return std::move(std::get<0>(won));
    co_return std::unexpected(member_unreach_text("connect failed: timed out", addrs, relays));
}

template <class T>
std::expected<T, std::string> pair_wait(asio::io_context& io, awaitable<std::expected<T, std::string>> body) {
    try {
        return quic::spawn_wait(asio::make_strand(io), std::move(body));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// One connection to the member: the given address once, or the rendezvous
// every period until the search's time has passed, or the code's (`code_left`
// from the search's start): a member reached after that refuses the code, and
// the join would blame the code for the time the search took.
std::expected<MemberReach, ::vyn::wire::PairJoinError> pairing_connect_member(
    const quic::Endpoint& endpoint, const std::string& subnet, const std::optional<proto::EndpointAddr>& responder,
    const PairHostEnv& env, std::optional<std::chrono::seconds> code_left = std::nullopt) {
    asio::io_context& io = endpoint.context();
    if (responder) {
        auto conn = pair_wait(io, pair_connect_addr(endpoint, *responder));
        if (!conn) return std::unexpected(::vyn::wire::PairJoinError::no_seed_holder(conn.error()));
        return std::move(*conn);
    }
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::string> unreached;  // the last failure after a member answered
    // The members that answered but whose node was not reached: the next
    // search asks the others first. One such member answered every probe
    // while the others stood by, and each join spent its whole search on it.
    // A member joins the list at most once a search round, so the window
    // bounds it.
    std::vector<proto::NodePublicKey> passed;
    for (;;) {
        const std::uint64_t step = totp_step(pair_host_clock(env)).step;
        std::optional<proto::NodePublicKey> answered;
        auto conn = pair_wait(io, pair_meet_connect(endpoint, subnet, step, passed, answered));
        if (conn) return std::move(*conn);
        if (answered) {
            unreached = conn.error();
            if (std::ranges::find(passed, *answered) == passed.end()) passed.push_back(*answered);
        } else if (!passed.empty()) {
            // No other member answered: those passed over are tried again,
            // their way may be back.
            passed.clear();
        }
        using Span = std::chrono::steady_clock::duration;
        const Span window = code_left ? std::min<Span>(env.times.rendezvous, *code_left) : env.times.rendezvous;
        if (std::chrono::steady_clock::now() - start >= window) {
            // A member that answered was found: the failure is the way to
            // its node, not the search, and is told as such.
            if (unreached)
                return std::unexpected(::vyn::wire::PairJoinError::other(fmt::format(
                    "a member answered the rendezvous, but its node was not reached at the addresses it gave: {}",
                    *unreached)));
            return std::unexpected(::vyn::wire::PairJoinError::no_seed_holder(
                conn.error() + lookup_silence_note(discovery::dht_bootstrap_silence())));
        }
        std::this_thread::sleep_for(env.times.rendezvous_period);
    }
}

// The retry's connection: to the address the first one went to, where the
// member just answered, with no search; only when that fails, the whole way
// again.
std::expected<MemberReach, ::vyn::wire::PairJoinError> pairing_reconnect_member(
    const quic::Endpoint& endpoint, const std::string& subnet, const std::optional<proto::EndpointAddr>& responder,
    const std::optional<proto::EndpointAddr>& via, const PairHostEnv& env) {
    if (via)
        if (auto again = pair_wait(endpoint.context(), pair_connect_addr(endpoint, *via))) return std::move(*again);
    return pairing_connect_member(endpoint, subnet, responder, env);
}

using JoinAttempt = std::expected<std::optional<store::AccessMode>, CeremonyError>;

// One ceremony on the connection; none when the limit ended it. The stores
// change only when it succeeds.
std::optional<JoinAttempt> pair_join_attempt(const quic::Connection& conn, JoinerCeremonyArgs args,
                                             store::SubnetStore& subnets, store::RosterStore& roster,
                                             const PairHostEnv& env) {
    return pair_run_bounded<JoinAttempt>(
        conn.context(), env.times.ceremony,
        [&](std::shared_ptr<CeremonyBound> bound) {
            return run_joiner_ceremony(conn, std::move(args), subnets, roster, std::move(bound));
        },
        JoinAttempt(std::unexpected(CeremonyError::io("the network host stopped"))));
}

// The subnet as the ceremony recorded it, applied again under the file's lock.
std::expected<void, std::string> pair_save_subnet(const PairHostEnv& env, const store::SubnetRecord& record) {
    std::optional<std::string> refused;
    auto saved = store::subnet_store_update_at(store::subnet_path_in(env.home), [&](store::SubnetStore& s) {
        SeedFrame seed;
        seed.seed = *store::subnet_record_seed(record);
        seed.epoch = record.epoch;
        seed.admin_seed = store::subnet_record_admin_seed(record);
        seed.mode = record.mode;
        const store::SubnetStore before = s;
        if (auto applied = apply_seed_subnet(s, record.name, seed); !applied) {
            refused = applied.error().detail;
            return false;
        }
        return s != before;
    });
    if (refused) return std::unexpected(*refused);
    if (!saved) return std::unexpected(saved.error().text());
    return {};
}

// The roster rows the ceremony brought for the subnet, the responder's entry
// and this node's own entries, applied again under the file's lock.
std::expected<void, std::string> pair_save_joiner_roster(const PairHostEnv& env, const store::RosterStore& received,
                                                         std::string_view subnet, std::string_view responder_hex,
                                                         const std::optional<store::RosterAddress>& responder_addr,
                                                         std::string_view own_hex, std::uint64_t now) {
    const store::SubnetStore subnets = store::subnet_store_read(store::subnet_path_in(env.home));
    const store::RosterStore slice = store::roster_subnet_slice(received, subnet);
    auto saved = store::roster_store_update_at(store::roster_path_in(env.home), [&](store::RosterStore& r) {
        store::roster_merge_entries(r, slice.members);
        for (const auto& t : slice.tombstones)
            store::roster_add_tombstone(r, t.subnet, t.pubkey_hex, t.stamp);
        roster_note_responder(r, subnet, responder_hex, responder_addr, now, {});
        roster_refresh_self(r, subnets, own_hex, env, now);
        return true;
    });
    if (!saved) return std::unexpected(saved.error().text());
    return {};
}

std::expected<std::string, ::vyn::wire::PairJoinError> pairing_record_join(const PairHostEnv& env,
                                                                    const quic::Connection& conn,
                                                                    std::string_view subnet,
                                                                    const store::SubnetStore& subnets,
                                                                    store::RosterStore& roster,
                                                                    std::optional<store::AccessMode> declared,
                                                                    std::string_view own_hex) {
    const std::uint64_t now = pair_host_clock(env);
    const std::string responder = remote_node_id_hex(conn.remote_id());
    const auto responder_addr = remote_addr_json(quic::connection_peer_addr(conn));
    peer_addr_seed(env, responder, responder_addr);
    roster_note_responder(roster, subnet, responder, responder_addr, now,
                          [&env](std::string_view line) { pair_host_log(env, line); });
    const store::SubnetRecord* record = store::subnet_store_find(subnets, subnet);
    if (!record) return std::unexpected(::vyn::wire::PairJoinError::other("seed save: the subnet was not recorded"));
    if (auto saved = pair_save_subnet(env, *record); !saved)
        return std::unexpected(::vyn::wire::PairJoinError::other("seed save: " + saved.error()));
    capture_subnet_mode(env, subnet, declared, own_hex);
    if (auto saved = pair_save_joiner_roster(env, roster, subnet, responder, responder_addr, own_hex, now); !saved)
        return std::unexpected(::vyn::wire::PairJoinError::other("roster save: " + saved.error()));
    return fmt::format("joined subnet '{}'", subnet);
}

}  // namespace

std::expected<std::string, ::vyn::wire::PairJoinError> pairing_join(quic::Endpoint endpoint, std::string subnet,
                                                             std::string code,
                                                             std::optional<proto::EndpointAddr> responder,
                                                             const PairHostEnv& env) {
    // The name becomes a file name once recorded: refused before any connection.
    if (!store::registry_subnet_name_ok(subnet))
        return std::unexpected(::vyn::wire::PairJoinError::other(
            fmt::format("'{}' is not a single safe subnet name — nothing was done", subnet)));
    store::SubnetStore subnets = store::subnet_store_read(store::subnet_path_in(env.home));
    store::RosterStore roster = store::roster_store_load_at(store::roster_path_in(env.home));
    const auto label = env.label ? env.label() : std::nullopt;
    const auto machine = env.machine_id ? env.machine_id() : std::nullopt;
    std::optional<JoinerIntro> intro;
    if (label && machine) intro = JoinerIntro{*label, *machine};
    const proto::NodePublicKey own_key = quic::endpoint_public_key(endpoint);
    const std::string own_hex = proto::public_key_hex(own_key);

    // The code was read in the step of the moment it was given, not of the
    // moment the member answers: a search or a connection that outlasts the
    // step must not make a fresh code look stale. Both attempts count from
    // here, the retry one step back for a code read just before the turn.
    const std::uint64_t given_at = pair_host_clock(env);
    auto reached = pairing_connect_member(endpoint, subnet, responder, env,
                                          std::chrono::seconds(totp_code_left(given_at)));
    if (!reached) return std::unexpected(reached.error());
    quic::Connection& conn = reached->conn;

    auto attempt = [&](const quic::Connection& c, std::uint64_t steps_back) {
        JoinerCeremonyArgs args{own_key, c.remote_id(), subnet, code, given_at, steps_back, intro, {}};
        return pair_join_attempt(c, std::move(args), subnets, roster, env);
    };
    auto first = attempt(conn, 0);
    if (!first)
        return std::unexpected(::vyn::wire::PairJoinError::other(
            fmt::format("ceremony exceeded {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(env.times.ceremony).count())));
    if (*first) return pairing_record_join(env, conn, subnet, subnets, roster, **first, own_hex);
    // The member refuses the code's step once this machine's own clock has
    // gone past it too: the search outlasted the code, and the clocks agree.
    if (first->error().kind == CeremonyError::Kind::StepOutsideWindow &&
        !totp_step_in_window(totp_step(pair_host_clock(env)).step, totp_step(given_at).step))
        return std::unexpected(::vyn::wire::PairJoinError::expired_code());
    if (first->error().kind != CeremonyError::Kind::Handshake)
        return std::unexpected(pair_join_error_from(first->error()));

    // A code read just before the step turned: once more, on a new
    // connection to the member that just answered, against the step before.
    // The member counts the failed attempt as any other, and checks the code
    // afresh.
    const ::vyn::wire::PairJoinError held = pair_join_error_from(first->error());
    const std::optional<proto::EndpointAddr> via = reached->via;
    conn.close(0, "retry");
    conn = quic::Connection();
    std::this_thread::sleep_for(env.times.retry_pause);
    auto again = pairing_reconnect_member(endpoint, subnet, responder, via, env);
    if (!again) return std::unexpected(held);
    auto second = attempt(again->conn, 1);
    if (!second || !*second) return std::unexpected(held);
    pair_host_log(env, "(code had just rotated — accepted against the previous step)");
    return pairing_record_join(env, again->conn, subnet, subnets, roster, **second, own_hex);
}

// ---- the member ----

namespace {

// Holds the gate from its taking to the end of the recording.
struct PairGateHold {
    std::shared_ptr<host::PairingLimiter> gate;
    ~PairGateHold() {
        if (gate) gate->gate.store(false);
    }
};

using MemberAttempt = std::expected<JoinedPeer, CeremonyError>;

void pairing_record_member(const PairHostEnv& env, const quic::Connection& conn, const JoinedPeer& joined,
                           std::string_view own_hex, std::uint64_t now) {
    const auto addr = remote_addr_json(quic::connection_peer_addr(conn));
    peer_addr_seed(env, joined.joiner_hex, addr);
    const store::SubnetStore subnets = store::subnet_store_read(store::subnet_path_in(env.home));
    auto log = [&env](std::string_view line) { pair_host_log(env, line); };
    auto saved = store::roster_store_update_at(store::roster_path_in(env.home), [&](store::RosterStore& r) {
        roster_refresh_self(r, subnets, own_hex, env, now);
        if (joined.intro && env.rekey_sweep)
            env.rekey_sweep(r, RekeyClaim{joined.subnet, joined.joiner_hex, joined.intro->label,
                                          joined.intro->machine_id});
        store::roster_lift_tombstone(r, joined.subnet, joined.joiner_hex);
        roster_record_joiner(r, joined.subnet, joined.joiner_hex, joined.intro, addr, now, log);
        return true;
    });
    if (!saved) {
        pair_host_log(env, "PAIRING_ROSTER_SAVE_FAIL: " + saved.error().text());
        return;
    }
    pair_host_log(env, fmt::format("PAIRED: joiner {} recorded in subnet '{}'", joined.joiner_hex, joined.subnet));
    registry_pass_ask(env);
}

void pairing_serve_held(quic::Connection conn, quic::BiStream bi, proto::NodePublicKey own_key,
                        std::shared_ptr<host::PairingLimiter> gate, PairHostEnv env) {
    {
        PairGateHold hold{gate};
        store::SubnetStore subnets = store::subnet_store_read(store::subnet_path_in(env.home));
        const store::AttachmentStore attachment =
            store::attachment_store_load_at(store::attachment_store_path_in(env.home));
        std::erase_if(subnets.subnets, [&](const store::SubnetRecord& r) {
            return store::attachment_is_detached(attachment, r.name);
        });
        store::RosterStore roster = store::roster_store_load_at(store::roster_path_in(env.home));
        const std::string own_hex = proto::public_key_hex(own_key);
        const std::uint64_t now = pair_host_clock(env);
        roster_refresh_self(roster, subnets, own_hex, env, now);

        const std::shared_ptr<ProofStream> stream = quic_proof_stream(std::move(bi));
        MemberCeremonyArgs args{own_key, conn.remote_id(), now, {}};
        auto result = pair_run_bounded<MemberAttempt>(
            conn.context(), env.times.ceremony,
            [&](std::shared_ptr<CeremonyBound> bound) {
                bound->attach(stream);
                return member_ceremony_on(*stream, args, subnets, roster, gate->limit);
            },
            MemberAttempt(std::unexpected(CeremonyError::io("the network host stopped"))));
        if (!result)
            pair_host_log(env, fmt::format("PAIRING_TIMEOUT: ceremony exceeded {}s",
                                           std::chrono::duration_cast<std::chrono::seconds>(env.times.ceremony).count()));
        else if (!*result)
            pair_host_log(env, "PAIRING_ATTEMPT_FAIL: " + (*result).error().text());
        else
            pairing_record_member(env, conn, **result, own_hex, now);
    }
    // The gate is free: the next joiner may start while this one closes.
    auto closed = std::make_shared<std::promise<void>>();
    auto watch = conn.closed([closed](std::optional<quic::ConnectionError>) { closed->set_value(); });
    (void)closed->get_future().wait_for(env.times.closing_wait);
    watch();
}

}  // namespace

void pairing_serve_member(quic::Connection conn, proto::NodePublicKey own_key,
                          std::shared_ptr<host::PairingLimiter> gate, PairHostEnv env) {
    // The gate is taken when the ceremony's stream comes, not the connection:
    // a joiner dials every address of the member at once and drops the
    // handshakes that lose, which open no stream. A connection that opens
    // none holds nothing, and ends with its idle time-out or the joiner.
    (void)conn.accept_bi([conn, own_key, gate, env = std::move(env)](
                             std::expected<quic::BiStream, quic::StreamError> bi) mutable {
        if (!bi) return;
        bool expected = false;
        if (!gate->gate.compare_exchange_strong(expected, true)) {
            conn.close(1, "pairing busy");
            return;
        }
        // On the host's threads, which it joins before it goes: the
        // connection, its runtime and the log the serving uses live no
        // longer than the host.
        auto stream = std::make_shared<quic::BiStream>(std::move(*bi));
        const bool started = gate->threads.start(
            "pair-member", [conn, stream, own_key, gate, env = std::move(env)]() mutable {
                pairing_serve_held(std::move(conn), std::move(*stream), own_key, gate, std::move(env));
            });
        if (!started) gate->gate.store(false);
    });
}

decltype(host::NetHostPlugins::pair_member) pair_member_hook(PairHostEnv env) {
    return [env = std::move(env)](quic::Connection conn, const proto::NodePublicKey& own_key,
                                  std::shared_ptr<host::PairingLimiter> gate) {
        pairing_serve_member(std::move(conn), own_key, std::move(gate), env);
    };
}

decltype(host::NetHostPlugins::pair_join) pair_join_hook(PairHostEnv env) {
    return [env = std::move(env)](quic::Endpoint endpoint, std::string subnet, std::string code,
                                  std::optional<quic::EndpointAddr> responder) {
        return pairing_join(std::move(endpoint), std::move(subnet), std::move(code), std::move(responder), env);
    };
}

// ---- the recording steps ----

std::string remote_node_id_hex(const proto::NodePublicKey& key) {
    return proto::public_key_hex(key);
}

std::optional<store::RosterAddress> remote_addr_json(const proto::EndpointAddr& addr) {
    if (addr.addrs.empty() && addr.relays.empty()) return std::nullopt;
    return proto::endpoint_addr_to_json(addr);
}

void peer_addr_seed(const PairHostEnv& env, std::string_view node_hex,
                    const std::optional<store::RosterAddress>& addr) {
    if (!addr) return;
    auto recorded = store::peer_addr_record_at(store::peer_addrs_path_in(env.home), node_hex, *addr);
    if (!recorded) pair_host_log(env, fmt::format("PEER_ADDR_SEED_FAIL:{}: {}", node_hex, recorded.error().text()));
}

void roster_note_responder(store::RosterStore& roster, std::string_view subnet, std::string_view responder_hex,
                           const std::optional<store::RosterAddress>& addr, std::uint64_t now,
                           const std::function<void(std::string_view)>& log) {
    if (log)
        for (const auto* member : store::roster_members_of_subnet(roster, subnet))
            if (store::is_reserved_served_prefix(member->label))
                log(fmt::format("WEB_NODE_RESERVED: {} ({}) learned in {}; node-prefix URLs are unavailable until "
                                "its OS hostname changes (join accepted)",
                                member->label, member->pubkey_hex, subnet));
    if (!addr) return;
    for (auto& entry : roster.members)
        if (entry.subnet == subnet && entry.pubkey_hex == responder_hex) {
            entry.address = *addr;
            return;
        }
    store::roster_merge_entry(roster, store::RosterEntry{std::string(responder_hex), std::string(subnet), "", "",
                                                         *addr, std::to_string(now), 0});
}

store::RosterMergeOutcome roster_record_joiner(store::RosterStore& roster, std::string_view subnet,
                                               std::string_view joiner_hex, const std::optional<JoinerIntro>& intro,
                                               const std::optional<store::RosterAddress>& addr, std::uint64_t now,
                                               const std::function<void(std::string_view)>& log) {
    const std::string label = intro ? intro->label : "";
    const std::string machine = intro ? intro->machine_id : "";
    if (log && store::is_reserved_served_prefix(label))
        log(fmt::format("WEB_NODE_RESERVED: {} ({}) joined {}; node-prefix URLs are unavailable until its OS "
                        "hostname changes (join accepted)",
                        label, joiner_hex, subnet));
    return store::roster_merge_entry(roster, store::RosterEntry{std::string(joiner_hex), std::string(subnet), label,
                                                                machine, addr, std::to_string(now), 0});
}

void roster_refresh_self(store::RosterStore& roster, const store::SubnetStore& subnets, std::string_view own_hex,
                         const PairHostEnv& env, std::uint64_t now) {
    const std::string label = (env.label ? env.label() : std::nullopt).value_or("");
    const std::string machine = (env.machine_id ? env.machine_id() : std::nullopt).value_or("");
    const std::uint64_t lease = store::epoch_current(store::epoch_open_at(store::epoch_path_in(env.home)));
    const std::string last_seen = std::to_string(now);
    for (const auto& record : store::subnet_records_iter(subnets))
        store::roster_upsert(roster, record.name, own_hex, label, machine, std::nullopt, last_seen, lease);
}

std::string mode_advisory_text(std::string_view subnet, store::AccessMode old_mode, store::AccessMode new_mode) {
    const auto old_word = store::access_mode_word(old_mode);
    return fmt::format(
        "subnet '{}' now declares its control surfaces {} — this node joined under {} and is UNCHANGED: nothing "
        "was re-postured, and every access decision here still follows the {} posture you captured. To adopt the "
        "new one, refresh the capture from this node's engine room (`vyn api access-refresh`); your own endpoint "
        "and node rules are never touched by it.",
        subnet, store::access_mode_word(new_mode), old_word, old_word);
}

ModeAdvisoryPost mode_advisory_post_in(store::Path home) {
    return [home = std::move(home)](std::string_view subnet, std::string_view own_node,
                                    std::string_view text) -> std::expected<void, std::string> {
        auto db = store::notifs_open(store::notifs_db_path_in(home));
        if (!db) return std::unexpected(db.error().text());
        store::EpochCounter epoch = store::epoch_open_at(store::epoch_path_in(home));
        auto posted = msg::notif_post_simple(*db, own_node, epoch, subnet, "agent", "vyn-subnet", text,
                                             msg::notif_audience_load_in(home), store::endpoint_root_dir_in(home),
                                             pair_host_now_ms(), notif::notif_hooks_in(home));
        if (!posted) return std::unexpected(std::move(posted.error()));
        return {};
    };
}

namespace {

void record_subnet_declaration(const PairHostEnv& env, std::string_view subnet, store::AccessMode declared) {
    std::optional<std::string> failed;
    auto saved = store::subnet_store_update_at(store::subnet_path_in(env.home), [&](store::SubnetStore& s) {
        auto changed = store::subnet_store_record_declared(s, subnet, declared, pair_host_now_ms());
        if (!changed) {
            failed = changed.error().text();
            return false;
        }
        return *changed;
    });
    if (!saved) failed = saved.error().text();
    if (failed) pair_host_log(env, fmt::format("(the subnet's new declaration was not recorded: {})", *failed));
}

void post_mode_advisory(const PairHostEnv& env, std::string_view subnet, std::string_view own_hex,
                        std::string_view text) {
    const ModeAdvisoryPost post = env.post_advisory ? env.post_advisory : mode_advisory_post_in(env.home);
    if (auto posted = post(subnet, own_hex, text); !posted)
        pair_host_log(env, fmt::format("SUBNET_MODE_ADVISORY_UNRAISED:{}: {} — {}", subnet, posted.error(), text));
}

}  // namespace

void capture_subnet_mode(const PairHostEnv& env, std::string_view subnet, std::optional<store::AccessMode> declared,
                         std::string_view own_hex) {
    // Without a declaration nothing is recorded, captured or posted.
    if (!declared) return;
    record_subnet_declaration(env, subnet, *declared);
    const store::Path path = store::access_path_in(env.home);
    auto loaded = policy::access::access_store_load_at(path);
    if (!loaded) {
        pair_host_log(env, fmt::format("(joined, but the subnet's control-surface mode was not captured — {}; this "
                                       "node falls back to OPEN for '{}' until the store is repaired and `vyn api "
                                       "access-refresh {}` is run from its engine room)",
                                       loaded.error().text(), subnet, subnet));
        return;
    }
    std::optional<store::AccessMode> captured;
    for (const auto& row : loaded->captured_subnets)
        if (row.subnet == subnet) captured = row.modes.all;
    if (!captured) {
        auto saved = policy::access::access_store_update_at(path, [&](policy::access::AccessStore& s) {
            if (policy::access::access_has_captured_subnet(s, subnet)) return false;
            policy::access::access_capture_subnet_mode(s, subnet, *declared);
            return true;
        });
        if (!saved)
            pair_host_log(env,
                          fmt::format("(joined, but the subnet's control-surface mode was not captured: {})", saved.error()));
        return;
    }
    if (*captured == *declared) return;
    post_mode_advisory(env, subnet, own_hex, mode_advisory_text(subnet, *captured, *declared));
}

::vyn::wire::PairJoinError pair_join_error_from(const CeremonyError& error) {
    switch (error.kind) {
        case CeremonyError::Kind::Io:
        case CeremonyError::Kind::Protocol:
            return ::vyn::wire::PairJoinError::other(error.detail);
        case CeremonyError::Kind::Refused:
            return ::vyn::wire::PairJoinError::rate_limited(
                error.refusal.kind == RateLimitRefusal::Kind::RateLimited
                    ? std::optional<std::uint64_t>(error.refusal.retry_secs)
                    : std::nullopt);
        case CeremonyError::Kind::StepOutsideWindow:
            return ::vyn::wire::PairJoinError::clock_skew();
        case CeremonyError::Kind::UnknownSubnet:
            return ::vyn::wire::PairJoinError::unknown_subnet(error.detail);
        case CeremonyError::Kind::Handshake:
            return ::vyn::wire::PairJoinError::wrong_code();
        case CeremonyError::Kind::CodeExpired:
            return ::vyn::wire::PairJoinError::expired_code();
    }
    return ::vyn::wire::PairJoinError::other(error.detail);
}

PairHostEnv pair_host_env_default() {
    PairHostEnv env;
    if (auto home = store::home_dir()) env.home = *home;
    env.clock = [] { return ceremony_clock_now(); };
    // The label this node's roster rows and registry rows carry elsewhere too.
    env.label = [] { return store::computer_name(); };
    env.machine_id = [home = env.home] {
        return store::machine_identity_in(store::read_machine_guid(), store::identity_dir_in(home));
    };
    return env;
}

}  // namespace vyn::net
