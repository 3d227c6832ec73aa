// The rows of `vyn endpoint list`: the table row of a remote endpoint, the
// `--json` records of the self pin, the local perches and the registry rows,
// which rows the tables keep, and the order they are shown in. The listing
// command gathers its sources and lays the sections out; these pieces only
// turn one source row into one shown row, so each is tested as a value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vyn/cli/groups/endpoint_view.hpp"
#include "vyn/cli/model/endpoint_row.hpp"
#include "vyn/msg/roster.hpp"
#include "vyn/net/registry/registry_resolve.hpp"
#include "vyn/store/line_hold.hpp"
#include "vyn/store/info.hpp"
#include "vyn/store/project/project_index.hpp"
#include "vyn/store/subnet_store.hpp"
#include "vyn/store/visibility.hpp"

namespace vyn::net::wire {
enum class Presence;  // presencemsg/presencemsg.hpp
}

namespace vyn::cli {

// One row of a listing table, local or remote.
struct EndpointListRow {
    std::string id;
    std::string state;        // "-" when empty; "corrupt" for a record that does not read
    std::string description;  // "-" when there is none
    std::optional<ProjectChoice> project;
    bool corrupt = false;  // never set for a remote row
    EndpointRowStatus status = status_offline;
    bool operator==(const EndpointListRow&) const = default;
};

// The table row of another node's endpoint. Its status is classified from the
// registry alone: the node's display name and the controller named there.
EndpointListRow remote_endpoint_row(const net::registry::RegistryEndpointRow& row);

// What the fills read beside the row: where endpoint directories live, the
// project index (none: no project is named) and the listing's derivation of
// an endpoint's drop directory (unset: none is shown).
struct ListingSources {
    store::Path endpoint_root;
    const store::ProjectIndexRead* projects = nullptr;
    std::function<std::optional<std::string>(const store::InfoJson&)> drop_dir;
    // What holds mail for a person's line, by endpoint (read once a listing).
    const store::LineHolds* line_holds = nullptr;
};

// "{reason} ({attempts} attempt{s}; {ts})", "s" unless exactly one attempt.
std::string psyche_host_error_text(const store::PsycheHostError& error);
// "no [session.{role}] role declared — psyche turns skipped (since {since})".
std::string psyche_role_absent_text(const store::PsycheRoleAbsent& absent);

// The self pin from the session's local perch row (none when it has no
// directory here) and its info.json (none when missing or unreadable): every
// field drawn from a missing source is absent, and `unbound` is false.
SelfPinJson fill_self_pin(std::string_view self_id, const std::optional<msg::LocalRosterRow>& record,
                          const std::optional<store::InfoJson>& info,
                          std::optional<std::string> drop_dir = std::nullopt);
// "{state}  ready={ready} alive={alive}", "  UNBOUND" after it for an unbound
// perch; "(no local perch)" without a row.
std::string self_session_text(const std::optional<msg::LocalRosterRow>& record);

// One local perch of the `--json` view. Its activity is asked of the idle
// marker only while the perch is bound.
LocalPerchJson fill_local_perch(const msg::LocalRosterRow& record, const ListingSources& sources);

// Presence answers gathered during one listing, by node id.
using PresenceAnswers = std::map<std::string, net::wire::Presence, std::less<>>;
// One registry row of the `--json` view; its status is the answer of its
// node when one came during this listing, else the status the registry holds.
EndpointRowJson fill_remote_row(const net::registry::RegistryEndpointRow& row,
                                const PresenceAnswers& answers);

// Builds a local table row from the perch's roster row, its info.json (or
// none) and its project (or none).
using LocalRowBuilder = std::function<EndpointListRow(
    const msg::LocalRosterRow&, const std::optional<store::InfoJson>&, const std::optional<ProjectChoice>&)>;
// Reads the perch's info.json and project and hands them to the builder.
EndpointListRow local_row_for(const msg::LocalRosterRow& entry, const ListingSources& sources,
                              const LocalRowBuilder& build);

// Where the unlisted probe starts for a local perch: listening when it is
// alive or unbound, else unknown.
std::pair<std::string, net::wire::Presence> local_presence_seed(const msg::LocalRosterRow& record);

// (name, hide_new_endpoints) per name, in the given order; false for a name
// no subnet record has. The first record of a name counts.
std::vector<std::pair<std::string, bool>> subnet_hide_flags(std::span<const std::string> names,
                                                            const store::SubnetStore& subnets);
// The same over this home's subnet.json.
std::vector<std::pair<std::string, bool>> subnet_hide_flags(std::span<const std::string> names);
// Whether the endpoint is hidden in the subnet: the endpoint's own override,
// else a new endpoint is hidden, else the endpoint's default.
bool is_hidden_in_subnet(const store::VisibilityView& view, std::string_view subnet,
                         std::string_view endpoint_id);

// True with --workers, or unless the agent type is exactly "worker".
bool keep_row(bool show_workers, std::optional<std::string_view> agent_type);
// A corrupt row is always shown; a suspended one only with --show-all.
bool row_visible(bool show_all, const EndpointListRow& row);
// ONLINE 0, HARNESS ONLY 1, CONTROLLED 2, UNBOUND 3, SUSPENDED 4, anything
// else 5; a corrupt row 255 whatever its status.
std::uint8_t endpoint_row_rank(const EndpointListRow& row);

struct VisibleRows {
    std::vector<EndpointListRow> rows;  // by rank, then id byte by byte
    std::size_t hidden = 0;             // rows row_visible dropped
};
VisibleRows filter_and_sort_rows(std::span<const EndpointListRow> rows, bool show_all);

// The presence answer's word, or "not asked" when the row was not probed.
std::string_view unlisted_presence_word(std::optional<net::wire::Presence> presence);

// The registry rows of one other node, under its display name.
struct RemoteGroup {
    std::string node;
    std::string heading;  // node_display_name of the node and its first non-blank label
    std::vector<net::registry::RegistryEndpointRow> rows;  // by endpoint id, byte by byte
};
// Groups rows by node in node-id order, leaving out this node's own rows and
// every node left without rows.
std::vector<RemoteGroup> remote_groups(std::string_view this_node,
                                       std::span<const net::registry::RegistryEndpointRow> rows);

}  // namespace vyn::cli
