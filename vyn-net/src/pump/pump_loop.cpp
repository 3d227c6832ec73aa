#include <algorithm>
#include <filesystem>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vyn/net/pump/pump.hpp"
#include "vyn/store/atomic_write.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/sys/file.hpp"
#include "vyn/sys/name_watch.hpp"
#include "vyn/sys/thread.hpp"
#include "vyn/wire/broker_client.hpp"
#include "vyn/wire/broker_requests.hpp"
#include "vyn/wire/error_event.hpp"

namespace vyn::net::pump {

namespace {

// What one run of the loop keeps between passes.
struct LoopState {
    std::vector<std::optional<PumpSteady::time_point>> last_run;
    std::optional<PumpSteady::time_point> last_heartbeat;
    std::map<std::string, std::uint64_t, std::less<>> conns;  // peer -> connection id
    DialStates dial_state;
    store::PumpHealth health;
    std::optional<store::PumpHealth> health_written;  // what this run last wrote to the health file
    store::EpochCounter ops;
    std::vector<PumpStep> steps;
    // Per step, the peers a trigger of it has not reached yet (not connected,
    // backing off, no dial outcome in time, or an earlier step failed there):
    // the step runs for each at the next pass that reaches it, due or not.
    std::vector<std::set<std::string, std::less<>>> owed;
    // The dials submitted whose outcome has not come yet: a pass that ended
    // before them leaves them to the next, which waits for their outcome
    // rather than dialling again (the network host would dial a second time
    // once the first failed).
    struct DialOut {
        PumpSteady::time_point at;
        DialLeg leg;
    };
    std::map<std::string, DialOut, std::less<>> dials_out;
};

// What one pass keeps.
struct PassState {
    std::map<std::string, std::vector<std::string>> targets;
    std::set<std::string, std::less<>> pending;
    std::map<std::string, DialLeg, std::less<>> legs;
    PumpSteady::time_point start;
    std::vector<bool> begun;  // per step: its begin_pass ran in this pass
    // A peer this pass does not target connected: a member the roster did
    // not hold as the pass began, most often a machine just joined.
    bool newcomer = false;
};

std::string clock_tail(const PumpClock& clock) {
    const auto mono = std::chrono::duration_cast<milliseconds>(PumpSteady::now().time_since_epoch()).count();
    return fmt::format(" wall_ms={} mono_ms={}", clock.wall_ms(), mono);
}

std::set<std::string> connected_set(const LoopState& s) {
    std::set<std::string> out;
    for (const auto& [peer, conn] : s.conns) out.insert(peer);
    return out;
}

class PumpLoop {
  public:
    PumpLoop(const PumpRunArgs& args, const std::atomic<bool>& stop, ::vyn::wire::BrokerClient& requests,
             ::vyn::wire::BrokerClient& events, LoopState& state)
        : a_(args), stop_(stop), req_(requests), ev_(events), s_(state) {
        // One directory is watched, the one of the first trigger file; a
        // trigger file elsewhere is looked for as a trigger without one.
        for (const auto& step : s_.steps) {
            if (!step.trigger_file) continue;
            if (!watch_dir_) watch_dir_ = step.trigger_file->parent_path();
            if (step.trigger_file->parent_path() == *watch_dir_)
                watch_names_.push_back(step.trigger_file->filename().string());
        }
    }

    std::expected<void, std::string> run() {
        const sys::StopLink link(stop_);
        while (!stop_.load(std::memory_order_relaxed)) {
            // Opened before the look, so a trigger that arrives between the
            // look and the wait still ends the wait.
            watch_open();
            const auto now = a_.clock.now();
            heartbeat(now);
            std::vector<bool> due(s_.steps.size(), false);
            std::vector<bool> triggered(s_.steps.size(), false);
            bool any = false;
            for (std::size_t i = 0; i < s_.steps.size(); ++i) {
                triggered[i] = s_.steps[i].trigger_pending();
                const milliseconds period = s_.steps[i].period();
                due[i] = pump_step_is_due(s_.last_run[i], triggered[i], now, period);
                any = any || due[i];
            }
            if (!any) {
                idle_wait(link);
                continue;
            }
            if (auto pass = one_pass(due, triggered); !pass) return std::unexpected(pass.error().text);
            store::pump_health_write_changed(s_.health, a_.paths.health(), s_.health_written);
            const auto after = a_.clock.now();
            for (std::size_t i = 0; i < due.size(); ++i)
                if (due[i]) s_.last_run[i] = after;
        }
        return {};
    }

