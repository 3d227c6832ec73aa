#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <list>
#include <set>
#include <thread>

#include "vyn/brain/dispatch/dispatch.hpp"
#include "vyn/brain/dispatch/feeds.hpp"
#include "vyn/brain/dispatch/message_turns.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/store/home.hpp"
#include "vyn/sys/env.hpp"
#include "vyn/sys/thread_name.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/proto/tunables.hpp"

namespace vyn::brain::dispatch {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds breaker_base{2'000};
constexpr milliseconds breaker_cap{30'000};
constexpr milliseconds retry_base{500};
constexpr milliseconds restart_first{1'000};
constexpr milliseconds restart_cap{30'000};

std::uint64_t elapsed_since(Clock::time_point from) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(Clock::now() - from).count());
}

using RowTable = std::map<std::uint64_t, StreamRow>;

// What the loop shares with its workers.
struct LoopShared {
    std::mutex rows_mu;
    RowTable rows;
    DispatchBreaker breaker;
    std::atomic<unsigned> in_flight{0};
    MessageTurns turns;
};

struct WorkerContext {
    std::uint64_t stream_id = 0;
    std::uint64_t conn_id = 0;
    std::string remote_id_hex;
    std::uint64_t floor_seq = 0;
    bool finished = false;
    std::uint32_t attempt = 0;
    std::uint64_t gen = 0;
    std::optional<std::string> opener_b64;  // the first line as the listing carried it
};

// On the worker's kept connection when it has one.
void retire_stream(const DispatchEnv& env, std::optional<wire::BrokerClient>& link, std::uint64_t stream_id,
                   bool terminal) {
    if (!link) {
        auto kept = connect_broker_kept(env.broker_socket);
        if (!kept) return;
        link.emplace(std::move(*kept));
    }
    auto retired = terminal ? wire::broker_net_stream_retire(*link, stream_id)
                            : wire::broker_net_stream_retire_nonterminal(*link, stream_id);
    if (!retired) link.reset();
}

void dispatch_worker_run(const DispatchEnv& env, const std::shared_ptr<LoopShared>& shared,
                         const std::shared_ptr<DispatchValves>& valves, const WorkerContext& ctx,
                         std::optional<wire::BrokerClient>& link) {
    const auto start = Clock::now();
    bool released = false;
    const WorkerReport report = dispatch_worker(
        env, *valves, link, ctx.stream_id, ctx.remote_id_hex, ctx.floor_seq, ctx.finished,
        [&] {
            shared->in_flight.fetch_sub(1);
            released = true;
        },
        &shared->turns, ctx.opener_b64);
    // Handed on or not, a later message of the node no longer waits for it.
    shared->turns.leave(ctx.remote_id_hex, ctx.stream_id);
    if (!released) shared->in_flight.fetch_sub(1);
    const auto elapsed_ms = elapsed_since(start);
    const DispatchOutcome& outcome = report.outcome;

    if (outcome.kind != DispatchOutcome::Kind::Served) {
        const auto debug = dispatch_outcome_debug(outcome);
        dispatch_say(env.log, fmt::format("DISPATCH:{}:{}", ctx.stream_id, debug));
        dispatch_say(env.log,
                     dispatch_event_line(ctx.gen, ctx.stream_id, report.kind, ctx.attempt, ctx.conn_id,
                                         "worker-outcome",
                                         fmt::format("{} elapsed_ms={} endpoint={}", debug, elapsed_ms,
                                                     report.endpoint.value_or("-"))));
    } else {
        retire_stream(env, link, ctx.stream_id, false);
        if (outcome.text.find("terminal pre-serve") == std::string::npos) shared->breaker.reset();
    }

    milliseconds window{0};
    if (outcome.kind == DispatchOutcome::Kind::Failed && is_busy_failure(outcome.text)) {
        window = shared->breaker.trip(Clock::now());
        dispatch_say(env.log, dispatch_event_line(ctx.gen, ctx.stream_id, std::nullopt, ctx.attempt, ctx.conn_id,
                                                  "breaker-trip", fmt::format("window_ms={}", window.count())));
    }

    const NextRow next = next_row_state(outcome, report.kind, ctx.attempt, Clock::now(), window);
    if (next.retire) {
        retire_stream(env, link, ctx.stream_id, true);
        dispatch_say(env.log,
                     dispatch_event_line(ctx.gen, ctx.stream_id, report.kind, ctx.attempt, ctx.conn_id,
                                         "oneway-strike-retire",
                                         fmt::format("budget={} row retired terminal; next advertisement "
                                                     "round recovers",
                                                     strike_budget)));
    }
    std::lock_guard lock(shared->rows_mu);
    shared->rows[ctx.stream_id] = next.row;
}

// A row is due with the attempt it runs as, or not at all.
std::optional<std::uint32_t> row_due(const RowTable& rows, std::uint64_t stream_id, Clock::time_point now) {
    auto it = rows.find(stream_id);
    if (it == rows.end()) return 0u;
    const StreamRow& row = it->second;
    if (row.state == StreamRow::State::Retry && now >= row.at) return row.strikes;
    return std::nullopt;
}

// Done and Retry rows of streams the broker no longer lists: nothing will
// ever look at them again, and the table would grow for the brain's life.
void rows_prune(RowTable& rows, const std::set<std::uint64_t>& listed) {
    std::erase_if(rows, [&](const auto& entry) {
        return entry.second.state != StreamRow::State::InFlight && !listed.contains(entry.first);
    });
}

}  // namespace

DispatchPaths dispatch_paths_in(const std::filesystem::path& home) {
    return {store::endpoint_root_dir_in(home), store::releases_dir_in(home), home / "scratch" / "net"};
}

std::string not_served_text(StreamKind kind) {
    return fmt::format("{} streams are not served by this build", stream_kind_name(kind));
}

std::shared_ptr<DispatchValves> dispatch_valves_from_env() {
    static const std::shared_ptr<DispatchValves> valves = [] {
        auto v = std::make_shared<DispatchValves>();
        v->transient_once = proto::tunable_on("VYN_DISPATCH_INJECT_TRANSIENT_ONCE");
        v->seat_blocked_once = proto::tunable_on("VYN_DISPATCH_INJECT_SEATBLOCKED_ONCE");
        v->registry_seat_blocked = *proto::tunable_number("VYN_DISPATCH_INJECT_REGISTRY_SEATBLOCKED");
        return v;
    }();
    return valves;
}

NextRow next_row_state(const DispatchOutcome& outcome, std::optional<StreamKind> kind, std::uint32_t attempt,
                       Clock::time_point now, milliseconds window) {
    using S = StreamRow::State;
    if (outcome.kind != DispatchOutcome::Kind::Failed) return {StreamRow{S::Done, 0, 0, {}}, false};
    const bool one_way = kind == StreamKind::Registry;
    const std::uint32_t strikes = attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
    if (is_busy_failure(outcome.text)) {
        if (!one_way) return {StreamRow{S::Retry, 0, attempt, now + window}, false};
        if (strikes < strike_budget) return {StreamRow{S::Retry, 0, strikes, now + window}, false};
        return {StreamRow{S::Done, 0, 0, {}}, true};
    }
    if (strikes < strike_budget) return {StreamRow{S::Retry, 0, strikes, now + retry_delay(strikes)}, false};
    return {StreamRow{S::Done, 0, 0, {}}, one_way};
}

bool is_busy_failure(std::string_view text) {
    return text.find("subscriber busy") != std::string_view::npos ||
           text.find("replay halted") != std::string_view::npos ||
           text.find("lease canceled") != std::string_view::npos;
}

milliseconds retry_delay(std::uint32_t attempt) {
    if (attempt <= 1) return retry_base;
    const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 20);
    return retry_base * (std::int64_t{1} << shift);
}

bool DispatchBreaker::open(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    return open_until_ && now < *open_until_;
}

milliseconds DispatchBreaker::trip(Clock::time_point now) {
    std::lock_guard lock(mu_);
    // 2 s × 2^trips passes the cap from the fifth trip on; past 2^14 the
    // multiplication would only grow towards overflow.
    const milliseconds window = trips_ >= 14 ? breaker_cap : std::min(breaker_base * (1 << trips_), breaker_cap);
    if (trips_ != std::numeric_limits<std::uint32_t>::max()) ++trips_;
    open_until_ = now + window;
    return window;
}

void DispatchBreaker::reset() {
    std::lock_guard lock(mu_);
    open_until_.reset();
    trips_ = 0;
}

std::uint32_t DispatchBreaker::trips() const {
    std::lock_guard lock(mu_);
    return trips_;
}

std::string dispatch_event_line(std::uint64_t gen, std::uint64_t stream, std::optional<StreamKind> family,
                                std::uint32_t attempt, std::uint64_t conn, std::string_view event,
                                std::string_view detail) {
    return fmt::format("DISPATCH_EV: gen={} stream={} family={} attempt={} conn={} event={} detail={}", gen,
                       stream, stream_family_name(family), attempt, conn, event, detail);
}

namespace {

// A broker that is still binding is tried again, 300 times 10 ms apart.
template <class Connect>
std::expected<wire::BrokerClient, std::string> connect_patiently(Connect connect) {
    std::string last = "broker never answered";
    for (int i = 0; i < 300; ++i) {
        auto client = connect();
        if (client) return std::move(*client);
        last = client.error().text();
        std::this_thread::sleep_for(milliseconds(10));
    }
    return std::unexpected(last);
}

}  // namespace

std::expected<wire::BrokerClient, std::string> connect_broker_patiently(std::string_view socket_name) {
    return connect_patiently([&] {
        return wire::broker_connect_with_reader(socket_name, wire::now_unix_ms(), proto::limits::peer_reply_wait,
                                                true);
    });
}

std::expected<wire::BrokerClient, std::string> connect_broker_kept(std::string_view socket_name) {
    return connect_patiently([&] {
        return wire::broker_connect_polled(socket_name, wire::now_unix_ms(), proto::limits::peer_reply_wait);
    });
}

WorkerPool::WorkerPool() = default;

WorkerPool::~WorkerPool() {
    std::list<Worker> workers;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        workers = std::move(workers_);
    }
    cv_.notify_all();
    // What a worker is serving ends within its connection's read deadline.
    for (auto& w : workers)
        if (w.thread.joinable()) w.thread.join();
}

