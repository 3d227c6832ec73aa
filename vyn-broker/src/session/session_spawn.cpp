#include "vyn/broker/session/session_spawn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "vyn/broker/broker_dispatch.hpp"
#include "vyn/broker/broker_server.hpp"
#include "vyn/broker/session/controller_input.hpp"
#include "vyn/broker/session/cursor_answer.hpp"
#include "vyn/broker/session/exit_waiter.hpp"
#include "vyn/broker/session/pty_input_writer.hpp"
#include "vyn/broker/session/screen_rest.hpp"
#include "vyn/broker/session/publication_gate.hpp"
#include "vyn/broker/session/translation_lane.hpp"
#include "vyn/proto/limits.hpp"
#include "vyn/proto/tunables.hpp"
#include "vyn/sys/open_files.hpp"
#include "vyn/sys/process.hpp"
#include "vyn/term/pty.hpp"
#include "vyn/term/pty_reader.hpp"

namespace vyn::broker {

namespace {

using namespace std::chrono_literals;

// The line a start is refused with when one more session would not leave the
// daemon its own descriptors; none while it would. The daemon runs at its hard
// limit already (it raised the soft one at start), so only that one is named.
std::optional<std::string> descriptor_shortage() {
    auto limit = sys::open_file_limit();
    auto used = sys::open_descriptor_count();
    if (!limit || !used) return std::nullopt;
    using namespace proto::limits;
    // The connections served now (this start's own among them, and those of
    // starts side by side with it) already hold part of what is kept for the
    // command line's calls: counted twice, twenty starts at once were refused
    // under a limit their sessions fit in.
    const std::size_t kept = daemon_reserved_descriptors -
                             std::min<std::size_t>(broker_connections_served(), daemon_reserved_descriptors);
    if (*used + session_start_descriptors + kept <= limit->soft) return std::nullopt;
    return fmt::format("out of file descriptors: the daemon holds {} of its open-file limit of {} (RLIMIT_NOFILE) "
                       "and keeps {} for its own work — end a session, or raise the hard limit (nofile in "
                       "/etc/security/limits.conf, LimitNOFILE= for a service, ulimit -Hn as root) and restart "
                       "the daemon",
                       *used, limit->soft, daemon_reserved_descriptors);
}

// A spawn that failed for want of descriptors says so with the limit; any
// other failure keeps its own words.
std::string spawn_failure(std::string_view what, std::string_view error) {
    if (auto short_of = descriptor_shortage()) return *short_of;
    return fmt::format("{}: {}", what, error);
}

std::uint64_t ms_since(SteadyTime since, SteadyTime now = std::chrono::steady_clock::now()) {
    if (now <= since) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
}

// The debugging form of an optional number: "Some(5)" or "None".
template <class T>
std::string optional_text(const std::optional<T>& value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

class PtySessionChild final : public SessionChild {
  public:
    explicit PtySessionChild(std::shared_ptr<term::ChildProcess> child) : child_(std::move(child)) {}
    std::expected<void, std::string> kill() override {
        auto killed = term::pty_child_kill(*child_);
        if (!killed) return std::unexpected(killed.error().message());
        return {};
    }
    bool while_unreaped(const std::function<void()>& act) override { return child_->while_unreaped(act); }

  private:
    std::shared_ptr<term::ChildProcess> child_;
};

// The answer takes its place in the session's input: the loop that asks for
// it must not wait for a terminal that takes no input, and it never splits
// what is being typed.
class PtyAnswerAdapter final : public PtyAnswerWriter {
  public:
    explicit PtyAnswerAdapter(std::shared_ptr<PtyInputWriter> input) : input_(std::move(input)) {}
    std::expected<void, std::error_code> write_all(std::string_view bytes) override {
        if (!pty_write_plain(*input_, bytes)) return std::unexpected(std::make_error_code(std::errc::no_buffer_space));
        return {};
    }
    std::expected<void, std::error_code> flush() override { return {}; }

  private:
    std::shared_ptr<PtyInputWriter> input_;
};

// Releases the spawn's claim on every way out.
class ClaimHold {
  public:
    ClaimHold(BrokerState& broker, std::string endpoint) : broker_(broker), endpoint_(std::move(endpoint)) {}
    ~ClaimHold() {
        if (generation_) spawn_claim_release(broker_, endpoint_, *generation_);
    }
    ClaimHold(const ClaimHold&) = delete;
    ClaimHold& operator=(const ClaimHold&) = delete;
    void hold(std::uint64_t generation) { generation_ = generation; }

  private:
    BrokerState& broker_;
    std::string endpoint_;
    std::optional<std::uint64_t> generation_;
};

struct GateOutcome {
    enum class Kind { Claimed, Live } kind = Kind::Claimed;
    std::uint64_t generation = 0;  // Claimed
    LiveSessionView live;          // Live
};

// One pass of the gate: under the sessions table and then the claims table,
// claim the endpoint, or report a live session; an in-flight claim is waited out.
GateOutcome gate_decide(BrokerState& broker, const std::string& endpoint) {
    for (;;) {
        {
            std::lock_guard table(broker.sessions.mu);
            std::lock_guard claims(broker.sessions.claims_mu);
            const auto now = std::chrono::steady_clock::now();
            std::optional<LiveSessionView> live;
            for (auto& [id, row] : broker.sessions.rows) {
                if (row.endpoint == endpoint) {
                    live = live_session_view(row, now);
                    break;
                }
            }
            auto claim = broker.sessions.spawn_claims.find(endpoint);
            const bool claim_found = claim != broker.sessions.spawn_claims.end();
            bool wedged = false;
            std::chrono::milliseconds elapsed{0}, ceiling{0};
            if (claim_found) {
                elapsed = std::chrono::milliseconds(ms_since(claim->second.started, now));
                ceiling = wedge_ceiling(claim->second.phase);
                wedged = elapsed >= ceiling;
            }
            switch (spawn_gate_verdict(live.has_value(), claim_found, wedged)) {
                case SpawnGateVerdict::AlreadyLive:
                    return GateOutcome{GateOutcome::Kind::Live, 0, *live};
                case SpawnGateVerdict::Claim: {
                    if (claim_found)
                        broker.sink(
                            fmt::format("SPAWN_WEDGE_TAKEOVER:{}: claim gen {} wedged in phase {} for {}ms "
                                        "(ceiling {}ms) — "
                                        "taking over [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]",
                                        endpoint, claim->second.generation, claim->second.phase,
                                        elapsed.count(), ceiling.count()));
                    const std::uint64_t generation = broker.sessions.claim_generation.fetch_add(1) + 1;
                    broker.sessions.spawn_claims[endpoint] = SpawnClaim{generation, now, "gate_claimed"};
                    return GateOutcome{GateOutcome::Kind::Claimed, generation, {}};
                }
                case SpawnGateVerdict::InFlight:
                    break;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
}

bool row_present(BrokerState& broker, std::uint64_t session_id) {
    std::lock_guard table(broker.sessions.mu);
    return broker.sessions.rows.contains(session_id);
}

// After a reap: give the session's exit waiter 5 s to remove the row, then remove it here.
void await_detable(BrokerState& broker, const std::string& endpoint, std::uint64_t session_id) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
        if (!row_present(broker, session_id)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    std::optional<SessionRow> removed;
    {
        std::lock_guard table(broker.sessions.mu);
        auto row = broker.sessions.rows.find(session_id);
        if (row != broker.sessions.rows.end()) {
            removed = std::move(row->second);
            broker.sessions.rows.erase(row);
        }
    }
    if (!removed) return;
    if (removed->session) {
        auto state = session_state_lock(*removed->session, broker.sink, session_id);
        endpoint_marks_clear(endpoint);
        // Nobody else will end its subscribers' writers now that the row is gone;
        // the status was never read.
        if (!state->exit) session_exit_publish(*state, std::nullopt);
    }
    broker.sink(fmt::format(
        "SPAWN_ZOMBIE_FORCE_DETABLE:{}: exit-waiter never reaped dead session {} — de-tabled directly",
        endpoint, session_id));
}

enum class LiveAnswer { Answered, Retry };

// A live session holds the endpoint: answer with it, or reap it when its client is dead.
std::expected<std::pair<LiveAnswer, std::optional<std::uint64_t>>, std::string> handle_live(
    BrokerState& broker, const SpawnReq& request, BrokerConn& conn, bool fresh, const LiveSessionView& live) {
    const std::string& endpoint = request.endpoint;
    if (!client_tree_dead(live.pid, live.has_adapter, live.age_ms)) {
        if (fresh) {
            broker.sink(
                fmt::format("SPAWN_FRESH_CONFLICT:{}: endpoint already has a live session {} — typed "
                            "conflict, no session created [REQ-SPAWN-FRESH-TRUTHFUL]",
                            endpoint, live.session_id));
            send_envelope(conn, envelope_of<kind::SpawnConflict>(SpawnConflict{endpoint, live.session_id}));
            return std::pair{LiveAnswer::Answered, std::optional<std::uint64_t>{}};
        }
        broker.sink(
            fmt::format("SPAWN_DEDUP:{}: endpoint already has a live session {} — single-flight wake "
                        "no-op ack [REQ-SPAWN-COLLISION-GUARD-LIVE-DUP]",
                        endpoint, live.session_id));
        // Held before it is told: whoever reads "spawned" finds the connection among the holders.
        broker.scopes.attach_session(conn.id(), live.session_id);
        send_envelope(conn,
                      envelope_of<kind::Spawned>(Spawned{live.session_id, live.pid, live.recorded_start}));
        return std::pair{LiveAnswer::Answered, std::optional<std::uint64_t>{live.session_id}};
    }
    auto outcome = zombie_reap(live.pid, live.recorded_start);
    if (auto* declined = std::get_if<ReapDeclined>(&outcome)) {
        broker.sink(
            fmt::format("SPAWN_ZOMBIE_REAP_DECLINE:{}: session {} pid={} reason={} — no kill or forced "
                        "de-table",
                        endpoint, live.session_id, optional_text(live.pid), declined->reason));
        return std::unexpected(fmt::format("SPAWN_ZOMBIE_REAP_DECLINE:{}: session {}: {}", endpoint,
                                           live.session_id, declined->reason));
    }
    if (auto* recycled = std::get_if<ReapRecycled>(&outcome))
        broker.sink(fmt::format(
            "SPAWN_ZOMBIE_REAP_RECYCLED:{}: session {} pid={} recorded_birth={} "
            "observed_birth={} — remembered root gone; no signal, clearing stale session",
            endpoint, live.session_id, optional_text(live.pid), recycled->recorded, recycled->observed));
    else
        broker.sink(
            fmt::format("SPAWN_ZOMBIE_REAP:{}: claimed session {} has a dead client tree — reaping "
                        "before honest respawn [REQ-ENDPOINT-CYCLE-HONEST]",
                        endpoint, live.session_id));
    await_detable(broker, endpoint, live.session_id);
    return std::pair{LiveAnswer::Retry, std::optional<std::uint64_t>{}};
}

std::vector<std::pair<std::string, std::string>> env_pairs(const std::map<std::string, std::string>& env) {
    return {env.begin(), env.end()};
}

// Until the spawn is through, a way out kills the program and its group: the
// exit waiter, once armed, reaps it and is told no row will come; before that
// it is reaped here. So no failed spawn leaves a process behind.
class StartedChild {
  public:
    explicit StartedChild(std::shared_ptr<term::ChildProcess> child) : child_(std::move(child)) {}
    ~StartedChild() {
        if (done_) return;
        (void)term::pty_child_kill(*child_);
        if (waiter_latch_)
            waiter_latch_->open(false);
        else
            (void)child_->wait();
    }
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    void waiter_armed(std::shared_ptr<StartLatch> row_inserted) { waiter_latch_ = std::move(row_inserted); }
    void done() { done_ = true; }

  private:
    std::shared_ptr<term::ChildProcess> child_;
    std::shared_ptr<StartLatch> waiter_latch_;
    bool done_ = false;
};

// Everything after the program started.
std::expected<std::uint64_t, std::string> host_session(BrokerState& broker, const SpawnReq& request,
                                                       const std::shared_ptr<BrokerConn>& conn,
                                                       const SpawnPhaseContext& phases, term::Pty pty,
                                                       std::optional<std::int64_t> idle_marker_at_start) {
    StartedChild started(pty.child);
    const std::string& endpoint = request.endpoint;
    const std::uint64_t session_id = broker.sessions.next_session_id.fetch_add(1);
    const auto pid = term::pty_child_pid(*pty.child);
    spawn_phase_log(phases, "pty_created", fmt::format("pid={}", optional_text(pid)));
    auto shared_pty = std::make_shared<const term::Pty>(pty);

    auto input = pty_input_writer_for(pty.writer, endpoint);
    spawn_phase_log(phases, "input_writer");

    auto session = session_state_new(session_id, SessionHost::output_ring_capacity, endpoint, request.rows,
                                     request.cols);
    session->person_line.watch_unread([writer = pty.writer] { return writer->input_unread(); });
    {
        auto state = session_state_lock(*session, broker.sink, session_id);
        controller_attach(*state, ControllerAttach{conn, std::nullopt, 0, false, 0, broker.sink});
        state->line_relook = [weak = std::weak_ptr<Session>(session), freed = broker.line_freed] {
            line_look_at(weak, freed, LineClock::now() + line_echo_quiet);
        };
    }
    spawn_phase_log(phases, "log_ready");

    auto drained = std::make_shared<StartLatch>();
    CursorAnswerContext answer;
    std::weak_ptr<Session> weak = session;
    LineSink sink = broker.sink;
    answer.output_sink = [weak, sink, session_id](std::string_view bytes) {
        if (auto s = weak.lock()) {
            auto state = session_state_lock(*s, sink, session_id);
            session_output_publish(*state, bytes);
            screen_rest_after_output(weak, *state, sink);
        }
    };
    answer.output_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    answer.position_provider =
        std::make_shared<const std::function<CursorPosition()>>([weak, sink, session_id] {
            CursorPosition position;
            if (auto s = weak.lock()) {
                auto state = session_state_lock(*s, sink, session_id);
                if (state->screen) {
                    auto cursor = state->screen->cursor();
                    position = {static_cast<std::uint16_t>(cursor.row + 1),
                                static_cast<std::uint16_t>(cursor.col + 1)};
                }
            }
            return position;
        });
    answer.pty_writer = std::make_shared<PoisonLock<std::unique_ptr<PtyAnswerWriter>>>(
        std::make_unique<PtyAnswerAdapter>(input));
    answer.answers = std::make_shared<std::atomic<std::uint64_t>>(0);

    term::PtyOutputHooks hooks;
    hooks.deliver = [answer](std::string_view bytes) {
        answer.output_sink(bytes);
        answer.output_bytes->fetch_add(bytes.size(), std::memory_order_relaxed);
    };
    hooks.cursor_request = [answer](std::string& pending) {
        answer_cursor_position_request(answer, pending);
    };
    hooks.finished = [drained] { drained->open(true); };
    auto reader = term::pty_reader_start(pty, std::move(hooks));
    if (!reader) {
        auto state = session_state_lock(*session, broker.sink, session_id);
        session_detach(*state, conn->id());
        return std::unexpected(spawn_failure("drain failed", reader.error().text()));
    }
    spawn_phase_log(phases, "drain_armed");

    auto row_inserted = std::make_shared<StartLatch>();
    ExitWaiterArgs waiter;
    waiter.host = &broker.sessions;
    waiter.sink = broker.sink;
    waiter.session = session;
    waiter.child = pty.child;
    waiter.endpoint = endpoint;
    waiter.session_id = session_id;
    waiter.row_inserted = row_inserted;
    waiter.drained = drained;
    waiter.reader = std::make_shared<term::PtyReader>(std::move(*reader));
    waiter.input = input;
    waiter.idle_marker_at_start = idle_marker_at_start;
    waiter.suppressed = proto::tunable_on("VYN_TEST_EXIT_WAITER_SUPPRESSED");
    waiter.wait_err = proto::tunable_on("VYN_TEST_EXIT_WAIT_ERR");
    exit_waiter_start(std::move(waiter));
    started.waiter_armed(row_inserted);
    spawn_phase_log(phases, "waiter_armed");

    // The command stays in the row: a respawn or a restart starts the lane again from it.
    auto respawn_count = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<TranslationLane> lane;
    if (request.translation_binary && !request.translation_binary->empty()) {
        // A fault the last session's program left is not this one's; cleared
        // first, as this program may record its own as soon as it starts.
        auto hooks = lane_hooks_or_default(lane_hooks_with_sink(broker.sink));
        hooks.record_fault(endpoint, std::nullopt);
        lane = translation_lane_start(*request.translation_binary, endpoint, input, respawn_count,
                                      LaneSession{session, session_id}, std::move(hooks));
    }
    spawn_phase_log(phases, "translation_ready");

    // Read while the child is unreaped: a program that ended at once leaves no
    // stamp rather than the stamp of a process that took its id.
    std::optional<std::uint64_t> recorded_start;
    if (pid) (void)pty.child->while_unreaped([&] { recorded_start = sys::process_start_stamp(*pid); });
    publication_gate(endpoint, session_id, pid, recorded_start, GateDeps{.sink = broker.sink});

    started.done();  // nothing below fails; the row is the session's from here
    SessionRow row;
    row.id = session_id;
    row.endpoint = endpoint;
    row.adapter = request.adapter;
    row.pid = pid;
    row.session = session;
    row.child = std::make_shared<PtySessionChild>(pty.child);
    row.pty = shared_pty;
    row.input = input;
    row.translation_command = request.translation_binary;
    row.respawn_count = respawn_count;
    row.lane = std::move(lane);
    if (request.install_dir) row.install_dir = std::filesystem::path(*request.install_dir);
    row.recorded_start = recorded_start;
    {
        std::lock_guard table(broker.sessions.mu);
        row.inserted_at = std::chrono::steady_clock::now();
        broker.sessions.rows.emplace(session_id, std::move(row));
    }
    broker.bring_up.clear(endpoint);
    spawn_phase_log(phases, "row_inserted", fmt::format("session={}", session_id));
    broker.scopes.attach_session(conn->id(), session_id);
    send_envelope(*conn, envelope_of<kind::Spawned>(Spawned{session_id, pid, recorded_start}));
    // Opened after the answer, so the requester hears "spawned" before any "exit".
    row_inserted->open(true);
    return session_id;
}

}  // namespace

SpawnGateVerdict spawn_gate_verdict(bool live_found, bool claim_found, bool claim_wedged) {
    if (live_found) return SpawnGateVerdict::AlreadyLive;
    if (claim_found && !claim_wedged) return SpawnGateVerdict::InFlight;
    return SpawnGateVerdict::Claim;
}

std::chrono::milliseconds spawn_client_grace() {
    return std::chrono::milliseconds(
        static_cast<std::int64_t>(*proto::tunable_number("VYN_SPAWN_CLIENT_GRACE_MS")));
}

bool client_tree_dead(std::optional<std::uint32_t> pid, bool has_adapter, std::uint64_t age_ms,
                      const ProcessProbe& probe) {
    if (!pid) return false;
    if (!probe.alive(*pid)) return true;
    if (!has_adapter) return false;
    if (std::chrono::milliseconds(age_ms) < spawn_client_grace()) return false;
    return !probe.has_live_descendant(*pid);
}

std::optional<std::chrono::milliseconds> wedge_ceiling_override() {
    static const std::optional<std::chrono::milliseconds> value = [] {
        std::optional<std::chrono::milliseconds> result;
        auto asked = proto::tunable_reading("VYN_WAKE_WEDGE_CEILING_MS");
        if (!asked) return result;
        stderr_line_sink()(
            fmt::format("SPAWN_WEDGE_CEILING_OVERRIDE: test seam active — every phase ceiling is "
                        "{}ms (asked {}ms). Debug builds only; never a shipped path.",
                        asked->value, asked->asked));
        result = std::chrono::milliseconds(asked->value);
        return result;
    }();
    return value;
}

std::optional<std::chrono::milliseconds> spawn_stretch() {
    static const std::optional<std::chrono::milliseconds> value = [] {
        std::optional<std::chrono::milliseconds> result;
        if (auto ms = proto::tunable_number("VYN_SPAWN_STRETCH_MS")) result = std::chrono::milliseconds(*ms);
        return result;
    }();
    return value;
}

std::chrono::milliseconds wedge_ceiling(std::string_view phase) {
    if (auto forced = wedge_ceiling_override()) return *forced;
    return phase == "pty_creating" ? std::chrono::milliseconds(120s) : std::chrono::milliseconds(30s);
}

void spawn_claim_release(BrokerState& broker, const std::string& endpoint, std::uint64_t generation) {
    std::lock_guard claims(broker.sessions.claims_mu);
    auto claim = broker.sessions.spawn_claims.find(endpoint);
    if (claim != broker.sessions.spawn_claims.end() && claim->second.generation == generation)
        broker.sessions.spawn_claims.erase(claim);
}

void spawn_phase_log(const SpawnPhaseContext& context, std::string_view phase, std::string_view detail) {
    const auto now = std::chrono::steady_clock::now();
    context.broker->sink(fmt::format("SPAWN_PHASE:{} phase={} t_ms={}{}{}", context.endpoint, phase,
                                     ms_since(context.received, now), detail.empty() ? "" : " ", detail));
    if (!context.claim_generation) return;
    std::lock_guard claims(context.broker->sessions.claims_mu);
    auto claim = context.broker->sessions.spawn_claims.find(context.endpoint);
    if (claim != context.broker->sessions.spawn_claims.end() &&
        claim->second.generation == *context.claim_generation) {
        claim->second.phase = std::string(phase);
        claim->second.started = now;
    }
}

std::expected<std::optional<std::uint64_t>, std::string> session_spawn(BrokerState& broker,
                                                                       const SpawnReq& request,
                                                                       std::shared_ptr<BrokerConn> conn,
                                                                       bool fresh) {
    SpawnPhaseContext phases{&broker, request.endpoint, std::chrono::steady_clock::now(), std::nullopt};
    spawn_phase_log(phases, "received", fmt::format("fresh={}", fresh));
    ClaimHold claim(broker, request.endpoint);
    if (!request.endpoint.empty()) {
        for (;;) {
            auto gate = gate_decide(broker, request.endpoint);
            if (gate.kind == GateOutcome::Kind::Claimed) {
                claim.hold(gate.generation);
                phases.claim_generation = gate.generation;
                break;
            }
            auto answered = handle_live(broker, request, *conn, fresh, gate.live);
            if (!answered) return std::unexpected(answered.error());
            if (answered->first == LiveAnswer::Answered) return answered->second;
        }
        spawn_phase_log(phases, "gate_claimed");
    }
    if (auto short_of = descriptor_shortage()) {
        spawn_phase_log(phases, "pty_refused", "descriptors");
        broker.sink(fmt::format("SPAWN_REFUSED:{}: {}", request.endpoint, *short_of));
        return std::unexpected(*short_of);
    }
    spawn_phase_log(phases, "pty_creating", fmt::format("program={}", request.program));
    if (auto stretch = spawn_stretch()) {
        broker.sink(
            fmt::format("SPAWN_STRETCH_SEAM:{}: holding pty_creating for {}ms — test seam, debug builds only",
                        request.endpoint, stretch->count()));
        std::this_thread::sleep_for(*stretch);
    }
    std::optional<std::filesystem::path> cwd;
    if (request.cwd) cwd = std::filesystem::path(*request.cwd);
    // Read before the program starts: a report of its own since then changes it.
    const auto idle_marker_at_start = endpoint_idle_marker_time(request.endpoint);
    auto pty = term::pty_spawn_command(request.program, request.args, request.rows, request.cols, cwd,
                                       env_pairs(request.env));
    if (!pty) {
        spawn_phase_log(phases, "pty_failed", fmt::format("err={}", pty.error().text()));
        return std::unexpected(spawn_failure("spawn failed", pty.error().text()));
    }
    std::expected<std::uint64_t, std::string> hosted;
    try {
        hosted = host_session(broker, request, conn, phases, std::move(*pty), idle_marker_at_start);
    } catch (const std::exception& e) {
        // A thread that could not start: the program is already gone again.
        hosted = std::unexpected(spawn_failure("spawn failed", e.what()));
    }
    if (!hosted) return std::unexpected(hosted.error());
    return std::optional<std::uint64_t>{*hosted};
}

std::expected<void, std::string> broker_handle_spawn(BrokerState& broker, BrokerRequest& request,
                                                     bool fresh) {
    auto decoded = proto::decode_record<SpawnReq>(request.envelope.payload);
    // "spawn-fresh" reads the same record and names it the same way.
    if (!decoded) return std::unexpected(bad_payload_message(kind::Spawn::word, decoded.error().text()));
    // A session it was answered with is already in the connection's scope.
    auto spawned = session_spawn(broker, *decoded, request.conn, fresh);
    if (!spawned) return std::unexpected(spawned.error());
    return {};
}

void spawn_register_handlers(BrokerServer& server, BrokerState& broker) {
    BrokerState* b = &broker;
    server.set_handler<kind::Spawn>([b](BrokerRequest& r) { return broker_handle_spawn(*b, r, false); });
    server.set_handler<kind::SpawnFresh>([b](BrokerRequest& r) -> std::expected<void, std::string> {
        if (proto::tunable_on("VYN_TEST_SPAWN_FRESH_UNSUPPORTED"))
            return std::unexpected(unknown_kind_message(kind::SpawnFresh::word));
        return broker_handle_spawn(*b, r, true);
    });
}

}  // namespace vyn::broker