  private:
    void watch_open() {
        if (watch_ || !watch_dir_) return;
        if (auto opened = sys::NameWatch::open(*watch_dir_, watch_names_)) watch_.emplace(std::move(*opened));
    }

    bool trigger_watched(const PumpStep& step) const {
        return watch_ && step.trigger_file && step.trigger_file->parent_path() == *watch_dir_;
    }

    // Sleeps until the next step or heartbeat falls due, a watched trigger
    // file comes or goes, or the stop is raised; a trigger with nothing to
    // wait on is looked for every `idle_wake`.
    void idle_wait(const sys::StopLink& link) {
        const auto now = a_.clock.now();
        milliseconds left = a_.heartbeat_every;
        if (s_.last_heartbeat)
            left = std::chrono::ceil<milliseconds>(*s_.last_heartbeat + a_.heartbeat_every - now);
        for (std::size_t i = 0; i < s_.steps.size(); ++i) {
            const auto& step = s_.steps[i];
            if (s_.last_run[i])
                left = std::min(left, std::chrono::ceil<milliseconds>(*s_.last_run[i] + step.period() - now));
            if (step.triggerable && !trigger_watched(step)) left = std::min(left, a_.idle_wake);
        }
        left = std::max(left, milliseconds{1});
        if (!watch_) {
            (void)sys::stop_wait_for(stop_, left);
            return;
        }
        auto change = watch_->wait_for(link.token(), left);
        // A directory gone or a failed wait: looked for again before the next look.
        if (!change || *change == sys::NameWatch::Change::Gone) watch_.reset();
    }

    void heartbeat(PumpSteady::time_point now) {
        if (s_.last_heartbeat && now - *s_.last_heartbeat < a_.heartbeat_every) return;
        s_.last_heartbeat = now;
        const std::string beat = std::to_string(a_.clock.wall_ms());
        // Written over the previous beat, which has the same number of digits
        // for centuries: a new entry in the identity directory every 5 s would
        // wake each watch on it (this pump's triggers, the activity watcher's)
        // for a file none of them reads. A reader that meets the write halfway
        // still reads a number (each digit the old beat's or the new one's): a
        // status view may show an age a little off, once.
        if (auto in_place = sys::overwrite_same_size(a_.paths.heartbeat, beat); in_place && *in_place) return;
        if (auto dir = a_.paths.heartbeat.parent_path(); !dir.empty()) (void)store::create_private_dirs(dir);
        // Swapped in rather than renamed over: ext4 answers a rename over a
        // file with an immediate writeback, a disk write every 5 s for a time
        // that is only ever shown (lost in a power cut, it is back 5 s later).
        (void)store::write_atomic_lazy(a_.paths.heartbeat, beat);
    }

    std::expected<void, PumpError> one_pass(const std::vector<bool>& due, const std::vector<bool>& triggered) {
        const PumpPass pass = pump_pass_take(a_.paths);
        PassState p;
        p.targets = pump_targets(pass, a_.node.node_id);
        owe_triggered(p, triggered);
        if (due[0]) self_addr_check(req_, a_.paths, a_.node, pass, a_.clock, a_.log);
        // A step only owed begins the pass once it reaches an owed peer: a
        // peer that stays away costs no pass any work for it.
        p.begun = due;
        for (std::size_t i = 0; i < s_.steps.size(); ++i)
            if (due[i]) s_.steps[i].begin_pass(pass);

        health_before_dialing(p);
        p.start = a_.clock.now();

        for (const auto& [peer, subnets] : p.targets) {
            if (auto conn = s_.conns.find(peer); conn != s_.conns.end()) {
                if (auto ran = run_due_steps(peer, subnets, conn->second, pass, due, p); !ran) return ran;
                continue;
            }
            if (auto out = s_.dials_out.find(peer); out != s_.dials_out.end()) {
                // Every dial has its outcome within the wait: one older has
                // lost it, and is made again.
                if (p.start - out->second.at < a_.outcome_wait) {
                    p.pending.insert(peer);
                    p.legs[peer] = out->second.leg;
                    continue;
                }
                s_.dials_out.erase(out);
            }
            if (!dial_allowed(s_.dial_state, peer, p.start)) continue;
            if (auto dialed = dial(peer, pass, p); !dialed) return dialed;
        }
        if (auto awaited = await_outcomes(pass, due, p); !awaited) return awaited;
        say_owed(triggered);
        return {};
    }

