// The pieces of `vyn endpoint list` that come from this node's own records:
// the table row of one local endpoint, the evidence about endpoints this node
// knows of although no shared subnet lists them (one entry per id), and the
// footer line that counts a table's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vyn/cli/handlers/endpoint/list_rows.hpp"
#include "vyn/cli/handlers/endpoint/unlisted_probe.hpp"
#include "vyn/cli/wansend/hints.hpp"
#include "vyn/net/registry/roster_snapshot.hpp"

namespace vyn::cli {

// The table row of a local endpoint from its roster row, its info.json (none
// when missing or unreadable) and its project. Its status is the one every
// view gives a registry row, read as this node's own instance: never
// SUSPENDED, since a local perch is either up, unbound or offline.
EndpointListRow local_endpoint_row(const msg::LocalRosterRow& row, const std::optional<store::InfoJson>& info,
                                   const std::optional<ProjectChoice>& project);

// Endpoints known to this node that no shared subnet lists, one entry per id
// in byte order of the id. `known` is the known-peer evidence in its own
// order; an id is dropped when a registry of one of `subnets` lists it (a
// row the view does not hide, with an instance that is not Offline), when it
// is one of `own_ids`, or when the view hides it in one of `subnets`. Of the
// evidence about one id the best relation wins (invited-outbound, then
// admits-inbound, then recent-traffic); a node seen in any of it is kept.
std::vector<RelationRow> unlisted_evidence(const net::registry::RosterSnapshot& registries,
                                           std::span<const std::string> subnets,
                                           const store::VisibilityView& view,
                                           const std::set<std::string, std::less<>>& own_ids,
                                           std::span<const wansend::KnownPeerHint> known);
// The same over what this home knows at `now_ms`: its visibility settings
// and subnet records, and the known-peer evidence of its stores.
std::vector<RelationRow> unlisted_evidence_in(const std::filesystem::path& home,
                                              const net::registry::RosterSnapshot& registries,
                                              std::span<const std::string> subnets,
                                              const std::set<std::string, std::less<>>& own_ids,
                                              std::uint64_t now_ms);

// "  Total: {shown}", with " (+{hidden} suspended hidden)" when rows were
// hidden, painted bright black when colour is on, and a line break.
std::string endpoint_total_line(std::size_t shown, std::size_t hidden, bool colour);

}  // namespace vyn::cli
