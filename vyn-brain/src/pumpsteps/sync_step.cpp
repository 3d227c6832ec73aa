/*
 * Pulls shared context entries from a peer and reports what the merge did. Each run opens the
 * context store, works out which keys the peer may see, adds keys for endpoints known from the
 * registry, and pulls them all in one operation. The result goes to an observer, which turns it
 * into log lines. Visibility is judged by the subnets, roster and visibility data of the current
 * pass.
 */
#include "vyn/brain/pumpsteps/sync_step.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vyn/brain/registryhost/registry_host.hpp"
#include "vyn/brain/registryhost/registry_host_starter.hpp"

namespace vyn::brain::pumpsteps {

dispatch::SyncView sync_view_of_pass(const net::pump::PumpPass& pass) {
    dispatch::SyncView view;
    view.subnets = pass.subnets.subnets;
    view.roster = pass.roster;
    view.visibility = pass.visibility;
    return view;
}

// Adds the keys of registry endpoints to those the store already yielded, so that an endpoint
// without a local entry can be pulled too. Each added key must be visible to the peer. The search
// also covers keys added in this loop, so a repeated endpoint is listed once.
std::vector<std::string> sync_step_keys(std::vector<std::string> visible,
                                        const std::vector<std::string>& registry_endpoints,
                                        const dispatch::SyncView& view, std::string_view peer) {
    for (const std::string& endpoint : registry_endpoints) {
        std::string key = store::context_agent_sync_key(endpoint);
        if (std::ranges::find(visible, key) != visible.end()) continue;
        if (dispatch::sync_entry_visible(view, key, peer)) visible.push_back(std::move(key));
    }
    return visible;
}

// Gives nullopt when no merge changed or kept anything and no key was denied, which keeps idle
// pulls out of the log. A new key k with two taken parts from peer p reads "SYNC_PULL:p:k created
// took=2 kept=0 conflicts=0"; a denial alone reads "SYNC_PULL:p:nothing merged; denied k".
std::optional<std::string> sync_pull_line(std::string_view peer, const contextsync::SyncPullResult& result) {
    std::string moved;
    for (const auto& merged : result.merged) {
        if (!merged.created && merged.taken.empty() && merged.kept_local.empty() && merged.conflicts.empty())
            continue;
        if (!moved.empty()) moved += ", ";
        moved += fmt::format("{}{} took={} kept={} conflicts={}", merged.key, merged.created ? " created" : "",
                             merged.taken.size(), merged.kept_local.size(), merged.conflicts.size());
    }
    if (moved.empty() && result.denied.empty()) return std::nullopt;
    std::string line = fmt::format("SYNC_PULL:{}:{}", peer, moved.empty() ? "nothing merged" : moved);
    if (!result.denied.empty()) {
        line += "; denied";
        for (const std::string& key : result.denied) line += " " + key;
    }
    return line;
}

// The log is moved into the observer and must be callable. Conflicts get a line each, in addition
// to their count in the summary line.
SyncConflictObserver sync_conflict_observer(net::pump::PumpLog log) {
    return [log = std::move(log)](std::string_view peer, const contextsync::SyncPullResult& result) {
        if (auto line = sync_pull_line(peer, result)) log(*line);
        for (const auto& [key, conflict] : contextsync::sync_conflicts(result))
            log(fmt::format("SYNC_CONFLICT:{}:{}:{}", peer, key, conflict));
    };
}

net::pump::PumpStep sync_pump_step(const net::pump::PumpPaths& paths, const net::pump::PumpPeriods& periods,
                                   std::shared_ptr<registryhost::RegistryHostSlot> slot,
                                   SyncConflictObserver conflicts) {
    net::pump::PumpStep step;
    step.name = "sync";
    step.period = [period = periods.sync] { return period; };
    net::pump::pump_step_trigger_on(step, paths.sync_pull_now);
    step.begin_pass = [](const net::pump::PumpPass&) {};
    step.run = [context = paths.context, scratch = paths.scratch, slot = std::move(slot),
                conflicts = std::move(conflicts)](net::pump::PumpLink& link, std::string_view subnet,
                                                  std::string_view peer, const net::pump::PumpPass& pass)
        -> std::expected<void, net::pump::PumpError> {
        auto store = store::context_store_open(context);
        if (!store) return std::unexpected(net::pump::PumpError{"context store: " + store.error().text()});
        const dispatch::SyncView view = sync_view_of_pass(pass);
        auto visible = contextsync::sync_visible_keys(view, *store, peer);
        if (!visible) return std::unexpected(net::pump::PumpError{"context store: " + visible.error()});
        std::vector<std::string> listed;
        // With no slot, host or registry for this subnet, the list stays empty and only keys found
        // through the store are pulled.
        if (auto host = slot ? slot->get() : nullptr)
            if (auto registry = registryhost::registry_of_subnet(*host, subnet))
                for (const auto& [endpoint, instances] : registry->by_id) listed.push_back(endpoint);
        const auto keys = sync_step_keys(std::move(*visible), listed, view, peer);
        // Returning before an operation id is drawn means that a peer with nothing visible causes
        // no request.
        if (keys.empty()) return {};
        auto op = link.next_op_id();
        if (!op) return std::unexpected(op.error());
        auto pulled = contextsync::sync_pull_once(link.client(), link.conn_id(), keys, *op, *store, scratch);
        if (!pulled)
            return std::unexpected(net::pump::PumpError{
                "sync: " + pulled.error().text(), pulled.error().kind == ::vyn::wire::IoError::Kind::TimedOut});
        // Reached only after a successful pull. The observer is optional, and calling an empty one
        // would throw.
        if (conflicts) conflicts(peer, *pulled);
        return {};
    };
    return step;
}

}  // namespace vyn::brain::pumpsteps
