// The seed-proof exchange on its stream: offers, proofs, then the roster and
// seed-sharing steps, in both roles, as one coroutine per connection on a
// strand of the stream's runtime. The hooks' file work runs on the
// "seedproof-io" pool; a bound on the whole exchange cancels the stream (and
// an open or accept still waiting) when a peer stops.
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "vyn/net/quic/async.hpp"
#include "vyn/net/seedproof/seed_proof.hpp"
#include "vyn/net/seedproof/seed_share.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/sys/thread_name.hpp"

namespace vyn::net {

// Named, not anonymous: a coroutine frame holds the initiation, and g++ 12
// refuses a frame with a member of a type of no linkage.
namespace proof_pool {

asio::io_context& hook_io();

// The pool's calls whose answer is still to go back, per context of the
// exchange that asked: the hand-back holds that context's executor, so a
// runtime waits for them before its context goes (seed_proof_pool_calls_wait).
struct PoolCalls {
    std::mutex mu;
    std::condition_variable cv;
    std::unordered_map<const asio::execution_context*, std::size_t> open;
};

PoolCalls& pool_calls() {
    static PoolCalls* const calls = new PoolCalls();
    return *calls;
}

void pool_call_begin(const asio::execution_context* owner) {
    auto& calls = pool_calls();
    std::lock_guard lock(calls.mu);
    ++calls.open[owner];
}

void pool_call_end(const asio::execution_context* owner) {
    auto& calls = pool_calls();
    {
        std::lock_guard lock(calls.mu);
        if (auto it = calls.open.find(owner); it != calls.open.end() && --it->second == 0) calls.open.erase(it);
    }
    calls.cv.notify_all();
}

// What a hook gave back: its value (none for a hook of no value), or what it threw.
template <class R>
using PoolAnswer = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;

// Runs `f` on the pool, then hands its answer to the asking coroutine on that
// coroutine's own executor. The call counts as open until the hand-back is
// posted and every copy of that executor the pool held is gone.
template <class R, class Handler>
struct PoolCall {
    std::function<R()> f;
    Handler handler;
};

template <class R>
struct PoolInitiate {
    std::function<R()> f;

    template <class Handler>
    void operator()(Handler handler) {
        const asio::execution_context* owner =
            &asio::query(asio::get_associated_executor(handler), asio::execution::context);
        pool_call_begin(owner);
        // The asking context counts the call as work, as it would its own
        // operation: a run of it does not end while the answer is out.
        std::optional work(asio::make_work_guard(asio::get_associated_executor(handler)));
        // Held apart, so that every copy of the asking executor (a moved-from
        // handler still holds one) goes before the work is given back.
        auto call = std::make_unique<PoolCall<R, Handler>>(PoolCall<R, Handler>{std::move(f), std::move(handler)});
        asio::post(hook_io(), [call = std::move(call), work = std::move(work), owner]() mutable {
            {
                std::exception_ptr thrown;
                PoolAnswer<R> answer;
                try {
                    if constexpr (std::is_void_v<R>)
                        call->f();
                    else
                        answer.emplace(call->f());
                } catch (...) {
                    thrown = std::current_exception();
                }
                auto to = asio::get_associated_executor(call->handler);
                asio::post(to, [handler = std::move(call->handler), thrown, answer = std::move(answer)]() mutable {
                    std::move(handler)(thrown, std::move(answer));
                });
            }
            call.reset();
            work.reset();
            pool_call_end(owner);
        });
    }
};

}  // namespace proof_pool

namespace {

using proof_pool::PoolAnswer;
using proof_pool::PoolInitiate;
using proof_pool::pool_calls;

using asio::awaitable;
using asio::use_awaitable;
using quic::StreamError;

// ---- the pool the hooks run on ----

class HookPool {
  public:
    HookPool() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i)
            threads_.emplace_back([this] {
                sys::set_thread_name("seedproof-io");
                io_.run();
            });
    }
    asio::io_context& io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

HookPool& hook_pool() {
    // Never destroyed: an exchange may be waiting on it while the process exits.
    static HookPool* const pool = new HookPool();
    return *pool;
}

}  // namespace

asio::io_context& proof_pool::hook_io() {
    return hook_pool().io();
}

