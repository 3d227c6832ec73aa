#include "vyn/cli/handlers/endpoint/local_rows.hpp"

#include <fmt/format.h>

#include <map>

#include "vyn/cli/core/helpfmt.hpp"
#include "vyn/store/roster_wait.hpp"

namespace vyn::cli {

namespace {

// The picker's row of a local endpoint, with only what its status reads.
EndpointRow local_status_row(const msg::LocalRosterRow& row, const std::optional<store::InfoJson>& info) {
    EndpointRow out;
    out.id = row.id;
    out.node_sort_key = "local";
    out.node_label = "LOCAL";
    out.is_local = true;
    out.state = row.state;
    out.unbound = row.unbound;
    out.liveness = row.online || row.unbound ? EndpointLiveness::Online : EndpointLiveness::Offline;
    if (info) {
        // A record naming a driver, even an empty one, is controlled.
        out.controller = info->driven_by;
        out.controlled = info->controlled;
        out.controllable = info->controllable;
    }
    return out;
}

ContactRelation evidence_relation(wansend::ContactRelation relation) {
    switch (relation) {
        case wansend::ContactRelation::InvitedOutbound:
            return ContactRelation::InvitedOutbound;
        case wansend::ContactRelation::AdmitsInbound:
            return ContactRelation::AdmitsInbound;
        case wansend::ContactRelation::RecentTraffic:
            break;
    }
    return ContactRelation::RecentTraffic;
}

// Lower is better: invited-outbound, admits-inbound, recent-traffic.
int evidence_rank(ContactRelation relation) {
    return static_cast<int>(relation);
}

bool hidden_in_any(const store::VisibilityView& view, std::span<const std::string> subnets, std::string_view id) {
    for (const auto& subnet : subnets)
        if (store::visibility_view_hides(view, subnet, id)) return true;
    return false;
}

std::set<std::string, std::less<>> listed_ids(const net::registry::RosterSnapshot& registries,
                                              std::span<const std::string> subnets,
                                              const store::VisibilityView& view) {
    std::set<std::string, std::less<>> listed;
    for (const auto& subnet : subnets) {
        auto it = registries.find(subnet);
        if (it == registries.end()) continue;
        for (const auto& [id, instances] : it->second.by_id) {
            if (store::visibility_view_hides(view, subnet, id)) continue;
            for (const auto& instance : instances)
                if (net::registry::instance_status_not_offline(instance.status)) {
                    listed.insert(id);
                    break;
                }
        }
    }
    return listed;
}

}  // namespace

EndpointListRow local_endpoint_row(const msg::LocalRosterRow& row, const std::optional<store::InfoJson>& info,
                                   const std::optional<ProjectChoice>& project) {
    EndpointListRow out;
    out.id = row.id;
    out.state = row.state.empty() ? "-" : row.state;
    out.description = info && info->resources ? *info->resources : "-";
    out.project = project;
    out.corrupt = row.state == "corrupt";
    out.status = endpoint_row_status(local_status_row(row, info));
    return out;
}

std::vector<RelationRow> unlisted_evidence(const net::registry::RosterSnapshot& registries,
                                           std::span<const std::string> subnets,
                                           const store::VisibilityView& view,
                                           const std::set<std::string, std::less<>>& own_ids,
                                           std::span<const wansend::KnownPeerHint> known) {
    auto trace = store::roster_wait_begin("unlisted.evidence", "none");
    const auto listed = listed_ids(registries, subnets, view);
    std::map<std::string, RelationRow, std::less<>> by_id;  // byte order of the id
    for (const auto& hint : known) {
        if (listed.contains(hint.name) || own_ids.contains(hint.name) || hidden_in_any(view, subnets, hint.name))
            continue;
        RelationRow incoming{hint.name, hint.detail, hint.node, evidence_relation(hint.relation)};
        auto [slot, fresh] = by_id.try_emplace(hint.name, incoming);
        if (fresh) continue;
        RelationRow& held = slot->second;
        if (evidence_rank(incoming.kind) < evidence_rank(held.kind)) {
            // The better relation speaks, but a node already known stays.
            if (held.node) incoming.node = held.node;
            held = std::move(incoming);
        } else if (!held.node && incoming.node) {
            held.node = incoming.node;
        }
    }
    std::vector<RelationRow> out;
    out.reserve(by_id.size());
    for (auto& [id, row] : by_id)
        out.push_back(std::move(row));
    store::roster_wait_finish(trace, fmt::format("outcome=returned rows={} producer=evidence_gathered", out.size()));
    return out;
}

std::vector<RelationRow> unlisted_evidence_in(const std::filesystem::path& home,
                                              const net::registry::RosterSnapshot& registries,
                                              std::span<const std::string> subnets,
                                              const std::set<std::string, std::less<>>& own_ids,
                                              std::uint64_t now_ms) {
    // The roster's own ids stand for the local ones: no second walk of the root.
    const store::VisibilityView view =
        store::visibility_view_load_in(home, std::set<std::string>(own_ids.begin(), own_ids.end()));
    const auto known = wansend::known_peer_hints(home, now_ms);
    return unlisted_evidence(registries, subnets, view, own_ids, known);
}

std::string endpoint_total_line(std::size_t shown, std::size_t hidden, bool colour) {
    const std::string text = hidden == 0 ? fmt::format("  Total: {}", shown)
                                         : fmt::format("  Total: {} (+{} suspended hidden)", shown, hidden);
    std::string line = paint(text, "90", colour);
    line += '\n';
    return line;
}

}  // namespace vyn::cli