    // A trigger asks for its step at every peer of the pass; peers no longer
    // targeted are owed nothing.
    void owe_triggered(const PassState& p, const std::vector<bool>& triggered) {
        for (std::size_t i = 0; i < s_.steps.size(); ++i) {
            auto& owed = s_.owed[i];
            if (triggered[i])
                for (const auto& [peer, subnets] : p.targets) owed.insert(peer);
            std::erase_if(owed, [&](const std::string& peer) { return !p.targets.contains(peer); });
        }
    }

    // Once per trigger, the peers it did not reach in its own pass: a trigger
    // that waits is told, never silently dropped.
    void say_owed(const std::vector<bool>& triggered) {
        for (std::size_t i = 0; i < s_.steps.size(); ++i) {
            if (!triggered[i]) continue;
            for (const std::string& peer : s_.owed[i])
                a_.log(fmt::format("PUMP_STEP_OWED:{}:{}: triggered, not reached in its pass; runs at the next "
                                   "pass that reaches the peer{}",
                                   peer, s_.steps[i].name, clock_tail(a_.clock)));
        }
    }

    void health_before_dialing(const PassState& p) {
        std::set<std::string> targets;
        for (const auto& [peer, subnets] : p.targets) targets.insert(peer);
        const std::uint64_t wall = a_.clock.wall_ms();
        store::health_set_targets(s_.health, targets, wall);
        if (a_.node.last_registry_admit_ms) store::health_note_registry_admit(s_.health, a_.node.last_registry_admit_ms());
        if (a_.node.node_liveness) {
            // Only a node the registry names, with every row offline, is held as
            // offline: a peer with no endpoint rows yet is not known to be down.
            const std::vector<std::string> candidates(targets.begin(), targets.end());
            const auto down = registry::offline_known_nodes(candidates, a_.node.node_liveness());
            const std::set<std::string> offline(down.begin(), down.end());
            store::health_set_node_offline(s_.health, offline, wall);
        }
    }

    std::expected<void, PumpError> dial(const std::string& peer, const PumpPass& pass, PassState& p) {
        ResolvedAddr resolved;
        {
            auto& registry = failed_addr_registry();
            std::lock_guard lock(registry.mutex);
            resolved = resolve_peer_addr(a_.discovery, peer, a_.paths.peer_addrs_json, pass.roster, registry.map,
                                         FailedAddrClock::now());
        }
        const std::string_view leg = dial_leg_word(resolved.leg);
        if (!resolved.addr) {
            if (store::health_record_failure(s_.health, peer, "address-resolution", connected_set(s_),
                                             a_.clock.wall_ms()))
                a_.log(fmt::format("PUMP_PEER_FAIL:{}:stage=address-resolution: no route (leg={}){}", peer, leg,
                                   clock_tail(a_.clock)));
            return {};
        }
        a_.log(fmt::format("PUMP_DIAL_SUBMIT:{}:leg={} addr={}{}", peer, leg, addr_text(resolved.addr),
                           clock_tail(a_.clock)));
        // Joining: a connection made as the daemon started, before this pump
        // listened, is told as "connected" rather than dialled a second time.
        auto submitted = ::vyn::wire::broker_net_dial_submit_joining(req_, *resolved.addr);
        if (!submitted) {
            if (submitted.error().kind == ::vyn::wire::IoError::Kind::TimedOut)
                return std::unexpected(PumpError{submitted.error().text(), true});
            a_.log(fmt::format("PUMP_PEER_FAIL:{}:{} leg={}{}", peer, submitted.error().text(), leg,
                               clock_tail(a_.clock)));
            store::health_record_failure(s_.health, peer, "submit", connected_set(s_), a_.clock.wall_ms());
            back_off(peer, p.start);
            return {};
        }
        p.pending.insert(peer);
        p.legs[peer] = resolved.leg;
        s_.dials_out[peer] = LoopState::DialOut{a_.clock.now(), resolved.leg};
        return {};
    }

