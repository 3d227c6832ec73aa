// The endpoint list's probes of its unlisted rows: every row that names a node
// asks that node, live, whether the endpoint is present, through the probe
// barrier (at most 16 at a time, 2.5 s each, unknown when no answer came).
// Rows without a node are not asked.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyn/cli/groups/endpoint_view.hpp"
#include "vyn/net/presencemsg/presencemsg.hpp"

namespace vyn::cli {

// What this node knows of its relation with a remote endpoint.
enum class ContactRelation : std::uint8_t { InvitedOutbound = 0, AdmitsInbound = 1, RecentTraffic = 2 };
// "invited-outbound", "admits-inbound", "recent-traffic".
std::string_view contact_relation_word(ContactRelation relation);

struct RelationRow {
    std::string endpoint;
    std::string evidence;
    std::optional<std::string> node;  // rows without one cannot be probed
    ContactRelation kind = ContactRelation::RecentTraffic;
    bool operator==(const RelationRow&) const = default;
};

struct ProbedRow {
    RelationRow row;
    std::optional<net::wire::Presence> presence;  // none: not asked
    bool operator==(const ProbedRow&) const = default;
};

// (asker, endpoint, node) -> the endpoint's presence; never fails outward.
using PresenceProbe =
    std::function<net::wire::Presence(const std::string& asker, const std::string& endpoint, const std::string& node)>;

// One probed row per input row, in input order.
std::vector<ProbedRow> unlisted_worklist(const std::vector<RelationRow>& rows, const std::string& asker,
                                         const PresenceProbe& probe);

UnlistedRowJson unlisted_row_json(const ProbedRow& row);

}  // namespace vyn::cli
