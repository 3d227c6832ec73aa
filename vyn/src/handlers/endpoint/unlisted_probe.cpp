#include "vyn/cli/handlers/endpoint/unlisted_probe.hpp"

#include <fmt/format.h>

#include "vyn/cli/handlers/subnet/probe_barrier.hpp"
#include "vyn/store/roster_wait.hpp"

namespace vyn::cli {

std::string_view contact_relation_word(ContactRelation relation) {
    switch (relation) {
        case ContactRelation::InvitedOutbound:
            return "invited-outbound";
        case ContactRelation::AdmitsInbound:
            return "admits-inbound";
        case ContactRelation::RecentTraffic:
            break;
    }
    return "recent-traffic";
}

std::vector<ProbedRow> unlisted_worklist(const std::vector<RelationRow>& rows, const std::string& asker,
                                         const PresenceProbe& probe) {
    auto stage = store::roster_wait_begin("unlisted.worklist", "none");
    std::vector<ProbeItem> items;
    for (const auto& row : rows)
        if (row.node) items.push_back({row.endpoint, *row.node});
    stage.finish(fmt::format("outcome=ready rows={} probes={} not_asked={} window_cap={} outer_budget_ms={}",
                             rows.size(), items.size(), rows.size() - items.size(), probe_window_cap,
                             probe_budget.count()));
    const auto answers = run_probe_barrier<net::wire::Presence, std::string>(
        std::move(items), probe_budget, probe_window_cap, net::wire::Presence::Unknown, asker,
        [probe](const std::string& who, const std::string& endpoint, const std::string& node) {
            return probe(who, endpoint, node);
        });
    std::vector<ProbedRow> out;
    out.reserve(rows.size());
    std::size_t next = 0;
    for (const auto& row : rows) {
        std::optional<net::wire::Presence> presence;
        if (row.node) presence = next < answers.size() ? answers[next++] : net::wire::Presence::Unknown;
        out.push_back({row, presence});
    }
    return out;
}

UnlistedRowJson unlisted_row_json(const ProbedRow& probed) {
    UnlistedRowJson json;
    json.id = probed.row.endpoint;
    json.node = probed.row.node;
    json.provenance = std::string(contact_relation_word(probed.row.kind));
    json.evidence = probed.row.evidence;
    if (probed.presence) json.presence = std::string(net::wire::presence_word(*probed.presence));
    return json;
}

}  // namespace vyn::cli