namespace {

template <class R>
awaitable<R> off_runtime_call(std::function<R()> f) {
    PoolInitiate<R> initiate{std::move(f)};
    auto answer = co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, PoolAnswer<R>)>(
        std::move(initiate), use_awaitable);
    if constexpr (std::is_void_v<R>)
        (void)answer;
    else
        co_return std::move(*answer);
}

// Runs `f` on the pool and resumes the caller on its own executor with the result.
template <class F>
awaitable<std::invoke_result_t<F&>> off_runtime(F f) {
    using R = std::invoke_result_t<F&>;
    return off_runtime_call<R>(std::function<R()>(std::move(f)));
}

// ---- the stream as awaitables ----

awaitable<std::expected<quic::Bytes, StreamError>> stream_read_exact(ProofStream& s, std::size_t n) {
    co_return co_await quic::detail::async_op<std::expected<quic::Bytes, StreamError>>(
        s.context(), use_awaitable, [&s, n](auto done) {
            s.read_exact(n, std::move(done));
            return quic::CancelOp();
        });
}

awaitable<bool> stream_write_all(ProofStream& s, std::span<const std::uint8_t> data) {
    auto written = co_await quic::detail::async_op<std::expected<void, StreamError>>(
        s.context(), use_awaitable, [&s, data](auto done) {
            s.write_all(data, std::move(done));
            return quic::CancelOp();
        });
    co_return written.has_value();
}

awaitable<void> stream_finish(ProofStream& s) {
    (void)co_await quic::detail::async_op<std::expected<void, StreamError>>(s.context(), use_awaitable,
                                                                            [&s](auto done) {
                                                                                s.finish(std::move(done));
                                                                                return quic::CancelOp();
                                                                            });
}

// g++ 12 mishandles some temporaries inside a co_await expression: a lambda
// with captures made in the awaited call is destroyed twice, and temporaries
// bound to references there do not reliably outlive the suspension. So every
// awaited call below stands in a statement of its own, with named arguments.

// A frame: a 4-byte big-endian length of 1 to `limit`, then the body.
awaitable<std::optional<quic::Bytes>> proof_frame_read(ProofStream& s, std::uint32_t limit) {
    auto prefix = co_await stream_read_exact(s, 4);
    if (!prefix || prefix->size() != 4) co_return std::nullopt;
    const std::uint32_t len = (std::uint32_t{(*prefix)[0]} << 24) | (std::uint32_t{(*prefix)[1]} << 16) |
                              (std::uint32_t{(*prefix)[2]} << 8) | std::uint32_t{(*prefix)[3]};
    if (len == 0 || len > limit) co_return std::nullopt;
    auto body = co_await stream_read_exact(s, len);
    if (!body || body->size() != len) co_return std::nullopt;
    co_return std::move(*body);
}