void WorkerPool::submit(Job job) {
    std::list<Worker> ended;
    bool alone = false;  // no worker at all, and none could be started
    {
        std::lock_guard lock(mu_);
        // Workers that left after their linger are joined below, at once.
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (it->done) ended.splice(ended.end(), workers_, it);
            it = next;
        }
        queue_.push_back(std::move(job));
        if (idle_ < queue_.size()) {
            auto& w = workers_.emplace_back();
            if (!keeper_) {
                w.keeper = true;
                keeper_ = true;
            }
            try {
                w.thread = std::jthread([this, &w] { work(w); });
            } catch (const std::system_error&) {
                // No new thread: the job waits for a worker that is there, or,
                // with none, runs on the caller's thread.
                if (w.keeper) keeper_ = false;
                workers_.pop_back();
                alone = workers_.empty();
            }
        }
        if (alone) {
            job = std::move(queue_.back());
            queue_.pop_back();
        }
    }
    cv_.notify_one();
    for (auto& w : ended)
        w.thread.join();
    if (alone) {
        std::optional<wire::BrokerClient> link;
        job(link);
    }
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::ranges::count_if(workers_, [](const Worker& w) { return !w.done; }));
}

void WorkerPool::work(Worker& self) {
    sys::set_thread_name("dispatch-worker");
    std::optional<wire::BrokerClient> link;
    std::unique_lock lock(mu_);
    // The first worker stays for the pool's life: the next message finds it
    // and its connection. The others leave once idle for the linger.
    const auto due = [&] { return stopping_ || !queue_.empty(); };
    for (;;) {
        ++idle_;
        if (self.keeper)
            cv_.wait(lock, due);
        else
            (void)cv_.wait_for(lock, worker_linger, due);
        --idle_;
        if (stopping_) break;
        if (queue_.empty()) {
            if (!self.keeper) break;
            continue;
        }
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(link);
        lock.lock();
    }
    self.done = true;
}

