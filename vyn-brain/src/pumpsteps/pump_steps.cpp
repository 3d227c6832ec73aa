/*
 * Builds the steps that the pump runs against connected peers: registry, notifications, seals and
 * sync. A step's begin_pass does the work needed once per pass, and its run does the work for one
 * subnet and peer over a link. The registry step is the one here with state between these calls:
 * begin_pass evicts rows, takes a snapshot of entries and loads the discover gate, and run filters
 * that snapshot for its peer. Notification and seal steps read their stores afresh in each run.
 */
#include "vyn/brain/pumpsteps/pump_steps.hpp"

#include "vyn/brain/pumpsteps/notif_sync.hpp"
#include "vyn/brain/pumpsteps/sync_step.hpp"
#include "vyn/brain/registryhost/registry_advert.hpp"
#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/brain/registryhost/registry_host_starter.hpp"
#include "vyn/brain/registryhost/registry_refresh.hpp"
#include "vyn/msg/notif/rotation_closeout.hpp"
#include "vyn/net/sealmsg/seal_wire.hpp"
#include "vyn/store/enroll/enroll_store.hpp"
#include "vyn/store/notif/notif_store.hpp"
#include "vyn/store/roster/peer_addr_store.hpp"
#include "vyn/store/seal/seal_store.hpp"
#include "vyn/wire/broker_requests.hpp"

#include <algorithm>