awaitable<bool> proof_frame_write(ProofStream& s, proto::Bytes body) {
    quic::Bytes frame;
    frame.reserve(4 + body.size());
    const auto len = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8)
        frame.push_back(static_cast<std::uint8_t>(len >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    const bool written = co_await stream_write_all(s, frame);
    co_return written;
}

template <class Kind>
awaitable<std::optional<Kind>> read_message(ProofStream& s) {
    auto body = co_await proof_frame_read(s, proto::limits::proof_frame_bytes);
    if (!body) co_return std::nullopt;
    auto message = proof_message_decode(*body);
    if (!message || !std::holds_alternative<Kind>(*message)) co_return std::nullopt;
    co_return std::get<Kind>(std::move(*message));
}

awaitable<bool> write_message(ProofStream& s, ProofMessage message) {
    proto::Bytes body = proof_message_encode(message);
    const bool written = co_await proof_frame_write(s, body);
    co_return written;
}

// ---- one exchange ----

struct Exchange {
    std::shared_ptr<ProofStream> stream;
    proto::NodePublicKey local_key;
    proto::NodePublicKey peer_key;
    ProofRole role;
    std::vector<SubnetSeed> seeds;
    SeedMap seed_map;  // into `seeds`, made once they are in place
    std::optional<SeedProofHooks> hooks;
    store::RosterAddress own_addr;
    ProofPhase phase;
    // Told once the peer's admission is settled, before rows and seeds spread.
    quic::Handler<ProofResult> admitted;
    // The connection, on a dialer over QUIC: where the acceptor's greeting comes.
    std::optional<quic::Connection> connection;
    // The acceptor's nonce as its greeting carried it (sent, or received).
    std::optional<ProofNonce> greeting;
    // Cancels what the dialer waits on when the bound passes.
    std::function<void(quic::CancelOp)> hold;

    void admit(ProofResult result) {
        if (!admitted) return;
        auto tell = std::exchange(admitted, {});
        tell(std::move(result));
    }

    bool dialer() const { return role == ProofRole::Dialer; }
    void set_phase(std::string_view word) {
        if (dialer()) phase.set(word);
    }
};

awaitable<ProofOutcome> verify(Exchange& ex, const std::vector<SubnetProofEntry>& entries,
                               const std::vector<Proofs>& received) {
    std::map<std::string, SeedPolicy, std::less<>> policies;
    if (ex.hooks) {
        const std::string peer_hex = proto::public_key_hex(ex.peer_key);
        auto classify = [&] {
            std::map<std::string, SeedPolicy, std::less<>> out;
            for (const auto& e : entries)
                out[e.subnet] = ex.hooks->classify_peer ? ex.hooks->classify_peer(e.subnet, peer_hex)
                                                        : SeedPolicy::CurrentOnly;
            return out;
        };
        policies = co_await off_runtime(classify);
    }
    co_return proofs_verify(entries, received, peer_role(ex.role), [&](std::string_view subnet) {
        if (!ex.hooks) return SeedPolicy::AnySeed;
        auto it = policies.find(subnet);
        return it == policies.end() ? SeedPolicy::CurrentOnly : it->second;
    });
}

awaitable<bool> send_roster(Exchange& ex, const std::set<std::string>& verified) {
    auto collect = [&] {
        return ex.hooks->collect_roster ? ex.hooks->collect_roster(verified, ex.own_addr) : RosterRows{};
    };
    RosterRows rows = co_await off_runtime(collect);
    proto::Bytes body = roster_payload_encode(rows);
    // Past the frame bound the peer would refuse it and read the rest as the
    // next frames; an empty roster keeps the steps in line.
    if (body.size() > proto::limits::proof_frame_bytes) body = roster_payload_encode(RosterRows{});
    const bool written = co_await proof_frame_write(*ex.stream, body);
    co_return written;
}

awaitable<void> receive_roster(Exchange& ex, const std::set<std::string>& verified) {
    auto body = co_await proof_frame_read(*ex.stream, proto::limits::proof_frame_bytes);
    if (!body) co_return;
    auto rows = roster_payload_decode(*body);
    if (!rows) co_return;
    auto merge = [&] {
        if (ex.hooks->merge_roster) ex.hooks->merge_roster(*rows, verified);
    };
    co_await off_runtime(merge);
}

// Without hooks neither side sends or reads a roster.
awaitable<void> roster_exchange_dialer(Exchange& ex, const std::set<std::string>& verified) {
    if (!ex.hooks) co_return;
    const bool sent = co_await send_roster(ex, verified);
    if (!sent) co_return;
    co_await receive_roster(ex, verified);
}

// The answer goes after the merge, so it already holds what was merged.
awaitable<void> roster_exchange_acceptor(Exchange& ex, const std::set<std::string>& verified) {
    if (!ex.hooks) co_return;
    co_await receive_roster(ex, verified);
    const bool sent = co_await send_roster(ex, verified);
    (void)sent;
}

awaitable<bool> send_seeds(Exchange& ex, const std::vector<std::string>& stale) {
    proto::Bytes body = seed_share_encode(seed_share_list(stale, ex.seed_map));
    const bool written = co_await proof_frame_write(*ex.stream, body);
    co_return written;
}

awaitable<void> receive_seeds(Exchange& ex, const std::set<std::string>& verified) {
    auto body = co_await proof_frame_read(*ex.stream, proto::limits::proof_frame_bytes);
    if (!body) co_return;
    auto records = seed_share_decode(*body);
    if (!records) co_return;
    auto apply = [&] {
        for (const auto& record : *records)
            (void)seed_share_apply(*ex.hooks, record, verified);
    };
    co_await off_runtime(apply);
}

// Each side's list goes even when empty; what is received is applied only
// for subnets this side verified.
awaitable<void> seed_share_dialer(Exchange& ex, const ProofOutcome& outcome) {
    if (!ex.hooks) co_return;
    const bool sent = co_await send_seeds(ex, outcome.stale);
    if (!sent) co_return;
    co_await receive_seeds(ex, outcome.verified);
}

awaitable<void> seed_share_acceptor(Exchange& ex, const ProofOutcome& outcome) {
    if (!ex.hooks) co_return;
    co_await receive_seeds(ex, outcome.verified);
    const bool sent = co_await send_seeds(ex, outcome.stale);
    (void)sent;
}

// Offers and proofs in both roles; the entries and the peer's proofs, or
// none when the exchange ends here.
struct Proven {
    std::vector<SubnetProofEntry> entries;
    std::vector<Proofs> received;
};

awaitable<bool> send_proofs(ProofStream& s, const std::vector<SubnetProofEntry>& entries,
                            ProofRole own_role) {
    for (const auto& entry : entries) {
        const ProofMessage proofs = proofs_make(entry, own_role);
        const bool sent = co_await write_message(s, proofs);
        if (!sent) co_return false;
    }
    co_return true;
}

// The peer's proofs message for each entry, in order.
awaitable<std::optional<std::vector<Proofs>>> receive_proofs(ProofStream& s, std::size_t count) {
    std::vector<Proofs> received;
    for (std::size_t i = 0; i < count; ++i) {
        auto proofs = co_await read_message<Proofs>(s);
        if (!proofs) co_return std::nullopt;
        received.push_back(std::move(*proofs));
    }
    co_return received;
}

awaitable<std::optional<quic::Bytes>> greeting_read(quic::Connection conn,
                                                    std::function<void(quic::CancelOp)> hold) {
    auto start = [conn, hold](auto done) {
        quic::CancelOp op = conn.read_greeting(std::move(done));
        if (hold) hold(op);
        return op;
    };
    auto bytes = co_await quic::detail::async_op<std::optional<quic::Bytes>>(conn.context(), use_awaitable,
                                                                             std::move(start));
    co_return bytes;
}

// The offered names sorted and each once: the order a greeted dialer proves
// them in, before it knows which of them the acceptor holds.
std::vector<std::string> sorted_once(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// A greeted dialer's proofs: one message per name it offered (sorted, each
// once), of which those of the common list are kept, in its order (the
// common list is a sorted part of the same names).
awaitable<std::optional<std::vector<Proofs>>> receive_early_proofs(ProofStream& s,
                                                                   const std::vector<std::string>& offered,
                                                                   const std::vector<std::string>& common) {
    std::vector<Proofs> kept;
    std::size_t next = 0;
    for (const auto& name : offered) {
        auto proofs = co_await read_message<Proofs>(s);
        if (!proofs) co_return std::nullopt;
        if (next < common.size() && common[next] == name) {
            kept.push_back(std::move(*proofs));
            ++next;
        }
    }
    if (next != common.size()) co_return std::nullopt;
    co_return kept;
}

awaitable<std::optional<Proven>> dialer_proofs(Exchange& ex) {
    ProofStream& s = *ex.stream;
    const ProofNonce own_nonce = proof_nonce_new();
    Offer offer{own_nonce, {}};
    for (const auto& seed : ex.seeds)
        offer.subnets.push_back(seed.name);
    ex.set_phase("seed-proof-send");
    const ProofMessage offer_message = offer;
    const bool offered = co_await write_message(s, offer_message);
    if (!offered) co_return std::nullopt;

    // An acceptor that greeted us gave its nonce a round trip before its
    // answer would: the proofs go now, for every subnet offered (the answer
    // will name those of them it holds), and the acceptor, which still judges
    // them before it shows its own, sends its own right behind its answer.
    if (ex.connection) {
        auto greeting = co_await greeting_read(*ex.connection, ex.hold);
        if (greeting) ex.greeting = proof_greeting_decode(*greeting);
    }
    if (ex.greeting) {
        auto early = proof_entries_build(sorted_once(offer.subnets), ex.seed_map, ex.local_key, ex.peer_key,
                                         own_nonce, *ex.greeting);
        if (!early) co_return std::nullopt;
        const bool sent = co_await send_proofs(s, *early, ProofRole::Dialer);
        if (!sent) co_return std::nullopt;
    }

    ex.set_phase("seed-proof-recv");
    auto answer = co_await read_message<Offer>(s);
    if (!answer) co_return std::nullopt;
    const bool unknown = std::any_of(answer->subnets.begin(), answer->subnets.end(),
                                     [&](const std::string& name) { return !ex.seed_map.contains(name); });
    // Our proofs were bound to the greeting's nonce: an answer under another
    // would have them judged against a context we never proved.
    const bool renonced = ex.greeting && answer->nonce != *ex.greeting;
    if (answer->subnets.empty() || unknown || renonced) {
        co_await stream_finish(s);
        co_return std::nullopt;
    }
    auto entries = proof_entries_build(answer->subnets, ex.seed_map, ex.local_key, ex.peer_key, own_nonce,
                                       answer->nonce);
    if (!entries) co_return std::nullopt;

    if (!ex.greeting) {
        ex.set_phase("seed-proof-send");
        const bool sent = co_await send_proofs(s, *entries, ProofRole::Dialer);
        if (!sent) co_return std::nullopt;
    }

    ex.set_phase("seed-proof-recv");
    auto received = co_await receive_proofs(s, entries->size());
    if (!received) co_return std::nullopt;
    co_return Proven{std::move(*entries), std::move(*received)};
}

awaitable<std::optional<Proven>> acceptor_proofs(Exchange& ex) {
    ProofStream& s = *ex.stream;
    auto offer = co_await read_message<Offer>(s);
    if (!offer) co_return std::nullopt;
    std::vector<std::string> common = common_subnets(offer->subnets, ex.seed_map);
    // A greeted dialer has proved under the greeting's nonce; the answer carries the same.
    const ProofNonce own_nonce = ex.greeting ? *ex.greeting : proof_nonce_new();
    const ProofMessage answer = Offer{own_nonce, common};
    const bool answered = co_await write_message(s, answer);
    if (!answered) co_return std::nullopt;
    if (common.empty()) {
        co_await stream_finish(s);
        co_return std::nullopt;
    }
    auto entries =
        proof_entries_build(common, ex.seed_map, ex.peer_key, ex.local_key, offer->nonce, own_nonce);
    if (!entries) co_return std::nullopt;

    // All of the dialer's proofs arrive, and are judged, before this side
    // shows its own: a dialer that gets them knows it was admitted.
    std::optional<std::vector<Proofs>> received;
    if (ex.greeting)
        received = co_await receive_early_proofs(s, sorted_once(offer->subnets), common);
    else
        received = co_await receive_proofs(s, entries->size());
    if (!received) co_return std::nullopt;
    co_return Proven{std::move(*entries), std::move(*received)};
}

awaitable<ProofResult> run_exchange(std::shared_ptr<Exchange> ex) {
    std::optional<Proven> proven;
    try {
        if (ex->dialer())
            proven = co_await dialer_proofs(*ex);
        else
            proven = co_await acceptor_proofs(*ex);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!proven) co_return std::nullopt;
    ProofOutcome outcome;
    try {
        outcome = co_await verify(*ex, proven->entries, proven->received);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    // An acceptor that admits the dialer in no subnet (a revoked node, or one
    // that holds none of its subnets) shows no proofs and ends here: the
    // host's close reaches the dialer while it still waits for them, so a
    // refused node learns it was refused before it takes the connection.
    if (!ex->dialer()) {
        if (!proof_outcome_result(outcome)) co_return std::nullopt;
        bool sent = false;
        try {
            sent = co_await send_proofs(*ex->stream, proven->entries, ProofRole::Acceptor);
        } catch (const std::exception&) {
        }
        if (!sent) co_return std::nullopt;
    }
    // Either side has now judged the other, and the dialer was shown the
    // acceptor's proofs only because it was admitted: what follows cannot
    // change the outcome.
    if (auto result = proof_outcome_result(outcome)) ex->admit(std::move(result));

    // The outcome is fixed; what follows only spreads rows and seeds.
    ex->set_phase("roster-exchange");
    try {
        if (ex->dialer()) {
            co_await roster_exchange_dialer(*ex, outcome.verified);
            co_await seed_share_dialer(*ex, outcome);
        } else {
            co_await roster_exchange_acceptor(*ex, outcome.verified);
            co_await seed_share_acceptor(*ex, outcome);
        }
        co_await stream_finish(*ex->stream);
    } catch (const std::exception&) {
    }
    co_return proof_outcome_result(outcome);
}

// The bound over one exchange: when it passes, what is pending (the stream's
// opening or acceptance, or a stream operation) completes as cancelled, and
// so does everything after.
class ExchangeBound {
  public:
    void expire() {
        std::optional<quic::CancelOp> pending;
        std::shared_ptr<ProofStream> stream;
        {
            std::lock_guard lock(mutex_);
            expired_ = true;
            pending = std::move(pending_);
            stream = stream_;
        }
        if (pending) (*pending)();
        if (stream) stream->cancel();
    }
    void hold(quic::CancelOp op) {
        {
            std::lock_guard lock(mutex_);
            if (!expired_) {
                pending_ = std::move(op);
                return;
            }
        }
        op();
    }
    void attach(std::shared_ptr<ProofStream> stream) {
        {
            std::lock_guard lock(mutex_);
            pending_.reset();
            stream_ = stream;
            if (!expired_) return;
        }
        stream->cancel();
    }
    void release() {
        std::lock_guard lock(mutex_);
        pending_.reset();
        stream_.reset();
    }

  private:
    std::mutex mutex_;
    bool expired_ = false;
    std::optional<quic::CancelOp> pending_;
    std::shared_ptr<ProofStream> stream_;
};

using Strand = asio::strand<asio::io_context::executor_type>;

// Starts the bound's timer and the exchange on one strand; `done` gets the
// result once, after the timer is stopped.
void run_bounded(asio::io_context& io, std::shared_ptr<ExchangeBound> bound, std::chrono::milliseconds limit,
                 awaitable<ProofResult> body, quic::Handler<ProofResult> done) {
    Strand strand = asio::make_strand(io);
    auto timer = std::make_shared<asio::steady_timer>(strand, limit);
    timer->async_wait([bound](const std::error_code& ec) {
        if (!ec) bound->expire();
    });
    asio::co_spawn(
        strand, std::move(body),
        [bound, timer, done = std::move(done)](std::exception_ptr failed, ProofResult result) mutable {
            timer->cancel();
            bound->release();
            done(failed ? std::nullopt : std::move(result));
        });
}

std::shared_ptr<Exchange> make_exchange(const proto::NodePublicKey& local_key,
                                        const proto::NodePublicKey& peer_key, ProofRole role,
                                        std::vector<SubnetSeed> seeds, std::optional<SeedProofHooks> hooks,
                                        store::RosterAddress own_addr, ProofPhase phase,
                                        quic::Handler<ProofResult> admitted = {}) {
    auto ex = std::make_shared<Exchange>(Exchange{nullptr,
                                                  local_key,
                                                  peer_key,
                                                  role,
                                                  std::move(seeds),
                                                  {},
                                                  std::move(hooks),
                                                  std::move(own_addr),
                                                  std::move(phase),
                                                  std::move(admitted),
                                                  std::nullopt,
                                                  std::nullopt,
                                                  {}});
    ex->seed_map = seed_map_of(ex->seeds);
    return ex;
}

awaitable<std::expected<quic::BiStream, StreamError>> open_or_accept(quic::Connection conn, ProofRole role,
                                                                     std::shared_ptr<ExchangeBound> bound) {
    auto start = [conn, role, bound](auto done) {
        quic::CancelOp op =
            role == ProofRole::Dialer ? conn.open_bi(std::move(done)) : conn.accept_bi(std::move(done));
        bound->hold(op);
        return op;
    };
    auto bi = co_await quic::detail::async_op<std::expected<quic::BiStream, StreamError>>(
        conn.context(), use_awaitable, std::move(start));
    co_return bi;
}

// The stream opened (dialing) or accepted, then the exchange on it.
awaitable<ProofResult> exchange_on_connection(std::shared_ptr<Exchange> ex,
                                              std::shared_ptr<ExchangeBound> bound,
                                              quic::Connection connection) {
    ex->set_phase("seed-proof-send");
    if (ex->dialer()) {
        ex->connection = connection;
        ex->hold = [bound](quic::CancelOp op) { bound->hold(std::move(op)); };
    } else if (const auto& sent = connection.greeting_sent()) {
        ex->greeting = proof_greeting_decode(*sent);
    }
    auto bi = co_await open_or_accept(connection, ex->role, bound);
    if (!bi) co_return std::nullopt;
    ex->stream = quic_proof_stream(std::move(*bi));
    bound->attach(ex->stream);
    auto result = co_await run_exchange(ex);
    co_return result;
}

}  // namespace

proto::Bytes proof_greeting_encode(const ProofNonce& nonce) {
    const proto::Bytes body = proof_message_encode(ProofValue0{nonce});
    const auto len = static_cast<std::uint32_t>(body.size());
    proto::Bytes out(4 + body.size());
    for (std::size_t i = 0; i < 4; ++i)
        out[i] = static_cast<std::uint8_t>(len >> (24 - 8 * i));
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

std::optional<ProofNonce> proof_greeting_decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) return std::nullopt;
    const std::size_t len = (std::size_t{bytes[0]} << 24) | (std::size_t{bytes[1]} << 16) |
                            (std::size_t{bytes[2]} << 8) | std::size_t{bytes[3]};
    if (len != bytes.size() - 4) return std::nullopt;
    auto message = proof_message_decode(bytes.subspan(4));
    if (!message || !std::holds_alternative<ProofValue0>(*message)) return std::nullopt;
    return std::get<ProofValue0>(*message).value;
}

void seed_proof_exchange_admitting(quic::Connection connection, const proto::NodePublicKey& local_key,
                                   ProofRole role, std::vector<SubnetSeed> seeds,
                                   std::optional<SeedProofHooks> hooks, store::RosterAddress own_addr,
                                   ProofPhase phase, quic::Handler<ProofResult> admitted,
                                   quic::Handler<ProofResult> done, std::chrono::milliseconds limit) {
    auto ex = make_exchange(local_key, connection.remote_id(), role, std::move(seeds), std::move(hooks),
                            std::move(own_addr), std::move(phase), std::move(admitted));
    auto bound = std::make_shared<ExchangeBound>();
    asio::io_context& io = connection.context();
    auto body = exchange_on_connection(ex, bound, std::move(connection));
    run_bounded(io, std::move(bound), limit, std::move(body), std::move(done));
}

void seed_proof_exchange(quic::Connection connection, const proto::NodePublicKey& local_key, ProofRole role,
                         std::vector<SubnetSeed> seeds, std::optional<SeedProofHooks> hooks,
                         store::RosterAddress own_addr, ProofPhase phase, quic::Handler<ProofResult> done,
                         std::chrono::milliseconds limit) {
    seed_proof_exchange_admitting(std::move(connection), local_key, role, std::move(seeds), std::move(hooks),
                                  std::move(own_addr), std::move(phase), {}, std::move(done), limit);
}

void seed_proof_exchange_on(std::unique_ptr<ProofStream> stream, const proto::NodePublicKey& local_key,
                            const proto::NodePublicKey& peer_key, ProofRole role,
                            std::vector<SubnetSeed> seeds, std::optional<SeedProofHooks> hooks,
                            store::RosterAddress own_addr, ProofPhase phase, quic::Handler<ProofResult> done,
                            std::chrono::milliseconds limit, std::optional<ProofNonce> greeting) {
    auto ex = make_exchange(local_key, peer_key, role, std::move(seeds), std::move(hooks),
                            std::move(own_addr), std::move(phase));
    ex->greeting = greeting;
    ex->stream = std::move(stream);
    auto bound = std::make_shared<ExchangeBound>();
    bound->attach(ex->stream);
    asio::io_context& io = ex->stream->context();
    auto body = run_exchange(ex);
    run_bounded(io, std::move(bound), limit, std::move(body), std::move(done));
}

void seed_proof_pool_calls_wait(const asio::io_context& context) {
    const asio::execution_context* owner = &context;
    auto& calls = pool_calls();
    std::unique_lock lock(calls.mu);
    calls.cv.wait(lock, [&] { return !calls.open.contains(owner); });
}

}  // namespace vyn::net