    void back_off(const std::string& peer, PumpSteady::time_point base) {
        std::optional<DialState> previous;
        if (auto it = s_.dial_state.find(peer); it != s_.dial_state.end()) previous = it->second;
        s_.dial_state[peer] = dial_backoff_next(previous, base);
    }

    std::expected<void, PumpError> run_due_steps(const std::string& peer, const std::vector<std::string>& subnets,
                                                 std::uint64_t conn_id, const PumpPass& pass,
                                                 const std::vector<bool>& due, PassState& p) {
        PumpLink link(req_, s_.ops, conn_id);
        std::vector<bool> runs(s_.steps.size(), false);
        for (std::size_t i = 0; i < s_.steps.size(); ++i) {
            runs[i] = due[i] || s_.owed[i].contains(peer);
            if (runs[i] && !p.begun[i]) {
                s_.steps[i].begin_pass(pass);
                p.begun[i] = true;
            }
        }
        for (const auto& subnet : subnets) {
            for (std::size_t i = 0; i < s_.steps.size(); ++i) {
                if (!runs[i]) continue;
                auto ran = s_.steps[i].run(link, subnet, peer, pass);
                if (ran) continue;
                if (ran.error().timed_out) return std::unexpected(ran.error());
                a_.log(fmt::format("PUMP_PEER_FAIL:{}:{}{}", peer, ran.error().text, clock_tail(a_.clock)));
                s_.conns.erase(peer);
                back_off(peer, p.start);
                break;
            }
            // What a failure cut short stays owed, the steps before it too:
            // running one of them again does no harm, dropping one would.
            if (!s_.conns.contains(peer)) return {};
        }
        for (std::size_t i = 0; i < s_.steps.size(); ++i)
            if (runs[i]) s_.owed[i].erase(peer);
        return {};
    }

    std::expected<void, PumpError> await_outcomes(const PumpPass& pass, const std::vector<bool>& due, PassState& p) {
        const auto deadline = p.start + a_.outcome_wait;
        for (;;) {
            // Reads are bounded by the real clock; the pump's own clock only says how long is left.
            const auto left = p.pending.empty() ? PumpSteady::duration::zero()
                                                : std::max(PumpSteady::duration::zero(), deadline - a_.clock.now());
            // Looked at again every `idle_wake` for a trigger that came
            // meanwhile: most often a roster entry brought in by the join of
            // a machine, whose pass would otherwise wait for every dial to an
            // entry that is away to run out. No dial is left out: the next
            // pass hears how it ended. A raised stop ends the wait too.
            const auto slice = std::min<PumpSteady::duration>(left, a_.idle_wake);
            auto msg = ::vyn::wire::brain_event_loop(ev_, std::chrono::steady_clock::now() + slice);
            if (!msg) {
                if (msg.error().kind != ::vyn::wire::IoError::Kind::TimedOut)
                    return std::unexpected(PumpError{"presence events: " + msg.error().text()});
                if (slice == left || trigger_waiting() || stop_.load(std::memory_order_relaxed)) return {};
                continue;
            }
            if (auto* error = std::get_if<::vyn::wire::ErrorEvent>(&*msg))
                // A refused presence subscription: without events the pump would dial blind.
                return std::unexpected(PumpError{"presence subscription refused: " + error->message});
            auto* event = std::get_if<::vyn::wire::NetPresenceEvent>(&*msg);
            if (!event) continue;
            if (auto fresh = dial_outcome_apply(*event, p); fresh) {
                if (auto it = p.targets.find(*fresh); it != p.targets.end()) {
                    if (auto ran = run_due_steps(it->first, it->second, s_.conns[it->first], pass, due, p); !ran)
                        return ran;
                }
            }
            // The pass the newcomer's roster entry asks for (its trigger)
            // reaches it now, not once the dials to peers that are away have
            // run out: those go on, and their outcomes are heard then.
            if (p.newcomer) return {};
        }
    }

    // A trigger file stands that this pass has not consumed.
    bool trigger_waiting() const {
        return std::ranges::any_of(s_.steps, [](const PumpStep& step) {
            std::error_code ec;
            return step.trigger_file && std::filesystem::exists(*step.trigger_file, ec);
        });
    }