std::expected<void, std::string> dispatch_loop(const DispatchEnv& env, const std::atomic<bool>& stop) {
    WorkerPool pool;
    return dispatch_loop(env, stop, pool);
}

std::expected<void, std::string> dispatch_loop(const DispatchEnv& env, const std::atomic<bool>& stop,
                                               WorkerPool& pool) {
    // The listing connection reads its answers on this thread: the broker
    // answers every wait within the poll interval, and a reader thread would
    // add two wake-ups to each idle poll.
    auto client = connect_patiently([&] { return wire::broker_connect(env.broker_socket, wire::now_unix_ms()); });
    if (!client) return std::unexpected(client.error());
    const std::uint64_t gen = wire::now_unix_ms();
    auto shared = std::make_shared<LoopShared>();
    auto valves = env.valves ? env.valves : dispatch_valves_from_env();
    // The broker's count of inbound stream events at the last listing; a
    // broker that cannot wait is asked every poll interval instead.
    std::uint64_t seen = 0;
    bool broker_waits = true;
    // Nothing can come due but by the broker's news: no worker runs, no row
    // waits for a retry and no listed stream waited for a worker. The broker
    // answers a wait at its first news, so a settled loop waits as long as the
    // broker lets it instead of every poll interval.
    bool settled = false;

    for (;;) {
        if (stop.load()) return {};
        if (shared->breaker.open(Clock::now())) {
            std::this_thread::sleep_for(env.poll);
            continue;
        }
        std::expected<std::vector<wire::NetStreamInfo>, wire::IoError> listed;
        if (broker_waits) {
            const auto wait = settled ? std::max(env.poll, env.settled_wait) : env.poll;
            auto waited = wire::broker_net_streams_wait(*client, seen, static_cast<std::uint64_t>(wait.count()));
            if (!waited && waited.error().text().find("unknown command kind") != std::string::npos) {
                broker_waits = false;
                continue;
            }
            if (waited) {
                seen = waited->activity;
                listed = std::move(waited->streams);
            } else {
                listed = std::unexpected(waited.error());
            }
        } else {
            listed = wire::broker_net_streams(*client);
        }
        if (!listed) return std::unexpected(listed.error().text());

        std::set<std::uint64_t> present;
        for (const wire::NetStreamInfo& info : *listed) present.insert(info.stream_id);
        {
            std::lock_guard lock(shared->rows_mu);
            rows_prune(shared->rows, present);
        }

        // In the order the host numbered the streams as they came, so that the
        // earlier of two messages from one node is entered first and gets a
        // worker first when the eight are taken.
        std::ranges::sort(*listed, {}, &wire::NetStreamInfo::stream_id);
        bool skipped = false;
        for (const wire::NetStreamInfo& info : *listed) {
            if (info.initiated_locally || info.next_seq == 0) continue;
            if (shared->in_flight.load() >= max_workers) {
                skipped = true;
                break;
            }
            WorkerContext ctx{info.stream_id, info.conn_id, info.remote_id_hex, info.floor_seq, info.finished, 0,
                              gen, info.opener_b64};
            {
                std::lock_guard lock(shared->rows_mu);
                auto due = row_due(shared->rows, info.stream_id, Clock::now());
                if (!due) continue;
                ctx.attempt = *due;
                shared->rows[info.stream_id] = StreamRow{StreamRow::State::InFlight, *due, 0, {}};
            }
            shared->in_flight.fetch_add(1);
            shared->turns.enter(info.remote_id_hex, info.stream_id);
            pool.submit([env, shared, valves, ctx](std::optional<wire::BrokerClient>& link) {
                dispatch_worker_run(env, shared, valves, ctx, link);
            });
        }
        {
            std::lock_guard lock(shared->rows_mu);
            settled = !skipped && std::ranges::all_of(shared->rows, [](const auto& entry) {
                return entry.second.state == StreamRow::State::Done;
            });
        }
        if (!broker_waits) std::this_thread::sleep_for(env.poll);
    }
}

bool dispatch_main(const DispatchEnv& env, const std::atomic<bool>& stop) {
    WorkerPool pool;
    return dispatch_main(env, stop, pool);
}

bool dispatch_main(const DispatchEnv& env, const std::atomic<bool>& stop, WorkerPool& pool) {
    auto ended = dispatch_loop(env, stop, pool);
    if (ended) return false;
    dispatch_say(env.log, fmt::format("DISPATCH_LOOP_FAIL: {}", ended.error()));
    return true;
}

void dispatch_supervise(const DispatchEnv& env, const std::atomic<bool>& stop) {
    // The workers outlive a loop that failed: what they serve goes on while
    // the loop starts again.
    WorkerPool pool;
    milliseconds pause = restart_first;
    while (!stop.load()) {
        const auto started = Clock::now();
        if (!dispatch_main(env, stop, pool)) return;
        // A loop that ran a while before failing starts the back-off afresh.
        if (Clock::now() - started > restart_cap) pause = restart_first;
        const auto until = Clock::now() + pause;
        while (!stop.load() && Clock::now() < until)
            std::this_thread::sleep_for(std::min(milliseconds(100), env.poll));
        pause = std::min(pause * 2, restart_cap);
    }
}

}  // namespace vyn::brain::dispatch