namespace vyn::brain::pumpsteps {

namespace {

// The returned function holds a reference to the link, so it must not outlive it. The steps here
// use it only within their own run call.
StepSend link_send(net::pump::PumpLink& link) {
    return [&link](std::string_view bytes) { return link.send_record(bytes); };
}

// Base for steps that act on their period alone and prepare nothing per pass. run is left unset
// and must be filled in by the caller.
net::pump::PumpStep quiet_step(std::string name, std::chrono::milliseconds period) {
    net::pump::PumpStep step;
    step.name = std::move(name);
    step.period = [period] { return period; };
    net::pump::pump_step_untriggered(step);
    step.begin_pass = [](const net::pump::PumpPass&) {};
    return step;
}

}  // namespace

// ---- Notification step ----

StepResult notif_step_run(const std::filesystem::path& notifs_path, std::string_view subnet, const StepSend& send) {
    // Having nothing to send counts as success, without a call to send. Failing to open or list
    // the database becomes a PumpError carrying the store's text.
    auto db = store::notifs_open(notifs_path);
    if (!db) return std::unexpected(net::pump::PumpError{db.error().text()});
    auto payload = notif_sync_payload(*db, subnet);
    if (!payload) return std::unexpected(net::pump::PumpError{payload.error()});
    if (payload->empty()) return {};
    return send(*payload);
}

net::pump::PumpStep notif_pump_step(const net::pump::PumpPaths& paths, const net::pump::PumpPeriods& periods) {
    auto step = quiet_step("notif", periods.notif);
    step.run = [path = paths.notifs_db](net::pump::PumpLink& link, std::string_view subnet, std::string_view,
                                        const net::pump::PumpPass&) {
        return notif_step_run(path, subnet, link_send(link));
    };
    return step;
}

// ---- Seal step ----

std::vector<store::EnrollmentRecord> enrollments_load(const std::filesystem::path& path) {
    return store::enroll_store_load_from(path).records;
}

std::string seal_sync_payload(std::span<const store::SealRecord> seals,
                              std::span<const store::EnrollmentRecord> enrollments, std::string_view subnet) {
    return net::sealmsg::seal_push_payload(seals, enrollments, subnet).value_or(std::string());
}

// The enrollments are loaded along with the seals because the payload is built from both. As with
// notifications, an empty payload ends the step successfully.
StepResult seal_step_run(const std::filesystem::path& seals_path, const std::filesystem::path& enrollments_path,
                         std::string_view subnet, const StepSend& send) {
    const store::SealStore seals = store::seal_store_read(seals_path);
    const auto enrollments = enrollments_load(enrollments_path);
    const std::string payload = seal_sync_payload(seals.records, enrollments, subnet);
    if (payload.empty()) return {};
    return send(payload);
}

net::pump::PumpStep seal_pump_step(const net::pump::PumpPaths& paths, const net::pump::PumpPeriods& periods) {
    // Seals have no period of their own here; they follow the notification period.
    auto step = quiet_step("seal", periods.notif);
    step.run = [seals = paths.seals_json, enrollments = paths.enrollments_json](
                   net::pump::PumpLink& link, std::string_view subnet, std::string_view,
                   const net::pump::PumpPass&) { return seal_step_run(seals, enrollments, subnet, link_send(link)); };
    return step;
}

// ---- Registry step ----

std::string registry_sync_payload(std::span<const net::replicate::RegistryFeedRecord> entries,
                                  std::string_view subnet, std::string_view peer, const DiscoverContext& gate) {
    // Each entry that passes becomes one encoded line. Only RegistryUpdate rows are put to the
    // discover gate; other kinds of entry need just the matching subnet. With two rows in this
    // subnet, one refused for the peer, and one row in another subnet, a single line remains.
    std::string out;
    for (const auto& entry : entries) {
        if (net::replicate::feed_record_subnet(entry) != subnet) continue;
        if (const auto* row = std::get_if<net::replicate::RegistryUpdate>(&entry);
            row && !discover_allows(gate, row->endpoint_id, peer))
            continue;
        out += net::wire::ndjson_encode_line(entry);
    }
    return out;
}

// Repairs and evictions come before the refresh, so rows removed here are already gone when the
// entries to advertise are collected. Both age sweeps and the rotation close use the same now_ms.
void registry_step_begin_pass(RegistryStepState& state, registryhost::RegistryHost* host, std::uint64_t now_ms) {
    std::optional<std::string> own;
    if (host) {
        own = host->node;
        registryhost::registry_repair_evict(*host);
        registryhost::registry_evict_silent_at(*host, state.evict_after_ms, now_ms);
        registryhost::registry_host_evict_aged_offline_at(*host, state.evict_after_ms, now_ms);
        msg::RotationCloseState close;
        close.node_id = host->node;
        // The callback keeps the bare host pointer, so the caller must keep the host alive for the
        // whole call; the pump step does so with the pointer it got from the slot.
        close.with_epoch_lock = [host](const std::function<void(store::EpochCounter&)>& op) {
            registryhost::epoch_lock_apply(*host, [&](store::EpochCounter& counter) { op(counter); });
        };
        msg::seed_rotation_close_due(state.paths.subnet_json, state.paths.rotation_pending_json,
                                     state.paths.notifs_db, close, now_ms);
        state.entries = registryhost::registry_refresh_local(*host, state.paths.endpoint_root, &state.refresh_keep);
    } else {
        // Without a host, entries from an earlier pass must not be advertised again.
        state.entries.clear();
    }
    // Reloaded once per pass, so the runs of a pass share one gate and store changes show up in
    // the next.
    state.gate = discover_context_load(state.home, std::move(own), state.log);
}

// Compares the roster's tombstones with those of the previous call and raises the round when one
// is new. The first call only sets the baseline: seeing {A} gives false, then {A, B} gives true
// and moves round 0 to 1. A tombstone that vanishes is no news.
bool registry_tombstones_news(RegistryStepState& state, const store::RosterStore& roster) {
    std::set<std::string> now;
    // The line break keeps the two parts apart; without a separator "ab" + "c" and "a" + "bc"
    // would be the same key.
    for (const auto& t : roster.tombstones)
        now.insert(t.subnet + "\n" + t.pubkey_hex);
    const bool first = !state.tombstones_seen.has_value();
    const bool news = !first && std::ranges::any_of(now, [&](const std::string& t) {
        return !state.tombstones_seen->contains(t);
    });
    state.tombstones_seen = std::move(now);
    if (news) ++state.tombstone_round;
    return news;
}

// True at most once per peer and round, since the round is marked as pushed here, before the
// caller dials. A peer last marked at round 0 when the counter stands at 2 gets one push, not two.
// Round 0 means that no new tombstone has been seen yet.
bool registry_tombstone_push_due(RegistryStepState& state, std::string_view peer) {
    if (state.tombstone_round == 0) return false;
    auto [it, fresh] = state.tombstone_pushed.try_emplace(std::string(peer), 0);
    if (it->second == state.tombstone_round) return false;
    it->second = state.tombstone_round;
    return true;
}

StepResult registry_step_run(RegistryStepState& state, registryhost::RegistryHost* host, std::string_view subnet,
                             std::string_view peer, const StepSend& send) {
    // Covers a run that comes before any begin_pass; normally the gate of the pass is already
    // there.
    if (!state.gate) {
        std::optional<std::string> own;
        if (host) own = host->node;
        state.gate = discover_context_load(state.home, std::move(own), state.log);
    }
    const std::string payload = registry_sync_payload(state.entries, subnet, peer, *state.gate);
    if (payload.empty()) return {};
    return send(payload);
}

net::pump::PumpStep registry_pump_step(const std::filesystem::path& home, const net::pump::PumpPaths& paths,
                                       const net::pump::PumpPeriods& periods,
                                       std::shared_ptr<registryhost::RegistryHostSlot> slot) {
    // Shared by both closures below: run reads the entries, gate and tombstone round that
    // begin_pass leaves in it.
    auto state = std::make_shared<RegistryStepState>();
    state->home = home;
    state->paths = paths;
    state->evict_after_ms = static_cast<std::uint64_t>(periods.registry_evict_after.count());
    net::pump::PumpStep step;
    step.name = "registry";
    step.period = [period = periods.registry] { return period; };
    net::pump::pump_step_trigger_on(step, paths.advertise_now);
    step.begin_pass = [state, slot](const net::pump::PumpPass& pass) {
        // Fetched from the slot at each call, since the slot or the host in it may be null. The
        // step then works without a host.
        auto host = slot ? slot->get() : nullptr;
        // A tombstone that came in through a roster exchange retires the
        // node's rows before this pass advertises anything.
        if (host && registryhost::registry_host_drop_tombstoned(*host, pass.roster) > 0)
            registryhost::registry_persist(*host);
        registry_step_begin_pass(*state, host.get(), registryhost::now_unix_ms_or_zero());
        (void)registry_tombstones_news(*state, pass.roster);
    };
    step.run = [state, slot](net::pump::PumpLink& link, std::string_view subnet, std::string_view peer,
                             const net::pump::PumpPass&) {
        auto host = slot ? slot->get() : nullptr;
        // The round is kept per peer, not per subnet, so a peer sharing several subnets is dialled
        // from the first run only.
        if (registry_tombstone_push_due(*state, peer)) {
            // The connection's seed proof and roster exchange run in the
            // network host; this pass does not wait for them. A new one, not
            // joined to the connection the peer already holds: only a new
            // connection's exchange carries the tombstone.
            const auto addrs = store::peer_addr_store_read(state->paths.peer_addrs_json);
            if (auto addr = store::peer_addr_get(addrs, peer))
                (void)::vyn::wire::broker_net_dial_submit(link.client(), *addr);
        }
        return registry_step_run(*state, host.get(), subnet, peer, link_send(link));
    };
    return step;
}

std::vector<net::pump::PumpStep> brain_pump_steps(const std::filesystem::path& home,
                                                  const net::pump::PumpPaths& paths,
                                                  const net::pump::PumpPeriods& periods,
                                                  std::shared_ptr<registryhost::RegistryHostSlot> slot) {
    // The defaults are replaced by position, so this relies on their order being registry,
    // notification, seal, sync. at() throws if the list is shorter.
    auto steps = net::pump::pump_steps_default(paths, periods);
    steps.at(0) = registry_pump_step(home, paths, periods, slot);
    steps.at(1) = notif_pump_step(paths, periods);
    steps.at(2) = seal_pump_step(paths, periods);
    // slot is moved only in this last use; moving it earlier would hand the registry step or this
    // one a null slot.
    steps.at(3) = sync_pump_step(paths, periods, std::move(slot), sync_conflict_observer(net::pump::pump_stderr_log()));
    return steps;
}

}  // namespace vyn::brain::pumpsteps