    // The peer newly connected when the event reports one.
    std::optional<std::string> dial_outcome_apply(const ::vyn::wire::NetPresenceEvent& e, PassState& p) {
        const std::string& peer = e.remote_id_hex;
        if (e.kind == ::vyn::wire::presence_kind_connected) {
            s_.conns[peer] = e.conn_id;
            s_.dial_state.erase(peer);
            s_.dials_out.erase(peer);
            p.pending.erase(peer);
            if (!e.remote_addr.is_null()) {
                nlohmann::ordered_json addr = e.remote_addr;
                (void)store::peer_addr_record_at(a_.paths.peer_addrs_json, peer, addr);
            }
            failed_addr_forget_peer(peer);
            store::health_record_dial_ok(s_.health, peer, connected_set(s_), a_.clock.wall_ms());
            if (p.targets.contains(peer)) return peer;
            p.newcomer = true;
            return std::nullopt;
        }
        if (e.kind == ::vyn::wire::presence_kind_dial_failed) {
            std::optional<nlohmann::ordered_json> addr;
            if (!e.remote_addr.is_null()) addr = nlohmann::ordered_json(e.remote_addr);
            auto leg = p.legs.find(peer);
            a_.log(fmt::format("PUMP_PEER_FAIL:{}:{} leg={} addr={}{}", peer, e.reason.value_or("dial failed"),
                               leg == p.legs.end() ? std::string_view("unknown") : dial_leg_word(leg->second),
                               addr_text(addr), clock_tail(a_.clock)));
            p.pending.erase(peer);
            s_.dials_out.erase(peer);
            store::health_record_failure(s_.health, peer, store::dial_failure_stage(e.reason.value_or("")),
                                         connected_set(s_), a_.clock.wall_ms());
            back_off(peer, p.start);
            (void)store::peer_addr_mark_suspect_at(a_.paths.peer_addrs_json, peer);
            failed_addr_record(peer, addr);
            return std::nullopt;
        }
        if (e.kind == ::vyn::wire::presence_kind_disconnected) {
            std::erase_if(s_.conns, [&](const auto& entry) { return entry.second == e.conn_id; });
            store::health_set_connected(s_.health, connected_set(s_));
        }
        return std::nullopt;
    }

    const PumpRunArgs& a_;
    const std::atomic<bool>& stop_;
    ::vyn::wire::BrokerClient& req_;
    ::vyn::wire::BrokerClient& ev_;
    LoopState& s_;
    std::optional<store::Path> watch_dir_;
    std::vector<std::string> watch_names_;
    std::optional<sys::NameWatch> watch_;
};

std::expected<::vyn::wire::BrokerClient, std::string> connect(const PumpRunArgs& a) {
    std::string last = "broker never answered";
    for (unsigned attempt = 0; attempt < a.connect_attempts; ++attempt) {
        auto client = ::vyn::wire::broker_connect_with_reader(a.broker_socket, a.clock.wall_ms(), milliseconds{30'000}, true);
        if (client) return std::move(*client);
        last = client.error().text();
        a.clock.sleep(a.connect_pause);
    }
    return std::unexpected(last);
}

}  // namespace

std::expected<void, std::string> pump_run(const PumpRunArgs& a, const std::atomic<bool>& stop) {
    auto requests = connect(a);
    if (!requests) return std::unexpected(requests.error());
    auto events = connect(a);
    if (!events) return std::unexpected(events.error());
    if (auto subscribed = ::vyn::wire::broker_net_presence_subscribe(*events); !subscribed)
        return std::unexpected(subscribed.error().text());

    peeraddr_repair(a.paths, a.node.node_id, a.log);
    roster_lease_refresh(a.paths, a.node);
    notif_migrate(a.paths, a.log);

    LoopState state;
    state.health = store::pump_health_read(a.paths.health());
    store::health_reset_connected(state.health);
    state.ops = store::epoch_open_at(a.paths.pump_ops_json);
    state.steps = a.build_steps ? a.build_steps(a.paths, a.periods) : pump_steps_default(a.paths, a.periods);
    state.last_run.assign(state.steps.size(), std::nullopt);
    state.owed.assign(state.steps.size(), {});

    PumpLoop loop(a, stop, *requests, *events, state);
    return loop.run();
}

}  // namespace vyn::net::pump
